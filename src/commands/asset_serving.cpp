#include "commands/asset_serving.h"

#include <array>
#include <vector>

#include "core/log.h"
#include "core/text.h"

namespace quelby::commands {

namespace {

constexpr std::string_view kAssetServingLog = "quelby_lib::commands::assets";

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = core::text::hex_digit_value(s[i + 1]);
      const int lo = core::text::hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// "scheme://authority/rest" -> "/rest"; anything else is already a path.
std::string_view strip_origin(std::string_view target) {
  const auto sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0) return target;
  const char first = target[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return target;
  for (std::size_t i = 0; i < sep; ++i) {
    if (!is_scheme_char(target[i])) return target;
  }
  const auto path = target.find('/', sep + 3);
  return path == std::string_view::npos ? std::string_view{} : target.substr(path);
}

// Steps before normalising: the path without its leading "/", "index.html"
// for the page itself.
std::string request_path(std::string_view raw_target) {
  std::string_view t = raw_target.substr(0, raw_target.find_first_of("?#"));
  t = strip_origin(t);
  if (!t.empty() && t.back() == '/') t.remove_suffix(1);
  std::string path = core::text::to_valid_utf8(percent_decode(t));
  if (path.empty()) return "index.html";
  if (path.front() == '/') path.erase(0, 1);
  return path;
}

// Request paths come from any local client; control bytes are shown as
// \xNN so a decoded line feed cannot forge a log line.
std::string loggable(std::string_view key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// "ws://127.0.0.1:PORT" for "http://127.0.0.1:PORT"; nothing for anything
// that is not a plain loopback origin (the text goes into a header).
std::optional<std::string> websocket_origin(std::string_view origin) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!origin.starts_with(kPrefix)) return std::nullopt;
  const std::string_view port = origin.substr(kPrefix.size());
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return "ws://127.0.0.1:" + std::string(port);
}

}  // namespace

std::string normalize_asset_key(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view part = path.substr(pos, next - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = next + 1;
  }
  std::string key;
  key.reserve(path.size() + 1);
  for (auto part : parts) {
    key += '/';
    key += part;
  }
  if (key.empty()) key = "/";
  return key;
}

std::string asset_key_for_target(std::string_view raw_target) {
  return normalize_asset_key(request_path(raw_target));
}

const EmbeddedAsset* resolve_asset(const EmbeddedAssetTable& table, std::string_view raw_target) {
  const std::string path = request_path(raw_target);
  const std::array<std::string, 4> tries = {path, path + ".html", path + "/index.html", std::string("index.html")};
  for (std::size_t i = 0; i < tries.size(); ++i) {
    const std::string key = normalize_asset_key(tries[i]);
    if (const EmbeddedAsset* hit = table.find(key)) return hit;
    if (i + 1 < tries.size()) {
      core::log::debug(kAssetServingLog, "asset {} not found, trying {}", loggable(key),
                       loggable(normalize_asset_key(tries[i + 1])));
    } else {
      core::log::debug(kAssetServingLog, "asset {} not found, no fallback left", loggable(key));
    }
  }
  return nullptr;
}

std::string_view asset_content_type(std::string_view key) {
  if (ends_with(key, ".html")) return "text/html";
  if (ends_with(key, ".js")) return "text/javascript";
  if (ends_with(key, ".css")) return "text/css";
  if (ends_with(key, ".svg")) return "image/svg+xml";
  if (ends_with(key, ".png")) return "image/png";
  if (ends_with(key, ".js.map") || ends_with(key, ".json")) return "application/json";
  return "application/octet-stream";
}

std::string content_security_policy(const EmbeddedAssetTable& table, std::string_view page_key,
                                    std::string_view bridge_origin) {
  std::string p = "default-src 'self'; script-src 'self'";
  for (auto h : table.script_hashes(page_key)) {
    p += ' ';
    p += h;
  }
  p += "; style-src 'self'; img-src 'self' data: blob:; connect-src 'self' ";
  p += websocket_origin(bridge_origin).value_or("ws://127.0.0.1:*");
  p += "; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
  return p;
}

std::optional<host::Asset> serve_embedded_asset(const EmbeddedAssetTable& table, std::string_view raw_target,
                                                std::string_view bridge_origin) {
  const EmbeddedAsset* entry = resolve_asset(table, raw_target);
  if (!entry) return std::nullopt;
  auto bytes = table.read(entry->key);
  if (!bytes) return std::nullopt;
  host::Asset asset;
  asset.content_type = std::string(asset_content_type(entry->key));
  asset.bytes = std::move(*bytes);
  asset.headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (asset.content_type == "text/html") {
    asset.headers.emplace_back("Content-Security-Policy", content_security_policy(table, entry->key, bridge_origin));
  }
  return asset;
}

}  // namespace quelby::commands
