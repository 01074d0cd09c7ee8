#include "commands/app_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/permissions.h"
#include "support/running_app.h"
#include "support/test_support.h"
#include "test_paths.h"

namespace quelby::commands {
namespace {

std::optional<std::string> base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    std::uint32_t block = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = in[i + j];
      if (c == '=' && i + 4 == in.size() && j >= 2) {
        ++pad;
        block <<= 6;
        continue;
      }
      const int v = value(c);
      if (v < 0 || pad > 0) return std::nullopt;
      block = (block << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<char>(block >> 16));
    if (pad < 2) out.push_back(static_cast<char>((block >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(block & 0xff));
  }
  return out;
}

const AppContext& context() {
  static const AppContext ctx = generate_app_context(embedded_asset_table());
  return ctx;
}

const WindowSpec& spec(std::string_view label) {
  const auto& windows = context().config.windows;
  auto it = std::ranges::find(windows, label, &WindowSpec::label);
  EXPECT_NE(it, windows.end()) << label;
  return *it;
}

TEST(AppContext, Identity) {
  const auto& id = context().config.identity;
  EXPECT_EQ(id.product_name, "Quelby");
  EXPECT_EQ(id.version, "1.5.0");
  EXPECT_EQ(id.identifier, "com.quelby.app");
}

TEST(AppContext, ExactlyMainThenOverlayAndNoScratchpad) {
  const auto& windows = context().config.windows;
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].label, "main");
  EXPECT_EQ(windows[1].label, "overlay");
  // Named by the grants, created later at run time.
  EXPECT_TRUE(std::ranges::none_of(windows, [](const WindowSpec& w) { return w.label == "scratchpad"; }));
  EXPECT_TRUE(std::ranges::none_of(shell_window_configs(context()),
                                   [](const host::WindowConfig& w) { return w.label == "scratchpad"; }));
}

TEST(AppContext, WindowTable) {
  const auto& m = spec("main");
  const auto& o = spec("overlay");
  EXPECT_EQ(m.title, "Quelby \xE2\x80\x94 Settings");
  EXPECT_EQ(o.title, "");
  EXPECT_EQ(m.url, "index.html");
  EXPECT_EQ(o.url, "index.html");
  EXPECT_EQ(m.size, (host::Size{1180, 800}));
  EXPECT_EQ(o.size, (host::Size{64, 64}));
  EXPECT_EQ(m.min_size, (host::Size{480, 600}));
  EXPECT_FALSE(o.min_size);
  EXPECT_FALSE(m.max_size);
  EXPECT_FALSE(o.max_size);
  EXPECT_FALSE(m.position);
  EXPECT_FALSE(o.position);
  EXPECT_TRUE(m.center);
  EXPECT_FALSE(o.center);

  struct Row {
    const char* name;
    bool WindowSpec::*field;
    bool main;
    bool overlay;
  };
  const Row rows[] = {
      {"create", &WindowSpec::create, true, true},
      {"visible", &WindowSpec::visible, false, false},
      {"decorations", &WindowSpec::decorations, false, false},
      {"transparent", &WindowSpec::transparent, false, true},
      {"always_on_top", &WindowSpec::always_on_top, false, true},
      {"skip_taskbar", &WindowSpec::skip_taskbar, false, true},
      {"resizable", &WindowSpec::resizable, true, false},
      {"maximizable", &WindowSpec::maximizable, true, false},
      {"minimizable", &WindowSpec::minimizable, true, true},
      {"closable", &WindowSpec::closable, true, true},
      {"focus", &WindowSpec::focus, true, false},
      {"focusable", &WindowSpec::focusable, true, false},
      {"shadow", &WindowSpec::shadow, true, false},
      {"drag_drop_enabled", &WindowSpec::drag_drop_enabled, true, true},
      {"use_https_scheme", &WindowSpec::use_https_scheme, false, false},
      {"fullscreen", &WindowSpec::fullscreen, false, false},
      {"maximized", &WindowSpec::maximized, false, false},
      {"accept_first_mouse", &WindowSpec::accept_first_mouse, false, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(m.*r.field, r.main) << "main " << r.name;
    EXPECT_EQ(o.*r.field, r.overlay) << "overlay " << r.name;
  }
  EXPECT_EQ(m.title_bar_style, TitleBarStyle::Overlay);
  EXPECT_EQ(o.title_bar_style, TitleBarStyle::Visible);
}

TEST(AppContext, BuildBundleAndSecurity) {
  const auto& c = context().config;
  EXPECT_EQ(c.build.dev_url.scheme, "http");
  EXPECT_EQ(c.build.dev_url.host, "localhost");
  EXPECT_EQ(c.build.dev_url.port, 1420);
  EXPECT_EQ(c.build.dev_url.path, "/");
  EXPECT_EQ(c.build.dev_url.text(), "http://localhost:1420/");
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                        "icons/128x128@2x.png", "icons/icon.png",
                                                        "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(c.bundle.external_bin, std::vector<std::string>{"binaries/sherpa-onnx-cli"});
  EXPECT_EQ(c.bundle.macos_minimum_system_version, "10.13");
  EXPECT_EQ(c.bundle.ios_minimum_system_version, "14.0");
  EXPECT_FALSE(c.security.csp);
  EXPECT_FALSE(c.security.dev_csp);
  EXPECT_TRUE(c.security.headers.empty());
  EXPECT_FALSE(c.security.freeze_prototype);
  EXPECT_FALSE(c.security.disable_csp_modification);
  EXPECT_EQ(c.security.pattern, SecurityPattern::Direct);
  EXPECT_TRUE(c.security.capabilities.empty());
  EXPECT_TRUE(c.security.asset_protocol_scope.empty());
}

TEST(AppContext, PluginSettingsBytes) {
  EXPECT_EQ(context().config.plugins.dump(),
            std::string(R"({"deep-link":{"desktop":{"schemes":["quelby"]}},"updater":{"endpoints":[")") +
                "https://downloads.quelby.app/latest.json" + R"("],"pubkey":")" + std::string(kUpdaterPubkey) +
                R"("}})");
}

TEST(AppContext, UpdaterKeyIsAMinisignPublicKeyFile) {
  const std::string pubkey = context().config.plugins["updater"]["pubkey"];
  ASSERT_EQ(pubkey.size(), 152u);
  const auto file = base64_decode(pubkey);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), 114u);
  const auto nl = file->find('\n');
  ASSERT_EQ(nl, 56u);
  ASSERT_EQ(file->back(), '\n');
  const std::string comment = file->substr(0, 56);
  const std::string key_line = file->substr(57, 56);
  const std::string key_id_hex = comment.substr(40);
  EXPECT_TRUE(comment.starts_with("untrusted comment: ")) << comment;
  ASSERT_TRUE(std::ranges::all_of(key_id_hex, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }));

  const auto key = base64_decode(key_line);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ(key->substr(0, 2), "Ed");
  // The comment shows the key id as a little-endian 64-bit number.
  std::uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = (id << 8) | static_cast<unsigned char>((*key)[2 + i]);
  EXPECT_EQ(std::stoull(key_id_hex, nullptr, 16), id);
}

TEST(AppContext, PackageInformation) {
  const auto& p = context().package_info;
  EXPECT_EQ(p.name, "Quelby");
  EXPECT_EQ(p.package_name, "quelby");
  EXPECT_EQ(p.version.major, 1u);
  EXPECT_EQ(p.version.minor, 5u);
  EXPECT_EQ(p.version.patch, 0u);
  EXPECT_TRUE(p.version.pre.empty());
  EXPECT_TRUE(p.version.build.empty());
  EXPECT_FALSE(p.authors.empty());
  EXPECT_FALSE(p.description.empty());
  EXPECT_EQ(p.description.find('\n'), std::string::npos);
}

TEST(SemVer, ParsesTheStandardFormOnly) {
  auto v = parse_semver("10.0.3-rc.1+build.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 10u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre, "rc.1");
  EXPECT_EQ(v->build, "build.7");
  for (std::string_view bad : {"", "1", "1.5", "1.5.0.0", "01.5.0", "1.5.x", "1.5.0-", "1.5.0-01", "1.5.0+",
                               "1.5.0-a..b", "v1.5.0", "1.5.0 ", "-1.5.0", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

TEST(Url, ParsesTheDevelopmentAddressForm) {
  auto u = parse_url("https://downloads.quelby.app/latest.json");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->port, 0);
  EXPECT_EQ(u->path, "/latest.json");
  EXPECT_EQ(parse_url("http://localhost:1420")->path, "/");
  for (std::string_view bad :
       {"", "localhost:1420", "://x", "http://", "http://:1420/", "http://host:0/", "http://host:65536/",
        "http://host:12a/", "http://ho st/", "1http://x/", "http://x/a b"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

TEST(AppContext, AssetProviderReadsTheEmbeddedPage) {
  ASSERT_TRUE(context().assets);
  EXPECT_EQ(context().assets->size(), embedded_asset_table().size());
  const auto page = context().assets->read("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, test::read_file(std::filesystem::path(QUELBY_SOURCE_DIR) / "frontend/index.html"));
  EXPECT_FALSE(context().assets->read("/missing.html"));
}

TEST(AppContext, DefaultIconIsReferencedNotCopied) {
  const auto& icon = context().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  EXPECT_EQ(icon.rgba.size(), 4096u);
  const auto other = generate_app_context(EmbeddedAssetTable{});
  EXPECT_EQ(other.default_window_icon.rgba.data(), icon.rgba.data());
  EXPECT_TRUE(shell_default_window_icon(context()).well_formed());
}

// The context carries the program's grant table: its rules decide like it.
TEST(AppContext, AccessRulesAreCarried) {
  const auto& rules = context().access_rules;
  EXPECT_TRUE(check_access(rules, "window:hide", Caller{"main", "main", true}).has_value());
  EXPECT_TRUE(check_access(rules, "event:emit", Caller{"overlay", "overlay", true}).has_value());
  auto refused = check_access(rules, "window:set_title", Caller{"main", "main", true});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Command window:set_title not allowed by ACL");
  EXPECT_FALSE(check_access(rules, "window:hide", Caller{"other", "other", true}).has_value());
}

TEST(AppContext, ShellInfoTakesTheIdentity) {
  const auto info = shell_info(context());
  EXPECT_EQ(info.name, "Quelby");
  EXPECT_EQ(info.version, "1.5.0");
  EXPECT_EQ(info.identifier, "com.quelby.app");
}

// The configured windows on the shell stand-in.
class ConfiguredWindows : public ::testing::Test {
protected:
  void SetUp() override {
    host::ShellBuilder b;
    for (auto& c : shell_window_configs(context())) b.window(std::move(c));
    b.default_window_icon(shell_default_window_icon(context()));
    auto running = test::RunningApp::start(b);
    ASSERT_TRUE(running) << running.error().message;
    app_.emplace(std::move(*running));
  }
  host::AppHandle& handle() { return app_->handle(); }
  host::Window window(std::string_view label) { return *handle().window(label); }

  std::optional<test::RunningApp> app_;
};

TEST_F(ConfiguredWindows, BothExistHiddenRightAfterStart) {
  ASSERT_TRUE(handle().run_on_loop([] {}));
  const auto windows = handle().windows();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].label(), "main");
  EXPECT_EQ(windows[1].label(), "overlay");
  for (const auto& w : windows) EXPECT_FALSE(w.is_visible().value()) << w.label();
  EXPECT_FALSE(handle().focused_window());
  EXPECT_FALSE(handle().window("scratchpad"));
  EXPECT_TRUE(handle().default_window_icon());
}

TEST_F(ConfiguredWindows, MainOpensCentredAndKeepsItsMinimumSize) {
  auto main = window("main");
  EXPECT_EQ(main.size().value(), (host::Size{1180, 800}));
  EXPECT_EQ(main.position().value(),
            (host::Position{(host::kMonitorSize.width - 1180) / 2, (host::kMonitorSize.height - 800) / 2}));
  EXPECT_EQ(main.title().value(), "Quelby \xE2\x80\x94 Settings");
  ASSERT_TRUE(main.set_size({100, 100}));
  EXPECT_EQ(main.size().value(), (host::Size{480, 600}));
}

TEST_F(ConfiguredWindows, TheOverlayNeverTakesTheFocus) {
  auto main = window("main");
  auto overlay = window("overlay");
  EXPECT_EQ(overlay.title().value(), "");
  EXPECT_TRUE(overlay.is_always_on_top().value());
  EXPECT_TRUE(overlay.config().skip_taskbar);
  ASSERT_TRUE(main.show());
  ASSERT_TRUE(main.is_focused().value());
  ASSERT_TRUE(overlay.show());
  EXPECT_TRUE(overlay.is_visible().value());
  EXPECT_TRUE(main.is_focused().value());
  // A click into the overlay asks for the focus; it cannot take it.
  ASSERT_TRUE(overlay.set_focus());
  EXPECT_FALSE(overlay.is_focused().value());
  EXPECT_TRUE(main.is_focused().value());
}

TEST_F(ConfiguredWindows, ClosingHidesBothWindows) {
  for (const char* label : {"main", "overlay"}) {
    auto w = window(label);
    ASSERT_TRUE(w.show());
    ASSERT_TRUE(w.simulate_close_request());
    EXPECT_TRUE(w.exists()) << label;
    EXPECT_FALSE(w.is_visible().value()) << label;
  }
}

}  // namespace
}  // namespace quelby::commands
