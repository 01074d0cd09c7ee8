#pragma once
// The read-only record the shell is started with: who the program is, its two
// configured windows, build and bundle settings, facility settings, security
// options, the embedded front end, the default window icon, the package
// information and the front end's access rules. Built once at start-up.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/embedded_assets.h"
#include "commands/permissions.h"
#include "host/shell.h"
#include "host/shell_facilities.h"

namespace quelby::commands {

struct AppIdentity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

enum class TitleBarStyle { Visible, Transparent, Overlay };

// A configured window with every option the program sets; sizes are logical
// pixels.
struct WindowSpec {
  std::string label;
  std::string url = "index.html";
  std::string title;
  host::Size size;
  std::optional<host::Size> min_size;
  std::optional<host::Size> max_size;
  std::optional<host::Position> position;
  bool center = false;
  bool create = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;      // focused when first shown
  bool focusable = true;  // can take the keyboard focus at all
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool use_https_scheme = false;
  bool fullscreen = false;
  bool maximized = false;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;  // macOS only
  bool accept_first_mouse = false;                         // macOS only
};

struct Url {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
  std::string text() const;  // "scheme://host:port/path"
};

// "scheme://host[:port][/path]" with a scheme of letters, digits, '+', '-',
// '.' and a host of letters, digits, '-', '.'.
core::Result<Url> parse_url(std::string_view text);

struct BuildConfig {
  Url dev_url;
  std::string frontend_dist;
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
  std::string macos_minimum_system_version;
  std::string ios_minimum_system_version;
};

enum class SecurityPattern { Direct };

struct SecurityConfig {
  std::optional<std::string> csp;      // none: pages carry no policy header
  std::optional<std::string> dev_csp;  // none
  std::vector<std::pair<std::string, std::string>> headers;
  bool freeze_prototype = false;
  bool disable_csp_modification = false;
  SecurityPattern pattern = SecurityPattern::Direct;
  std::vector<std::string> capabilities;
  std::vector<std::string> asset_protocol_scope;
};

struct AppConfig {
  AppIdentity identity;
  std::vector<WindowSpec> windows;  // `main`, then `overlay`
  BuildConfig build;
  BundleConfig bundle;
  nlohmann::ordered_json plugins;  // facility name -> its settings
  SecurityConfig security;
};

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release part, empty when none
  std::string build;  // build metadata, empty when none
};

// Semantic version 2.0.0 text: no leading zeros, non-empty dot-separated
// identifiers of [0-9A-Za-z-].
core::Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Raw RGBA pixels that live in the program for its whole run.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

struct AppContext {
  AppConfig config;
  std::unique_ptr<EmbeddedAssetTable> assets;
  WindowIcon default_window_icon;
  PackageInfo package_info;
  AccessRules access_rules;
};

// The updater's minisign public key: Base64 of the two-line key file.
inline constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDQ2Mzg0NDc4ODlDMDZEQTcKUldTbmJjQ0plRVE0UnJ2"
    "SFIzMHRrVklTZElnNnYyVHJQblN6R2xIbWxDWjM5cGg5QllrUjh3WisK";
inline constexpr std::string_view kUpdateEndpoint = "https://downloads.quelby.app/latest.json";

// Builds the whole context from constants and the asset table alone; nothing
// is read from the process. A constant that fails to parse is a panic.
AppContext generate_app_context(EmbeddedAssetTable assets);

// The configured windows as the shell creates them, in order.
std::vector<host::WindowConfig> shell_window_configs(const AppContext& context);

// The default window icon as the shell's image type (a copy).
host::Image shell_default_window_icon(const AppContext& context);

// What the application-information facility reports.
host::ShellInfo shell_info(const AppContext& context);

}  // namespace quelby::commands
