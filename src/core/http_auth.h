#pragma once
// The credentials of an HTTP Authorization header, as the loopback servers
// (the front-end bridge, the MCP server) read them.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelby::core {

// The token of "Bearer TOKEN": the scheme in any letter case (RFC 7235),
// one or more spaces, the token with surrounding white space taken off.
// Nothing for another scheme or a value without a token part.
std::optional<std::string_view> bearer_credentials(std::string_view authorization);

// The Authorization fields of a request, in the order they arrived.
struct RequestAuthorization {
  enum class Count { None, One, Several };
  Count count = Count::None;
  std::string_view value;  // the field's value when there is exactly one
};
// Two fields are refused by every reader alike: which of them would decide
// differs between servers and proxies, so neither does.
RequestAuthorization request_authorization(const std::vector<std::pair<std::string, std::string>>& header_list);

// The bearer token of a request's one Authorization field; nothing when the
// field is absent, repeated or not "Bearer TOKEN".
std::optional<std::string_view> request_bearer_token(
    const std::vector<std::pair<std::string, std::string>>& header_list);

// Whether a presented token is the expected one, in a time that does not
// depend on where they differ. An empty token never matches, not even an
// empty one.
bool bearer_token_matches(std::string_view presented, std::string_view expected);

}  // namespace quelby::core
