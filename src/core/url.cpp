/*
 * Turns URL text into checked, normalised parts and back, and reads and writes form-encoded
 * queries. The two parsers share their trimming and scheme rules, parse_path and percent_encode.
 * parse_url keeps the host much as written, while parse_web_url takes only the schemes in
 * kSpecialSchemes and sends the host through percent-decoding, IDNA and the IP address parsers.
 * Neither keeps state between calls, and a failed parse returns no partly filled result.
 * WebUrl::serialize joins the stored parts without encoding them again, so they have to be encoded
 * by then.
 */
#include "core/url.h"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/text.h"

namespace quelby::core {
namespace {

// Unlike std::isalpha and std::isdigit, these do not depend on the locale and accept a negative
// char, so they can be run over raw UTF-8.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The percent-encode sets of the URL Standard, over bytes of UTF-8.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Controls, DEL and each byte of a non-ASCII character are encoded in every set; the sets differ
// only in printable ASCII. '%' is in none of them, so escapes already in the text pass through and
// are not encoded twice.
bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
             c == ']' || c == '^' || c == '|';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}';
  }
  return false;
}

std::string percent_encode(std::string_view s, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Where char is signed, a byte such as 0xC3 is negative and would index kHex out of bounds. As
    // unsigned it splits into 12 and 3, giving "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// The bytes no host may hold. '%' is not among them, so an opaque host can carry escapes;
// forbidden_domain_byte adds it for web hosts.
bool forbidden_host_byte(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// An escaped dot counts as a dot, so "%2E" is a dot segment in either case of the letter. This
// works on encoded text because percent_encode leaves "%2e" alone.
bool single_dot(std::string_view s) { return s == "." || text::ascii_iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || text::ascii_iequals(s, ".%2e") || text::ascii_iequals(s, "%2e.") ||
         text::ascii_iequals(s, "%2e%2e");
}

// A path after its leading "/": segments, with dot segments resolved.
std::string parse_path(std::string_view rest) {
  // Works as a stack: "a/../b" pushes "a", pops it and pushes "b", giving "/b". An empty segment
  // is kept, so "a//b" stays "/a//b", and an empty input gives "/".
  std::vector<std::string> segments;
  for (;;) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    std::string encoded = percent_encode(segment, EncodeSet::Path);
    if (double_dot(encoded)) {
      // A ".." above the root has nothing to pop and is ignored, so "../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end names a directory, so an empty segment is added to keep the
      // closing slash: "a/b/.." becomes "/a/", not "/a".
      if (last) segments.emplace_back();
    } else if (single_dot(encoded)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

// The host and port part of an authority (no user information); false when
// it does not parse.
bool parse_host_port(std::string_view hostport, std::string& host) {
  std::string_view port;
  bool has_port = false;
  // Brackets are handled first because the colons inside them do not start a port. The address is
  // copied as written, brackets included.
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view inner = hostport.substr(1, close - 1);
    if (inner.find(':') == std::string_view::npos) return false;
    for (char c : inner)
      if (!text::is_hex_digit(c) && c != ':' && c != '.') return false;
    host = std::string(hostport.substr(0, close + 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      has_port = true;
      port = after.substr(1);
    }
  } else {
    auto colon = hostport.find(':');
    std::string_view h = hostport.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port = hostport.substr(colon + 1);
    }
    if (has_port && h.empty()) return false;
    for (char c : h)
      if (forbidden_host_byte(c)) return false;
    host = percent_encode(h, EncodeSet::C0Control);
  }
  if (has_port) {
    // Five digits at most keep std::stoul far from overflow; the range test below then refuses
    // values such as 70000. The port is only checked here, not handed back, since ParsedUrl has no
    // field for it.
    if (port.size() > 5) return false;
    for (char c : port)
      if (!is_digit(c)) return false;
    if (!port.empty() && std::stoul(std::string(port)) > 65535) return false;
  }
  return true;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view raw) {
  if (!text::is_valid_utf8(raw)) return std::nullopt;
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // Tabs and line breaks are dropped wherever they stand, before any delimiter is looked for, so a
  // URL broken across lines reads as one. Spaces inside the text stay.
  std::string s;
  s.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);

  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  // Without a colon right after the scheme characters the text is a relative reference, which
  // cannot be resolved here.
  if (i >= s.size() || s[i] != ':') return std::nullopt;

  ParsedUrl url;
  url.scheme = text::ascii_lower(std::string_view(s).substr(0, i));
  std::string_view rest = std::string_view(s).substr(i + 1);

  // The fragment is cut before the query because a '?' after the '#' belongs to the fragment:
  // "x:a#b?c" has the fragment "b?c" and no query.
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  auto question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = percent_encode(rest.substr(question + 1), EncodeSet::Query);
    rest = rest.substr(0, question);
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // The last '@' ends the user information, so "a@b@host" has the host "host". What stands
    // before it is discarded, but an '@' with nothing after it is an error.
    auto at = authority.rfind('@');
    std::string_view hostport = authority;
    if (at != std::string_view::npos) {
      hostport = authority.substr(at + 1);
      if (hostport.empty()) return std::nullopt;
    }
    std::string host;
    if (!parse_host_port(hostport, host)) return std::nullopt;
    url.host = std::move(host);
    url.path = rest.empty() ? std::string() : parse_path(rest.substr(1));
  } else if (rest.starts_with("/")) {
    url.path = parse_path(rest.substr(1));
  } else {
    // With no leading slash the path is opaque: dot segments are not resolved and only controls
    // and non-ASCII bytes are escaped, so "x:a b" keeps its space.
    url.path = percent_encode(rest, EncodeSet::C0Control);
  }
  return url;
}

// The query is split at '&' and '=' before anything is decoded, so an escaped "%26" or "%3D" ends
// up inside a name or value and does not separate pairs.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
  auto decode = [](std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      char c = in[i];
      if (c == '+') {
        out.push_back(' ');
      } else if (c == '%' && i + 2 < in.size() && text::is_hex_digit(in[i + 1]) && text::is_hex_digit(in[i + 2])) {
        out.push_back(static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(c);
      }
    }
    return text::to_valid_utf8(out);
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty pieces yield no pair, so "a=1&&b=2" has two pairs. A piece without '=' becomes a name
    // with an empty value, and only the first '=' splits.
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    pairs.emplace_back(decode(name), decode(value));
  }
  return pairs;
}

namespace {

struct SpecialScheme {
  std::string_view name;
  std::uint16_t port;
};
// Names are lower case because they are compared with the lowered scheme. The port is the one
// parse_web_url leaves out of its result.
constexpr std::array<SpecialScheme, 5> kSpecialSchemes{{
    {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}}};

// The result can be any bytes, including malformed UTF-8, so the caller has to validate it again.
// '+' is left alone, unlike in form_decode.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && text::is_hex_digit(s[i + 1]) && text::is_hex_digit(s[i + 2])) {
      out.push_back(static_cast<char>(text::hex_digit_value(s[i + 1]) * 16 + text::hex_digit_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool forbidden_domain_byte(unsigned char c) {
  return c <= 0x1f || c == '%' || c == 0x7f || forbidden_host_byte(static_cast<char>(c));
}

// One IPv4 part: decimal, 0x-hex or 0-octal; unset when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // An empty part, as in "1..2", is not a number and makes the whole address invalid.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    // Needs a second character, so a lone "0" is read as decimal. "010" is 8, and "08" is refused
    // because 8 is no octal digit.
    radix = 8;
    s.remove_prefix(1);
  }
  // Only a bare "0x" gets here, and it counts as zero.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && text::is_hex_digit(c)) d = text::hex_digit_value(c);
    else if (is_digit(c) && c - '0' < radix) d = c - '0';
    else return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFull * 256) return v;  // already too large; keep it from wrapping
  }
  return v;
}

// The dot-separated labels of a host, one trailing empty label dropped
// ("1.2.3.4." is four labels).
std::vector<std::string_view> host_labels(std::string_view host) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = host.find('.');
    parts.push_back(host.substr(0, dot));
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  // At least one label is left, even for an empty host, so callers may use back() and front()
  // without a check.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  return parts;
}

// Only the last label decides. A host such as "a.1" therefore counts as an address and then fails
// in parse_ipv4 instead of passing as a domain.
bool ends_in_number(std::string_view host) {
  const std::string_view last = host_labels(host).back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), text::is_hex_digit);
  return false;
}

Result<std::string> parse_ipv4(std::string_view host) {
  const auto parts = host_labels(host);
  if (parts.size() > 4) return fail(ErrorKind::Parse, "invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail(ErrorKind::Parse, "invalid IPv4 address");
    numbers.push_back(*n);
  }
  // Each part but the last fills exactly one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail(ErrorKind::Parse, "invalid IPv4 address");
  // The last part fills all the bytes that remain: with four parts the limit is 256, with two it
  // is 2^24, and with one it is 2^32.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail(ErrorKind::Parse, "invalid IPv4 address");
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

Result<std::string> parse_ipv6(std::string_view inner) {
  std::array<unsigned char, 16> bytes{};
  const std::string text(inner);
  // inet_pton does the whole syntax check and writes the address in network byte order; the code
  // below only rebuilds the text in one fixed form.
  if (inner.empty() || inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1)
    return fail(ErrorKind::Parse, "invalid IPv6 address");
  std::array<unsigned, 8> pieces{};
  // The high byte comes first: 0x20 and 0x01 give the piece 0x2001.
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  // The first longest run of two or more zero pieces becomes "::".
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) { ++i; continue; }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs, and as best_len starts at 1 a
    // single zero piece is never shortened. If no run qualifies, best stays 8 and the output loop
    // never meets it.
    if (j - i > best_len) { best = i; best_len = j - i; }
    i = j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      // After an earlier piece one colon is already written, so one more completes the "::". At
      // the start both are needed: "1:0:0:0:0:0:0:1" becomes "[1::1]".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    static constexpr char kHexLower[] = "0123456789abcdef";
    std::string piece;
    unsigned v = pieces[i];
    // The body runs once even for zero, so a zero piece prints "0" and not nothing. Leading zeros
    // do not appear.
    do {
      piece.insert(piece.begin(), kHexLower[v & 15]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ":";
  }
  out += "]";
  return out;
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  // The deleter closes the IDNA handle on each return path.
  std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status),
      uidna_close);
  if (U_FAILURE(status)) return fail(ErrorKind::Internal, "IDNA is unavailable");
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  // ICU functions return at once when the status passed in already holds a failure, so it is set
  // to success before the call.
  status = U_ZERO_ERROR;
  const auto length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                             out.data(), static_cast<int32_t>(out.size()), &info, &status);
  if (U_FAILURE(status)) return fail(ErrorKind::Parse, "invalid domain");
  // Hyphen placement and DNS lengths are not checked by the Standard.
  const std::uint32_t ignored = UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  // ICU reports invalid names in info.errors and not in status, so both have to be tested.
  if ((info.errors & ~ignored) != 0) return fail(ErrorKind::Parse, "invalid domain");
  // The buffer was filled with NULs to its full size; only the first length bytes are the name.
  out.resize(static_cast<std::size_t>(length));
  // Mapping can remove characters, so a domain that was not empty may still end up empty.
  if (out.empty()) return fail(ErrorKind::Parse, "empty host");
  return out;
}

// The order matters: escapes are decoded first, IDNA then maps the text, and only its output is
// tested for forbidden bytes and numbers. Mapping can turn full-width characters into ASCII digits
// or delimiters, which an earlier test would not see.
Result<std::string> parse_special_host(std::string_view input) {
  if (input.empty()) return fail(ErrorKind::Parse, "empty host");
  if (input.front() == '[') {
    // This also refuses a lone "[", so the substr below always has both brackets to remove.
    if (input.back() != ']') return fail(ErrorKind::Parse, "invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  const std::string decoded = percent_decode(input);
  if (!text::is_valid_utf8(decoded)) return fail(ErrorKind::Parse, "invalid domain");
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return ascii;
  for (char c : *ascii)
    if (forbidden_domain_byte(static_cast<unsigned char>(c)))
      return fail(ErrorKind::Parse, "invalid domain character");
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace

// Unlike percent_encode this also escapes '%', so its input must be plain text: "50%" becomes
// "50%25", and encoding twice changes the value.
std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out.push_back('+');
    } else if (is_alpha(ch) || is_digit(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string form_serialize(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least its '=', so an empty output means that this is the first pair,
    // even when names and values are empty.
    if (!out.empty()) out.push_back('&');
    out += form_encode(name);
    out.push_back('=');
    out += form_encode(value);
  }
  return out;
}

Result<WebUrl> parse_web_url(std::string_view raw) {
  if (!text::is_valid_utf8(raw)) return fail(ErrorKind::Parse, "invalid UTF-8");
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string s;
  s.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);

  if (s.empty() || !is_alpha(s[0])) return fail(ErrorKind::Parse, "relative URL without a base");
  std::size_t i = 1;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return fail(ErrorKind::Parse, "relative URL without a base");

  WebUrl url;
  url.scheme = text::ascii_lower(std::string_view(s).substr(0, i));
  const SpecialScheme* scheme = nullptr;
  for (const auto& sc : kSpecialSchemes)
    if (sc.name == url.scheme) scheme = &sc;
  // Another scheme is an error even if it is well formed; parse_url handles those.
  if (!scheme) return fail(ErrorKind::Parse, "not a web URL");

  // Any number of slashes or backslashes may follow the colon, none included: "http:example.com"
  // and "http:\\example.com" give the same host.
  std::string_view rest = std::string_view(s).substr(i + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  // A backslash ends the authority just as a slash does. It has to be cut here, before the search
  // for '@', so that an '@' in the path or query is not taken for the end of the credentials.
  const auto authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return fail(ErrorKind::Parse, "invalid credentials");
    // The first colon splits name from password; later ones belong to the password and are stored
    // as "%3A".
    auto colon = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) url.password = percent_encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
  }
  std::string_view host = authority;
  std::optional<std::string_view> port;
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  // Finds the first colon outside brackets, so "[::1]:8080" splits after the "]" and not within
  // the address.
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    else if (authority[k] == ']') in_brackets = false;
    else if (authority[k] == ':' && !in_brackets) { colon = k; break; }
  }
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  auto parsed_host = parse_special_host(host);
  if (!parsed_host) return fail(parsed_host.error());
  url.host = std::move(*parsed_host);
  // A colon with no digits after it is allowed and means the default port.
  if (port && !port->empty()) {
    std::uint32_t value = 0;
    for (char c : *port) {
      if (!is_digit(c)) return fail(ErrorKind::Parse, "invalid port number");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Testing after every digit keeps value from overflowing however long the port is, while
      // leading zeros still pass: "0080" is 80.
      if (value > 65535) return fail(ErrorKind::Parse, "port out of range");
    }
    if (value != scheme->port) url.port = static_cast<std::uint16_t>(value);
  }

  std::string_view path = rest;
  // As in parse_url, the fragment goes first, so that a '?' in it does not start a query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::Fragment);
    path = rest.substr(0, hash);
  }
  if (auto question = path.find('?'); question != std::string_view::npos) {
    url.query = percent_encode(path.substr(question + 1), EncodeSet::SpecialQuery);
    path = path.substr(0, question);
  }
  // Backslashes become slashes only once query and fragment are cut off, where they stay as
  // written.
  std::string slashed(path);
  for (char& c : slashed)
    if (c == '\\') c = '/';
  // A path that is not empty starts with the slash that ended the authority, which parse_path
  // expects to be removed.
  url.path = slashed.empty() ? std::string("/") : parse_path(std::string_view(slashed).substr(1));
  if (url.path.empty()) url.path = "/";
  return url;
}

// A password without a user name still needs its colon, giving ":pw@". An unset query or fragment
// writes nothing, while an empty one leaves its bare "?" or "#".
std::string WebUrl::serialize() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Decoding and encoding the old query can change its spelling though not its pairs: "a&&b=%20"
// plus c=1 becomes "a=&b=+&c=1".
void WebUrl::append_query_pair(std::string_view name, std::string_view value) {
  auto pairs = query ? form_decode(*query) : std::vector<std::pair<std::string, std::string>>{};
  pairs.emplace_back(std::string(name), std::string(value));
  query = form_serialize(pairs);
}

}  // namespace quelby::core
