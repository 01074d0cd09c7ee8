#include "commands/permissions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/raw_http.h"
#include "host/bridge.h"
#include "host/shell.h"
#include "host/shell_facilities.h"
#include "support/log_capture.h"
#include "support/running_app.h"

namespace quelby::commands {
namespace {

using nlohmann::json;

const AccessRules& rules() {
  static const AccessRules r = build_access_rules();
  return r;
}

std::string facility_of(std::string_view op) { return std::string(op.substr(0, op.find(':'))); }

const FacilityManifest& manifest(std::string_view facility) {
  const auto& c = rules().catalogue;
  auto it = std::ranges::find(c, facility, &FacilityManifest::facility);
  EXPECT_NE(it, c.end()) << facility;
  return *it;
}

Caller from(std::string window, bool local = true) { return Caller{window, window, local}; }

TEST(Grants, TableSizes) {
  const auto& g = rules().grants;
  EXPECT_EQ(g.size(), 131u);
  const auto entries = std::accumulate(g.begin(), g.end(), std::size_t{0},
                                       [](std::size_t n, const auto& kv) { return n + kv.second.size(); });
  EXPECT_EQ(entries, 167u);
  EXPECT_EQ(rules().catalogue.size(), 18u);
  EXPECT_TRUE(rules().denied.empty());
  EXPECT_TRUE(rules().scopes.empty());
  EXPECT_TRUE(rules().facility_scopes.empty());
}

TEST(Grants, EveryEntryNamesTheThreeWindowsLocallyWithoutScope) {
  for (const auto& [op, entries] : rules().grants) {
    for (const auto& e : entries) {
      std::vector<std::string> labels;
      for (const auto& p : e.windows) labels.push_back(p.text());
      EXPECT_EQ(labels, (std::vector<std::string>{"main", "overlay", "scratchpad"})) << op;
      EXPECT_TRUE(e.webviews.empty()) << op;
      EXPECT_EQ(e.origin, GrantOrigin::Local) << op;
      EXPECT_FALSE(e.scope_id) << op;
    }
  }
}

TEST(Grants, EntryCountsPerKey) {
  const std::map<std::string, std::size_t> special = {
      {"event:listen", 3},        {"event:emit", 3},     {"window:outer_position", 3},
      {"window:is_maximized", 3}, {"event:unlisten", 2}, {"event:emit_to", 2},
      {"dialog:message", 2},      {"opener:open_url", 2}};
  const auto& window_defaults = manifest("window").default_set.permissions;
  ASSERT_EQ(window_defaults.size(), 26u);
  std::size_t twos = 0;
  std::size_t threes = 0;
  for (const auto& [op, entries] : rules().grants) {
    std::size_t expected = 1;
    if (auto it = special.find(op); it != special.end()) {
      expected = it->second;
    } else if (std::ranges::any_of(window_defaults, [&](const std::string& p) {
                 return manifest("window").permissions.end() !=
                        std::ranges::find_if(manifest("window").permissions, [&](const Permission& perm) {
                          return perm.identifier == p && perm.allow == std::vector<std::string>{op};
                        });
               })) {
      expected = 2;
    }
    EXPECT_EQ(entries.size(), expected) << op;
    twos += entries.size() == 2;
    threes += entries.size() == 3;
  }
  EXPECT_EQ(twos, 28u);
  EXPECT_EQ(threes, 4u);
}

TEST(Grants, GrantedAndDefinedPerFacility) {
  struct Row {
    std::string_view facility;
    std::size_t granted;
    std::size_t defined;
  };
  const Row rows[] = {{"window", 36, 76},       {"webview", 4, 18},     {"tray", 11, 11},
                      {"resources", 1, 1},      {"app", 7, 14},         {"event", 4, 4},
                      {"path", 8, 8},           {"image", 5, 5},        {"menu", 22, 22},
                      {"dialog", 3, 3},         {"notification", 16, 16}, {"global_shortcut", 3, 5},
                      {"autostart", 3, 3},      {"deep_link", 1, 4},    {"process", 2, 2},
                      {"opener", 1, 5},         {"updater", 4, 4}};
  std::set<std::string> catalogued;
  for (const auto& r : rows) {
    const auto& m = manifest(r.facility);
    catalogued.insert(m.facility);
    EXPECT_EQ(m.operations.size(), r.defined) << r.facility;
    EXPECT_EQ(std::set<std::string>(m.operations.begin(), m.operations.end()).size(), r.defined) << r.facility;
    const auto granted = std::ranges::count_if(
        rules().grants, [&](const auto& kv) { return facility_of(kv.first) == r.facility; });
    EXPECT_EQ(static_cast<std::size_t>(granted), r.granted) << r.facility;
    // One allow and one deny permission per operation (dialogs add two allows).
    const std::size_t extra = r.facility == "dialog" ? 2 : 0;
    EXPECT_EQ(m.permissions.size(), 2 * r.defined + extra) << r.facility;
    for (const auto& p : m.permissions) {
      EXPECT_EQ(p.allow.size() + p.deny.size(), 1u) << p.identifier;
    }
  }
  EXPECT_EQ(catalogued.size(), 17u);
  // Every granted key is a defined operation.
  for (const auto& [op, e] : rules().grants) {
    const auto& ops = manifest(facility_of(op)).operations;
    EXPECT_NE(std::ranges::find(ops, op), ops.end()) << op;
  }
  EXPECT_TRUE(manifest("global_shortcut").default_set.permissions.empty());
  EXPECT_EQ(manifest("core").default_set.permissions,
            (std::vector<std::string>{"path:default", "event:default", "window:default", "webview:default",
                                      "app:default", "image:default", "resources:default", "menu:default",
                                      "tray:default"}));
  for (const auto& p : manifest("dialog").permissions) {
    if (p.identifier == "dialog:allow-ask" || p.identifier == "dialog:allow-confirm") {
      EXPECT_EQ(p.allow, std::vector<std::string>{"dialog:message"});
    }
  }
}

TEST(AccessCheck, EveryGrantedOperationFromEachOfTheThreeWindows) {
  for (const auto& [op, e] : rules().grants) {
    for (auto label : kGrantedWindows) {
      EXPECT_TRUE(check_access(rules(), op, from(std::string(label)))) << op << " from " << label;
    }
  }
}

TEST(AccessCheck, OtherWindowsAndRemotePagesAreRefusedEverything) {
  for (const auto& [op, e] : rules().grants) {
    auto other = check_access(rules(), op, from("other"));
    ASSERT_FALSE(other) << op;
    EXPECT_EQ(other.error().message, "Command " + op + " not allowed by ACL");
    EXPECT_FALSE(check_access(rules(), op, from("Main"))) << op;
    EXPECT_FALSE(check_access(rules(), op, from(""))) << op;
    for (auto label : kGrantedWindows) {
      EXPECT_FALSE(check_access(rules(), op, from(std::string(label), false))) << op << " remote in " << label;
    }
  }
}

TEST(AccessCheck, TheEdgeCaseTable) {
  struct Case {
    std::string_view op;
    bool admitted;
  };
  const Case cases[] = {
      {"window:set_title", false},     {"window:center", false},        {"window:maximize", false},
      {"window:create", false},        {"webview:create_webview", false}, {"webview:create_webview_window", false},
      {"window:set_always_on_top", false}, {"window:set_min_size", false}, {"window:unminimize", false},
      {"window:close", true},          {"window:hide", true},           {"window:show", true},
      {"window:minimize", true},       {"window:set_focus", true},      {"window:set_position", true},
      {"window:set_size", true},       {"window:toggle_maximize", true}, {"window:internal_toggle_maximize", true},
      {"window:start_dragging", true}, {"global_shortcut:register", true}, {"global_shortcut:register_all", false},
      {"global_shortcut:unregister_all", false}, {"opener:open_url", true}, {"opener:execute", false},
      {"opener:spawn", false},         {"deep_link:register", false},  {"app:app_hide", false},
      {"event:listen", true},          {"dialog:message", true},       {"updater:install", true},
      {"get_settings", false},         {"", false},                     {"window:", false},
      {"window:show ", false},         {"WINDOW:show", false},
  };
  for (const auto& c : cases) {
    for (auto label : kGrantedWindows) {
      auto st = check_access(rules(), c.op, from(std::string(label)));
      EXPECT_EQ(st.has_value(), c.admitted) << c.op << " from " << label;
      if (!st) {
        EXPECT_EQ(st.error().message, "Command " + std::string(c.op) + " not allowed by ACL");
      }
    }
  }
}

TEST(AccessCheck, AWebViewPatternAlsoAdmits) {
  AccessRules r;
  GrantEntry e;
  e.webviews.emplace_back("pane-*");
  r.grants["window:show"].push_back(e);
  EXPECT_TRUE(check_access(r, "window:show", Caller{"x", "pane-7", true}));
  EXPECT_FALSE(check_access(r, "window:show", Caller{"pane-7", "x", true}));
  // A denial wins over a grant.
  r.denied["window:show"].push_back(e);
  EXPECT_FALSE(check_access(r, "window:show", Caller{"x", "pane-7", true}));
}

TEST(LabelPattern, Wildcards) {
  struct Case {
    std::string_view pattern;
    std::string_view label;
    bool matches;
  };
  for (const auto& c : std::vector<Case>{{"main", "main", true},
                                         {"main", "main2", false},
                                         {"main", "mai", false},
                                         {"*", "", true},
                                         {"*", "anything", true},
                                         {"note-*", "note-1", true},
                                         {"note-*", "note", false},
                                         {"*-pad", "scratch-pad", true},
                                         {"a*b*c", "aXbYbZc", true},
                                         {"a*b*c", "aXbYbZ", false},
                                         {"w?n", "win", true},
                                         {"w?n", "wn", false}}) {
    EXPECT_EQ(LabelPattern(std::string(c.pattern)).matches(c.label), c.matches) << c.pattern << " " << c.label;
  }
}

// The facility hook with a running shell behind it.
class FacilityGate : public ::testing::Test {
protected:
  void SetUp() override {
    host::WindowConfig main;
    main.label = "main";
    main.title = "Quelby \u2014 Settings";
    main.size = {1180, 800};
    main.min_size = host::Size{480, 600};
    main.center = true;
    main.visible = false;
    main.close_hides = true;
    host::WindowConfig other = main;
    other.label = "other";
    other.title = "Other";
    host::ShellBuilder b;
    b.window(main).window(other);
    auto running = test::RunningApp::start(b);
    ASSERT_TRUE(running) << running.error().message;
    app_.emplace(std::move(*running));
    facilities_.emplace(app_->handle(), host::ShellInfo{"Quelby", "1.5.0", "com.quelby.app"});
  }
  void TearDown() override {
    bridge_.reset();
    if (app_) (void)app_->stop();
  }

  core::Result<std::string> call(std::string_view op, std::string_view args, std::string_view window = "main") {
    return run_facility_call(rules(), *facilities_, op, args, window);
  }

  void start_bridge() {
    host::BridgeOptions options;
    options.facility = [this](std::string_view op, std::string_view args, std::string_view window) {
      return run_facility_call(rules(), *facilities_, op, args, window);
    };
    auto b = host::Bridge::start(app_->handle(), std::move(options));
    ASSERT_TRUE(b) << b.error().message;
    bridge_ = std::move(*b);
  }

  // POST /invoke/<op> as the page in `window`; the answer's JSON.
  json invoke(std::string_view op, std::string_view args, std::string_view window = "main") {
    const std::string headers = "Authorization: Bearer " + bridge_->token() + "\r\nOrigin: " + bridge_->origin() +
                                "\r\nX-Quelby-Window: " + std::string(window) +
                                "\r\nContent-Type: application/json\r\n";
    auto r = test::raw_request(bridge_->port(), "POST", "/invoke/" + std::string(op), args, headers);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    if (!r) return json();
    EXPECT_EQ(r->status, 200) << r->body;
    return json::parse(r->body, nullptr, false);
  }

  host::Window window(std::string_view label) { return *app_->handle().window(label); }

  std::optional<test::RunningApp> app_;
  std::optional<host::ShellFacilities> facilities_;
  std::unique_ptr<host::Bridge> bridge_;
};

TEST_F(FacilityGate, AdmittedCallsRunAndRefusedOnesChangeNothing) {
  ASSERT_TRUE(call("window:show", "{}"));
  EXPECT_TRUE(window("main").is_visible().value());
  auto refused = call("window:set_title", R"({"title":"Hacked"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Command window:set_title not allowed by ACL");
  EXPECT_EQ(window("main").title().value(), "Quelby \u2014 Settings");
  // A window without grants cannot act even on itself.
  auto other = call("window:hide", "{}", "other");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "Command window:hide not allowed by ACL");
  // Refused before the arguments are even looked at.
  EXPECT_EQ(call("window:center", "not json").error().message, "Command window:center not allowed by ACL");
}

TEST_F(FacilityGate, ARefusalIsLoggedOnOneLine) {
  test::LogCapture log;
  EXPECT_FALSE(call("window:set_title\nforged line", "{}", "main\r"));
  EXPECT_EQ(log.count("refused window:set_title\\x0aforged line from window main\\x0d"), 1u) << log.text();
  EXPECT_EQ(log.count("\nforged"), 0u);
}

TEST_F(FacilityGate, OpenRuleThroughTheGate) {
  struct Case {
    std::string target;
    bool opened;
  };
  const std::vector<Case> cases = {{"http://example.com", true},
                                   {"https://quelby.app/docs", true},
                                   {"mailto:help@quelby.app", true},
                                   {"tel:0800123", true},
                                   {"/etc/passwd", false},
                                   {"file:///x", false},
                                   {"javascript:alert(1)", false},
                                   {"https://x", false},
                                   {"mailto:x", false},
                                   {"C:\\Windows\\notepad.exe", false}};
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    auto r = call("opener:open_url", json({{"url", c.target}}).dump());
    EXPECT_EQ(r.has_value(), c.opened) << c.target;
    if (c.opened) expected.push_back(c.target);
  }
  EXPECT_EQ(facilities_->opened_targets(), expected);
  EXPECT_EQ(call("opener:execute", R"({"program":"sh"})").error().message,
            "Command opener:execute not allowed by ACL");
}

TEST_F(FacilityGate, ShortcutsOneAtATimeOnly) {
  EXPECT_TRUE(call("global_shortcut:register", R"({"shortcut":"Alt+Space"})"));
  EXPECT_FALSE(call("global_shortcut:register_all", R"({"shortcuts":["F1","F2"]})"));
  EXPECT_FALSE(call("global_shortcut:unregister_all", "{}"));
  EXPECT_EQ(facilities_->registered_shortcuts(), std::vector<std::string>{"Alt+Space"});
}

TEST_F(FacilityGate, OverTheBridge) {
  start_bridge();
  auto main = window("main");
  EXPECT_EQ(invoke("window:show", "{}"), json({{"ok", nullptr}}));
  EXPECT_TRUE(main.is_visible().value());
  EXPECT_EQ(invoke("window:minimize", "{}"), json({{"ok", nullptr}}));
  EXPECT_TRUE(main.is_minimized().value());
  EXPECT_EQ(invoke("window:hide", "{}"), json({{"ok", nullptr}}));
  EXPECT_FALSE(main.is_visible().value());
  EXPECT_EQ(invoke("window:set_size", R"({"width":900,"height":700})"), json({{"ok", nullptr}}));
  EXPECT_EQ(main.size().value(), (host::Size{900, 700}));
  EXPECT_EQ(invoke("window:is_visible", "{}"), json({{"ok", false}}));

  EXPECT_EQ(invoke("window:set_title", R"({"title":"Hacked"})"),
            json({{"error", "Command window:set_title not allowed by ACL"}}));
  EXPECT_EQ(main.title().value(), "Quelby \u2014 Settings");
  EXPECT_EQ(invoke("window:show", "{}", "other"), json({{"error", "Command window:show not allowed by ACL"}}));
  EXPECT_FALSE(window("other").is_visible().value());
  EXPECT_EQ(invoke("menu:new", "{}"), json({{"error", "menu:new is not available in this build"}}));
}

}  // namespace
}  // namespace quelby::commands
