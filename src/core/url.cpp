#include "core/url.h"

#include <string>

#include "core/text.h"

namespace quelby::core {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The percent-encode sets of the URL Standard, over bytes of UTF-8.
enum class EncodeSet { C0Control, Fragment, Query, Path };

bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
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

bool forbidden_host_byte(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool single_dot(std::string_view s) { return s == "." || text::ascii_iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || text::ascii_iequals(s, ".%2e") || text::ascii_iequals(s, "%2e.") ||
         text::ascii_iequals(s, "%2e%2e");
}

// A path after its leading "/": segments, with dot segments resolved.
std::string parse_path(std::string_view rest) {
  std::vector<std::string> segments;
  for (;;) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    std::string encoded = percent_encode(segment, EncodeSet::Path);
    if (double_dot(encoded)) {
      if (!segments.empty()) segments.pop_back();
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
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view inner = hostport.substr(1, close - 1);
    if (inner.find(':') == std::string_view::npos) return false;
    for (char c : inner)
      if (!is_hex(c) && c != ':' && c != '.') return false;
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
  std::string s;
  s.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);

  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return std::nullopt;

  ParsedUrl url;
  url.scheme = text::ascii_lower(std::string_view(s).substr(0, i));
  std::string_view rest = std::string_view(s).substr(i + 1);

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
    url.path = percent_encode(rest, EncodeSet::C0Control);
  }
  return url;
}

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
  auto decode = [](std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      char c = in[i];
      if (c == '+') {
        out.push_back(' ');
      } else if (c == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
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
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    pairs.emplace_back(decode(name), decode(value));
  }
  return pairs;
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += form_encode(name);
    out.push_back('=');
    out += form_encode(value);
  }
  return out;
}

}  // namespace quelby::core
