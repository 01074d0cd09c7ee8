#pragma once
// The credentials of an HTTP Authorization header, as the loopback servers
// (the front-end bridge, the MCP server) read them.
#include <optional>
#include <string_view>

namespace quelby::core {

// The token of "Bearer TOKEN": the scheme in any letter case (RFC 7235),
// one or more spaces, the token with surrounding white space taken off.
// Nothing for another scheme or a value without a token part.
std::optional<std::string_view> bearer_credentials(std::string_view authorization);

}  // namespace quelby::core
