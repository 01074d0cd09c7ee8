#pragma once
// URLs by the URL Standard: those of non-special schemes (an opaque host that
// stays as written), web URLs, and application/x-www-form-urlencoded queries.
// Only the parts the program needs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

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

// The application/x-www-form-urlencoded byte serializer: a space becomes "+",
// ASCII letters, digits and * - . _ stay, every other byte is %XX (upper case).
std::string form_encode(std::string_view text);
// "a=1&b=2" from pairs, each side form-encoded.
std::string form_serialize(const std::vector<std::pair<std::string, std::string>>& pairs);

// A URL of the web schemes the URL Standard calls special (http, https, ws,
// wss, ftp), parsed and serialized as the Standard does: the host lower-cased
// and converted to ASCII (IDNA), IPv4 and IPv6 addresses normalised, the
// default port dropped, an empty path made "/", characters outside the
// allowed sets percent-encoded.
struct WebUrl {
  std::string scheme;
  std::string username;
  std::string password;
  std::string host;                 // IPv6 addresses with their brackets
  std::optional<std::uint16_t> port;  // unset: the scheme's default
  std::string path;                 // starts with "/"
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  std::string serialize() const;
  // Appends one name=value pair to the query (form-encoded), as a search
  // parameter list does: the existing pairs are kept, re-serialized.
  void append_query_pair(std::string_view name, std::string_view value);
};

// An error (Parse) whose message says what failed: "invalid domain character",
// "invalid port number", "empty host", ...
Result<WebUrl> parse_web_url(std::string_view input);

}  // namespace quelby::core
