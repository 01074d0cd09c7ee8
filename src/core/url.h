#pragma once
// URLs of schemes the URL Standard calls non-special (an opaque host that
// stays as written), and application/x-www-form-urlencoded queries. Only the
// parts the program's link handlers need.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelby::core {

struct ParsedUrl {
  std::string scheme;               // lower case
  std::optional<std::string> host;  // unset when the URL has no authority
  std::string path;                 // serialized: "/a/b", "" or an opaque path
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Unset when `input` is not a URL (or not well-formed UTF-8).
std::optional<ParsedUrl> parse_url(std::string_view input);

// The name-value pairs in order (invalid UTF-8 after decoding becomes U+FFFD).
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);

// The application/x-www-form-urlencoded serializer: ASCII letters, digits
// and * - . _ stay, a space becomes '+', every other byte is %XX (upper-case
// hexadecimal). Pairs are joined by '&', in order.
std::string form_encode(std::string_view text);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace quelby::core
