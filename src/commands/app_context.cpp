/*
 * Assembles the program's built-in settings (windows, plugins, bundle, identity, icon, access
 * rules) into one AppContext and translates parts of it into the types the host shell takes.
 * generate_app_context does the assembling; its address and version pass through the strict
 * parsers here, and one that does not parse ends in a panic. The shell functions only read a
 * finished context and copy out of it, so their results do not depend on its lifetime.
 */
#include "commands/app_context.h"

#include <array>
#include <charconv>

#include "core/panic.h"

namespace quelby::commands {

namespace {

using core::ErrorKind;
using core::fail;

// The drawing loop holds numbers that fit this side only: 31 is the side minus one, and 28 the
// disc's radius in half pixels. Change them and the size assertion together with it.
constexpr std::uint32_t kIconSide = 32;

// A filled disc in the product's colour on a transparent ground.
constexpr std::array<std::uint8_t, kIconSide * kIconSide * 4> make_icon() {
  // Zeroed bytes are fully transparent pixels, so the loop only has to write the disc.
  std::array<std::uint8_t, kIconSide * kIconSide * 4> px{};
  for (std::uint32_t y = 0; y < kIconSide; ++y) {
    for (std::uint32_t x = 0; x < kIconSide; ++x) {
      // Coordinates are doubled because the centre of 32 pixels lies at 15.5: x 0 to 31 gives -31
      // to 31 in whole numbers. The radius of 28 is thus 14 pixels. In row 15, x = 2 gives 27*27 +
      // 1 = 730, within 784 and filled; x = 1 gives 842 and stays clear.
      const int dx = 2 * static_cast<int>(x) - 31;
      const int dy = 2 * static_cast<int>(y) - 31;
      if (dx * dx + dy * dy > 28 * 28) continue;
      const std::size_t at = (std::size_t{y} * kIconSide + x) * 4;
      px[at] = 0x4f;
      px[at + 1] = 0x46;
      px[at + 2] = 0xe5;
      px[at + 3] = 0xff;
    }
  }
  return px;
}

// The context's icon is a span over this array, not a copy, so the array needs static storage to
// outlive each context.
constexpr auto kDefaultWindowIcon = make_icon();
static_assert(kDefaultWindowIcon.size() == 4096);

// ASCII only and independent of the locale; unlike std::isalnum, it is also defined for negative
// char values.
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// For constants written in this program only, where a parse failure is a programming mistake. Text
// from outside needs the Result itself. The panic must not return, since the value is read right
// after it.
template <class T>
T must(core::Result<T> r, std::string_view what) {
  if (!r) core::panic("the built-in " + std::string(what) + " does not parse: " + r.error().message);
  return std::move(*r);
}

// Both windows start hidden, and fields not set here keep the defaults of WindowSpec. The overlay
// cannot take the focus, so it can float above other programs without drawing the keyboard away
// from them.
std::vector<WindowSpec> window_specs() {
  WindowSpec main;
  main.label = "main";
  main.title = "Quelby \u2014 Settings";
  main.size = {1180, 800};
  main.min_size = host::Size{480, 600};
  main.center = true;
  main.visible = false;
  main.decorations = false;
  main.title_bar_style = TitleBarStyle::Overlay;

  WindowSpec overlay;
  overlay.label = "overlay";
  overlay.size = {64, 64};
  overlay.visible = false;
  overlay.decorations = false;
  overlay.transparent = true;
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  overlay.resizable = false;
  overlay.maximizable = false;
  overlay.focus = false;
  overlay.focusable = false;
  overlay.shadow = false;
  overlay.accept_first_mouse = true;
  return {std::move(main), std::move(overlay)};
}

nlohmann::ordered_json plugin_settings() {
  nlohmann::ordered_json plugins = nlohmann::ordered_json::object();
  nlohmann::ordered_json deep_link;
  // Indexing a null JSON value turns it into an object, so the "desktop" level comes into being
  // here.
  deep_link["desktop"]["schemes"] = nlohmann::ordered_json::array({"quelby"});
  plugins["deep-link"] = std::move(deep_link);
  nlohmann::ordered_json updater;
  updater["endpoints"] = nlohmann::ordered_json::array({std::string(kUpdateEndpoint)});
  updater["pubkey"] = std::string(kUpdaterPubkey);
  plugins["updater"] = std::move(updater);
  return plugins;
}

// A dot-separated list of non-empty [0-9A-Za-z-] identifiers; numeric ones
// without leading zeros when `numeric_rule`.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    const auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches a leading, trailing or doubled dot: "a." leaves an empty last part, "a..b" an empty
    // middle one.
    if (part.empty()) return false;
    bool digits = true;
    for (char c : part) {
      if (!is_alnum(c) && c != '-') return false;
      if (c < '0' || c > '9') digits = false;
    }
    // With the rule on, "rc.01" is refused while "rc.0" and "rc.0a" pass, the last because it is
    // not purely digits.
    if (numeric_rule && digits && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Takes one number of a version; text is the whole version and serves only the error message.
// Signs, blanks, an empty part and leading zeros are refused, but a lone "0" is valid.
core::Result<std::uint64_t> numeric_part(std::string_view s, std::string_view text) {
  std::uint64_t v = 0;
  const bool digits = !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || (s.size() > 1 && s[0] == '0')) return fail(ErrorKind::Parse, "not a semantic version: " + std::string(text));
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The digits are already checked, so what can still fail is the range: 18446744073709551616 is
  // one more than 64 bits hold.
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return fail(ErrorKind::Parse, "not a semantic version: " + std::string(text));
  }
  return v;
}

}  // namespace

std::string Url::text() const {
  std::string out = scheme + "://" + host;
  if (port != 0) out += ":" + std::to_string(port);
  return out + path;
}

core::Result<Url> parse_url(std::string_view text) {
  auto bad = [&] { return fail(ErrorKind::Parse, "not a URL: " + std::string(text)); };
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad();
  Url url;
  url.scheme = std::string(text.substr(0, sep));
  for (std::size_t i = 0; i < url.scheme.size(); ++i) {
    const char c = url.scheme[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // The first character must be a letter; digits, "+", "-" and "." are allowed only after it.
    if (!letter && (i == 0 || (!is_alnum(c) && c != '+' && c != '-' && c != '.'))) return bad();
  }
  auto rest = text.substr(sep + 3);
  const auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    const auto port = authority.substr(colon + 1);
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text after the colon must be a number from 1 to 65535, so "host:" and "host:80x"
    // fail. Zero is refused because Url uses it for "no port".
    if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value == 0 || value > 65535) {
      return bad();
    }
    url.port = static_cast<std::uint16_t>(value);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return bad();
  for (char c : authority) {
    if (!is_alnum(c) && c != '-' && c != '.') return bad();
  }
  url.host = std::string(authority);
  for (char c : url.path) {
    // The cast keeps bytes from 0x80 up, such as UTF-8, out of this test; as signed chars they
    // would be negative and be refused as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return bad();
  }
  return url;
}

core::Result<SemVer> parse_semver(std::string_view text) {
  auto bad = [&] { return fail(ErrorKind::Parse, "not a semantic version: " + std::string(text)); };
  SemVer v;
  std::string_view core_part = text;
  // The build part is cut off first because it may contain "-": in "1.5.0+a-b" the dash does not
  // start a pre-release. "1.5.0-rc.1+7" gives build "7", pre-release "rc.1" and core "1.5.0".
  if (const auto plus = core_part.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core_part.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return bad();
    core_part = core_part.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the pre-release, as in "1.0.0-x-y".
  if (const auto dash = core_part.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core_part.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return bad();
    core_part = core_part.substr(0, dash);
  }
  const auto d1 = core_part.find('.');
  if (d1 == std::string_view::npos) return bad();
  const auto d2 = core_part.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return bad();
  auto major = numeric_part(core_part.substr(0, d1), text);
  auto minor = numeric_part(core_part.substr(d1 + 1, d2 - d1 - 1), text);
  auto patch = numeric_part(core_part.substr(d2 + 1), text);
  if (!major || !minor || !patch) return bad();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

AppContext generate_app_context(EmbeddedAssetTable assets) {
  AppConfig config;
  // The version here is the text shell_info reports; the package version below is parsed from its
  // own literal, so both must change together.
  config.identity = {"Quelby", "1.5.0", "com.quelby.app"};
  config.windows = window_specs();
  config.build.dev_url = must(parse_url("http://localhost:1420/"), "development address");
  config.build.frontend_dist = "../dist";
  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.png",  "icons/icon.icns",   "icons/icon.ico"};
  config.bundle.external_bin = {"binaries/sherpa-onnx-cli"};
  config.bundle.macos_minimum_system_version = "10.13";
  config.bundle.ios_minimum_system_version = "14.0";
  config.plugins = plugin_settings();

  auto provider = std::make_unique<EmbeddedAssetTable>(std::move(assets));

  // Filled while config is still whole: the name is read from it, and config is moved into the
  // context further down.
  PackageInfo package;
  package.name = config.identity.product_name;
  package.version = must(parse_semver("1.5.0"), "version");
  package.authors = "The Quelby developers";
  package.description = "Speech to text, meetings, notes and boards on the desktop";
  package.package_name = "quelby";

  AccessRules rules = build_access_rules();

  AppContext context;
  context.config = std::move(config);
  context.assets = std::move(provider);
  context.default_window_icon = {kIconSide, kIconSide, std::span<const std::uint8_t>(kDefaultWindowIcon)};
  context.package_info = std::move(package);
  context.access_rules = std::move(rules);
  return context;
}

// Keeps the order of the specs and leaves out those whose create flag is off.
std::vector<host::WindowConfig> shell_window_configs(const AppContext& context) {
  std::vector<host::WindowConfig> out;
  for (const auto& spec : context.config.windows) {
    if (!spec.create) continue;
    host::WindowConfig c;
    c.label = spec.label;
    c.title = spec.title;
    c.url = spec.url;
    c.size = spec.size;
    c.min_size = spec.min_size;
    c.position = spec.position;
    c.center = spec.center;
    c.visible = spec.visible;
    c.focus = spec.focus;
    c.focusable = spec.focusable;
    c.always_on_top = spec.always_on_top;
    c.skip_taskbar = spec.skip_taskbar;
    c.decorations = spec.decorations;
    c.transparent = spec.transparent;
    c.resizable = spec.resizable;
    // Closing either window hides it; the program lives in the tray.
    c.close_hides = true;
    out.push_back(std::move(c));
  }
  return out;
}

// Copies the pixels, so the image owns its bytes instead of pointing at the built-in array.
host::Image shell_default_window_icon(const AppContext& context) {
  const auto& icon = context.default_window_icon;
  return host::Image{icon.width, icon.height, std::vector<std::uint8_t>(icon.rgba.begin(), icon.rgba.end())};
}

host::ShellInfo shell_info(const AppContext& context) {
  host::ShellInfo info;
  info.name = context.config.identity.product_name;
  info.version = context.config.identity.version;
  info.identifier = context.config.identity.identifier;
  return info;
}

}  // namespace quelby::commands
