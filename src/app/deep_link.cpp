#include "app/deep_link.h"

#include <nlohmann/json.hpp>

#include <memory>

#include "account/pending_sign_in.h"
#include "core/log.h"
#include "core/text.h"
#include "host/shell_facilities.h"
#include "host/single_instance.h"

namespace quelby::app {

namespace {

constexpr std::string_view kTarget = "quelby_lib::deep_link";
constexpr std::string_view kScheme = "quelby";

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

bool single_dot(std::string_view s) { return s == "." || core::text::ascii_iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || core::text::ascii_iequals(s, ".%2e") || core::text::ascii_iequals(s, "%2e.") ||
         core::text::ascii_iequals(s, "%2e%2e");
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

// Sends a window request and drops its failure: these are fire-and-forget.
template <class Fn>
void request(Fn&& fn) {
  [[maybe_unused]] auto ignored = fn();
}

void emit_ignoring_failure(const host::AppHandle& app, std::string_view name, const std::string& payload) {
  [[maybe_unused]] auto ignored = app.emit(name, payload);
}

std::string trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool is_callback_path(std::string_view path, std::string_view base) {
  return path == base || (path.size() == base.size() + 1 && path.starts_with(base) && path.back() == '/');
}

std::string dump(const nlohmann::ordered_json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

void handle_sign_in(const host::AppHandle& app, const ParsedUrl& url) {
  std::optional<std::string> token, email, given_name, state;
  for (auto& [name, value] : form_decode(url.query.value_or(""))) {
    if (name == "token") token = std::move(value);
    else if (name == "email") email = std::move(value);
    else if (name == "given_name") given_name = std::move(value);
    else if (name == "state") state = std::move(value);
  }
  if (!token || token->empty() || !email || email->empty()) {
    core::log::write(core::log::Level::Warn, kTarget, "[deep-link] /auth/callback missing required token+email query params");
    return;
  }
  // Only the browser sign-in this program started may complete: without this
  // any page or program could sign it into an account of its choosing.
  auto pending = app.state<account::PendingSignIn>();
  if (!pending || !pending->consume(state.value_or(""))) {
    core::log::write(core::log::Level::Warn, kTarget,
                     "[deep-link] /auth/callback does not match a pending sign-in; ignoring",
                     {{"pending", pending && pending->pending() ? "true" : "false"}});
    return;
  }
  core::log::write(core::log::Level::Info, kTarget, "[deep-link] received OAuth callback");
  focus_main_window(app);
  nlohmann::ordered_json payload;
  payload["token"] = *token;
  payload["email"] = *email;
  payload["given_name"] = given_name ? nlohmann::ordered_json(*given_name) : nlohmann::ordered_json(nullptr);
  if (auto s = app.emit("desktop-oauth-token-received", dump(payload)); !s) {
    core::log::write(core::log::Level::Error, kTarget,
                     "[deep-link] failed to emit desktop-oauth-token-received: " + s.error().message);
  }
}

void emit_action(const host::AppHandle& app, std::string_view kind, const std::string& target) {
  focus_main_window(app);
  nlohmann::ordered_json payload;
  payload["kind"] = kind;
  payload["url"] = target;
  emit_ignoring_failure(app, "notification-action", dump(payload));
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view raw) {
  if (!core::text::is_valid_utf8(raw)) return std::nullopt;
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
  url.scheme = core::text::ascii_lower(std::string_view(s).substr(0, i));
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
    return core::text::to_valid_utf8(out);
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

void focus_main_window(const host::AppHandle& app) {
  auto main = app.window("main");
  if (!main) return;
  request([&] { return main->show(); });
  request([&] { return main->unminimize(); });
  request([&] { return main->set_focus(); });
}

void deep_link_handle_url(const host::AppHandle& app, const ParsedUrl& url) {
  if (url.scheme != kScheme) {
    core::log::write(core::log::Level::Debug, kTarget, "[deep-link] ignoring URL with non-channel scheme",
                     {{"scheme", url.scheme}, {"expected", std::string(kScheme)}});
    return;
  }
  const std::string host = url.host.value_or("");
  const bool sign_in = (url.host && host == "auth" && is_callback_path(url.path, "/callback")) ||
                       (host.empty() && is_callback_path(url.path, "/auth/callback"));
  if (sign_in) return handle_sign_in(app, url);
  if (url.host && host == "note") {
    std::string id = trim_slashes(url.path);
    if (id.empty()) return;
    return emit_action(app, "open-note", id);
  }
  if (url.host && host == "card") {
    std::string target = trim_slashes(url.path);
    if (target.find('/') == std::string::npos) return;
    return emit_action(app, "open-card", target);
  }
  core::log::write(core::log::Level::Warn, kTarget, "[deep-link] received quelby:// URL that is not /auth/callback; ignoring",
                   {{"host", host}, {"path", url.path}});
}

void deep_link_handle_url(const host::AppHandle& app, std::string_view text) {
  auto url = parse_url(text);
  if (!url) {
    core::log::write(core::log::Level::Debug, kTarget, "[deep-link] ignoring text that is not a URL",
                     {{"bytes", std::to_string(text.size())}});
    return;
  }
  deep_link_handle_url(app, *url);
}

void single_instance_forward(const host::AppHandle& app, const std::vector<std::string>& args, std::string_view) {
  core::log::write(core::log::Level::Info, "quelby_lib::single_instance",
                   "[single-instance] second-instance launch detected; forwarding to running instance",
                   {{"argc", std::to_string(args.size())}});
  std::vector<ParsedUrl> links;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!args[i].starts_with("quelby:")) continue;
    if (auto url = parse_url(args[i])) links.push_back(std::move(*url));
  }
  for (const auto& url : links) deep_link_handle_url(app, url);
  if (auto main = app.window("main")) {
    request([&] { return main->unminimize(); });
    request([&] { return main->show(); });
    request([&] { return main->set_focus(); });
  }
}

void deep_link_second_launch(const host::AppHandle& app, host::ShellFacilities* facilities,
                             const host::SecondLaunch& launch) {
  if (launch.args.size() == 2) {
    if (auto url = parse_url(launch.args[1]); url && url->scheme == kScheme) {
      if (facilities) facilities->set_launch_links({launch.args[1]});
      emit_ignoring_failure(app, "deep-link://new-url", dump(nlohmann::ordered_json::array({launch.args[1]})));
    }
  }
  single_instance_forward(app, launch.args, launch.cwd);
}

}  // namespace quelby::app
