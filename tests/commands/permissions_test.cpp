/*
 * Checks the shell permission rules at three levels: the catalogue of permissions and sets, the
 * check that decides one operation for one caller, and the gated call that runs an admitted
 * operation. The free helpers resolve identifiers through the shared rules, so several tests can
 * work out the expected answer from the catalogue and compare it with the grant table. The
 * FacilityGate fixture starts an app with two windows and sends calls to it directly or as HTTP
 * requests through a bridge. Its tests look at the answer and at the state left behind, because a
 * refused call must change nothing.
 */
#include "commands/permissions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/raw_http.h"
#include "host/bridge.h"
#include "host/shell.h"
#include "host/shell_facilities.h"
#include "host/shell_operations.h"
#include "support/log_capture.h"
#include "support/running_app.h"

namespace quelby::commands {
namespace {

using nlohmann::json;

// Built on first use and then shared by the tests of the process. It is const, so a test that
// needs different rules fills its own AccessRules, as AWebViewPatternAlsoAdmits does.
const AccessRules& rules() {
  static const AccessRules r = build_access_rules();
  return r;
}

// The text before the first colon: "window:show" gives "window". Without a colon, find returns
// npos and substr keeps the whole string, so "get_settings" gives itself.
std::string facility_of(std::string_view op) { return std::string(op.substr(0, op.find(':'))); }

// The facility must have a catalogue entry. The returned reference points into the static rules
// and so stays valid after the call.
const FacilityManifest& manifest(std::string_view facility) {
  const auto& c = rules().catalogue;
  auto it = std::ranges::find(c, facility, &FacilityManifest::facility);
  EXPECT_NE(it, c.end()) << facility;
  return *it;
}

// The one label serves as both the window and the webview label. Tests that must tell the two
// apart build a Caller themselves. Passing false for local describes a remote page shown in that
// window.
Caller from(std::string window, bool local = true) { return Caller{window, window, local}; }

// Operation names use underscores while permission identifiers use hyphens, so "set_title" becomes
// "set-title".
std::string kebab(std::string_view op) {
  std::string out(op);
  std::ranges::replace(out, '_', '-');
  return out;
}

// Returns a pointer into the shared catalogue, or null when no facility has a permission with this
// identifier.
const Permission* find_permission(std::string_view id) {
  for (const auto& m : rules().catalogue) {
    for (const auto& p : m.permissions) {
      if (p.identifier == id) return &p;
    }
  }
  return nullptr;
}

// Searches the default sets, one per catalogue entry, and returns null for anything else,
// including the identifier of a single permission.
const PermissionSet* find_set(std::string_view id) {
  for (const auto& m : rules().catalogue) {
    if (m.default_set.identifier == id) return &m.default_set;
  }
  return nullptr;
}

// Collects the result of one or more resolve calls. Allowed and denied operations stay apart so
// that the reader can let a denial win whatever the order of the calls, and the sets absorb
// operations reached by more than one path.
struct Resolved {
  std::set<std::string> allow;
  std::set<std::string> deny;
};

// The operations a permission or set identifier allows and denies, looked up
// through the catalogue; false when an identifier on the way is in no entry.
bool resolve(std::string_view id, Resolved& out, int depth = 0) {
  // Ends the walk when sets include each other in a circle. The first identifier is at depth 0, so
  // chains of up to nine identifiers resolve and a tenth makes the result false.
  if (depth > 8) return false;
  if (const Permission* p = find_permission(id)) {
    out.allow.insert(p->allow.begin(), p->allow.end());
    out.deny.insert(p->deny.begin(), p->deny.end());
    return true;
  }
  const PermissionSet* set = find_set(id);
  if (!set) return false;
  // Stops at the first entry that does not resolve. What earlier entries added stays in out, so
  // out is complete only when the result is true.
  return std::ranges::all_of(set->permissions, [&](const std::string& e) { return resolve(e, out, depth + 1); });
}

// Goes from the operation list to the catalogue. For window:set_title the window entry must list
// the operation and hold window:allow-set-title and window:deny-set-title, each naming exactly
// that operation on its own side and nothing on the other.
TEST(Catalogue, EveryListedOperationHasItsEntryAndItsTwoPermissions) {
  for (const auto& op : host::kShellOperations) {
    const std::string name(op.name);
    const auto& m = manifest(op.facility());
    EXPECT_NE(std::ranges::find(m.operations, name), m.operations.end()) << name;
    const std::string allow = m.facility + ":allow-" + kebab(op.operation());
    const std::string deny = m.facility + ":deny-" + kebab(op.operation());
    const Permission* a = find_permission(allow);
    // Fatal, because the following lines dereference the pointer.
    ASSERT_NE(a, nullptr) << allow;
    EXPECT_EQ(a->allow, std::vector<std::string>{name}) << allow;
    EXPECT_TRUE(a->deny.empty()) << allow;
    const Permission* d = find_permission(deny);
    ASSERT_NE(d, nullptr) << deny;
    EXPECT_EQ(d->deny, std::vector<std::string>{name}) << deny;
    EXPECT_TRUE(d->allow.empty()) << deny;
    // Compared as two booleans, so it fails both when an operation marked for the default set is
    // absent from it and when an unmarked one is present.
    const bool in_default = std::ranges::find(m.default_set.permissions, allow) != m.default_set.permissions.end();
    EXPECT_EQ(in_default, op.default_set == host::DefaultSet::In) << name;
  }
}

// The opposite direction to the test before: starts from the catalogue and requires each operation
// named there to be a listed one, which catches a misspelled or stale name that the forward walk
// would not visit.
TEST(Catalogue, EveryEntryResolves) {
  for (const auto& m : rules().catalogue) {
    for (const auto& op : m.operations) {
      const auto* listed = host::find_shell_operation(op);
      ASSERT_NE(listed, nullptr) << op << " in " << m.facility;
      EXPECT_EQ(listed->facility(), m.facility) << op;
    }
    for (const auto& p : m.permissions) {
      for (const auto& op : p.allow) EXPECT_NE(host::find_shell_operation(op), nullptr) << p.identifier;
      for (const auto& op : p.deny) EXPECT_NE(host::find_shell_operation(op), nullptr) << p.identifier;
    }
    // The collected operations are not read here; what matters is that each identifier on the way
    // resolves.
    Resolved r;
    EXPECT_TRUE(resolve(m.default_set.identifier, r)) << m.default_set.identifier;
  }
  for (const auto& id : granted_permissions()) {
    Resolved r;
    EXPECT_TRUE(resolve(id, r)) << id;
  }
  // The combined set bundles facilities' default sets, not single permissions.
  for (const auto& id : manifest("core").default_set.permissions) EXPECT_NE(find_set(id), nullptr) << id;
  // Questions and confirmations are message boxes.
  for (std::string_view id : {"dialog:allow-ask", "dialog:allow-confirm"}) {
    const Permission* p = find_permission(id);
    ASSERT_NE(p, nullptr) << id;
    EXPECT_EQ(p->allow, std::vector<std::string>{"dialog:message"}) << id;
  }
}

TEST(Grants, EveryEntryNamesTheThreeWindowsLocallyWithoutScope) {
  for (const auto& [op, entries] : rules().grants) {
    for (const auto& e : entries) {
      std::vector<std::string> labels;
      for (const auto& p : e.windows) labels.push_back(p.text());
      // Compares pattern texts in order, not what they match. A single "*" would admit all three
      // windows and still fail here.
      EXPECT_EQ(labels, (std::vector<std::string>{"main", "overlay", "scratchpad"})) << op;
      EXPECT_TRUE(e.webviews.empty()) << op;
      EXPECT_EQ(e.origin, GrantOrigin::Local) << op;
      EXPECT_FALSE(e.scope_id) << op;
    }
  }
}

// Every listed operation, decided by what the granted permissions allow when
// looked up one by one in the catalogue: admitted for the three windows and
// refused for another label, or refused everywhere.
TEST(AccessCheck, EachListedOperationAsTheGrantedPermissionsDecide) {
  // All granted permissions are merged before any operation is judged, so a denial in one of them
  // cancels an allowance from another.
  Resolved r;
  for (const auto& id : granted_permissions()) ASSERT_TRUE(resolve(id, r)) << id;
  for (const auto& listed : host::kShellOperations) {
    const std::string op(listed.name);
    const bool granted = r.allow.contains(op) && !r.deny.contains(op);
    for (auto label : kGrantedWindows) {
      EXPECT_EQ(check_access(rules(), op, from(std::string(label))).has_value(), granted) << op << " from " << label;
    }
    // This label is not among the granted windows, so the answer is a refusal even for a granted
    // operation, with the same message as for an operation nobody may use.
    auto other = check_access(rules(), op, from("notes-2"));
    ASSERT_FALSE(other) << op;
    EXPECT_EQ(other.error().message, "Command " + op + " not allowed by ACL");
  }
  // Every key of the grant table is such an operation.
  for (const auto& [op, entries] : rules().grants) EXPECT_TRUE(r.allow.contains(op)) << op;
}

// Starts from the grant table itself. A granted operation that also stood in the denied table
// would fail here, since a denial wins.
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
    // Labels are compared with regard to case, and an empty label matches none of the granted
    // windows.
    EXPECT_FALSE(check_access(rules(), op, from("Main"))) << op;
    EXPECT_FALSE(check_access(rules(), op, from(""))) << op;
    for (auto label : kGrantedWindows) {
      // The label is a granted one, but the caller is not local, and the grants cover local pages.
      EXPECT_FALSE(check_access(rules(), op, from(std::string(label), false))) << op << " remote in " << label;
    }
  }
}

// The expected answers are written out by hand instead of being derived from the catalogue, so a
// change to the catalogue or to the granted permissions that shifts one of them shows up here.
TEST(AccessCheck, TheEdgeCaseTable) {
  struct Case {
    std::string_view op;
    bool admitted;
  };
  // Names must match exactly: "window:show" is admitted, while the same name with a trailing space
  // or in capitals is refused. An empty name and a facility with nothing after the colon are
  // refused like any unknown operation.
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
      {"window:is_maximized", true},   {"window:outer_position", true}, {"window:set_title_bar_style", false},
      {"webview:internal_toggle_devtools", true}, {"webview:print", false}, {"webview:webview_close", false},
      {"tray:new", true},              {"resources:close", true},       {"app:version", true},
      {"app:set_app_theme", false},    {"event:emit_to", true},         {"path:join", true},
      {"image:from_path", true},       {"menu:popup", true},            {"dialog:save", true},
      {"notification:notify", true},   {"global_shortcut:is_registered", true}, {"autostart:enable", true},
      {"deep_link:get_current", true}, {"deep_link:is_registered", false}, {"process:exit", true},
      {"opener:kill", false},          {"updater:download_and_install", true},
  };
  for (const auto& c : cases) {
    for (auto label : kGrantedWindows) {
      auto st = check_access(rules(), c.op, from(std::string(label)));
      EXPECT_EQ(st.has_value(), c.admitted) << c.op << " from " << label;
      if (!st) {
        // The message repeats the name as it was given, so the empty name yields two spaces in a
        // row after "Command".
        EXPECT_EQ(st.error().message, "Command " + std::string(c.op) + " not allowed by ACL");
      }
    }
  }
}

TEST(AccessCheck, AWebViewPatternAlsoAdmits) {
  AccessRules r;
  // The entry has no window pattern, so admission can come from the webview label alone. Its
  // origin stays at the default, which has to admit the local callers below.
  GrantEntry e;
  e.webviews.emplace_back("pane-*");
  r.grants["window:show"].push_back(e);
  EXPECT_TRUE(check_access(r, "window:show", Caller{"x", "pane-7", true}));
  // The same two labels swapped: a webview pattern must not match the window label.
  EXPECT_FALSE(check_access(r, "window:show", Caller{"pane-7", "x", true}));
  // A denial wins over a grant.
  r.denied["window:show"].push_back(e);
  EXPECT_FALSE(check_access(r, "window:show", Caller{"x", "pane-7", true}));
}

// A pattern must cover the whole label. A star stands for any run of characters, even an empty
// one, and a question mark for exactly one. In "a*b*c" against "aXbYbZc" the second star has to
// stretch over "YbZ" to reach the final c; without that c the match fails.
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
    // Starts hidden, so that window:show has an effect the tests can observe.
    main.visible = false;
    main.close_hides = true;
    // Copied after the other fields are set, so the two windows differ in label and title alone
    // and a different answer must come from the label.
    host::WindowConfig other = main;
    other.label = "other";
    other.title = "Other";
    host::ShellBuilder b;
    b.window(main).window(other);
    auto running = test::RunningApp::start(b);
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(running) << running.error().message;
    app_.emplace(std::move(*running));
    facilities_.emplace(app_->handle(), host::ShellInfo{"Quelby", "1.5.0", "com.quelby.app"});
  }
  void TearDown() override {
    // The bridge goes first because its callback uses facilities_ and it was started on the app's
    // handle. Resetting it is harmless in tests that never started one.
    bridge_.reset();
    // app_ is empty when SetUp failed to start the app.
    if (app_) (void)app_->stop();
  }

  // The direct path: same gate as the bridge uses, without HTTP. The arguments are raw JSON text,
  // so a test can also pass text that is not JSON.
  core::Result<std::string> call(std::string_view op, std::string_view args, std::string_view window = "main") {
    return run_facility_call(rules(), *facilities_, op, args, window);
  }

  void start_bridge() {
    host::BridgeOptions options;
    // The callback captures the fixture and reads facilities_ at each call, so the bridge must be
    // gone before the fixture's members are.
    options.facility = [this](std::string_view op, std::string_view args, std::string_view window) {
      return run_facility_call(rules(), *facilities_, op, args, window);
    };
    auto b = host::Bridge::start(app_->handle(), std::move(options));
    ASSERT_TRUE(b) << b.error().message;
    bridge_ = std::move(*b);
  }

  // POST /invoke/<op> as the page in `window`; the answer's JSON.
  json invoke(std::string_view op, std::string_view args, std::string_view window = "main") {
    // The window header decides which window the call is judged as. Needs start_bridge first,
    // since the token, origin and port come from the bridge.
    const std::string headers = "Authorization: Bearer " + bridge_->token() + "\r\nOrigin: " + bridge_->origin() +
                                "\r\nX-Quelby-Window: " + std::string(window) +
                                "\r\nContent-Type: application/json\r\n";
    auto r = test::raw_request(bridge_->port(), "POST", "/invoke/" + std::string(op), args, headers);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    if (!r) return json();
    // A refusal also arrives with status 200; the body tells them apart by its "ok" or "error"
    // key.
    EXPECT_EQ(r->status, 200) << r->body;
    // With exceptions turned off, a malformed body gives a discarded value, and the comparison in
    // the test then fails instead of the parser throwing.
    return json::parse(r->body, nullptr, false);
  }

  // The label must be one of the two windows made in SetUp, as the lookup result is dereferenced
  // directly.
  host::Window window(std::string_view label) { return *app_->handle().window(label); }

  // Members are destroyed in reverse order of declaration, so the bridge would go before the
  // facilities and those before the app, as in TearDown.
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
  // The title is read back from the window to show that the refusal came before the operation
  // touched it.
  EXPECT_EQ(window("main").title().value(), "Quelby \u2014 Settings");
  // A window without grants cannot act even on itself.
  auto other = call("window:hide", "{}", "other");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "Command window:hide not allowed by ACL");
  // Refused before the arguments are even looked at.
  EXPECT_EQ(call("window:center", "not json").error().message, "Command window:center not allowed by ACL");
}

// A granted operation the stand-in cannot run would fail in the front end
// only when used; one of a facility the stand-in does not build at all
// answers so. A runner nothing grants could never be reached.
TEST_F(FacilityGate, EveryGrantedOperationRunsUnlessItsWholeFacilityIsNotBuilt) {
  const auto& runs = host::ShellFacilities::operations();
  auto has_runner = [&](std::string_view op) { return std::ranges::find(runs, op) != runs.end(); };
  for (const auto& [op, entries] : rules().grants) {
    if (has_runner(op)) continue;
    const std::string facility = facility_of(op);
    // For a granted operation without a runner, no other operation of its facility may have one.
    // menu:new is such a case, so a runner for menu:popup alone would make this fail.
    for (const auto& other : manifest(facility).operations) {
      EXPECT_FALSE(has_runner(other)) << op << " is granted without a runner, though " << other << " runs";
    }
    // The call passes the access check from main, so the error must be the one about the build and
    // not the ACL one.
    auto r = call(op, "{}");
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error().message, op + " is not available in this build");
  }
  // The other direction: each runner needs a grant.
  for (const auto& op : runs) {
    EXPECT_TRUE(rules().grants.contains(op)) << op << " runs but is granted to no window";
  }
}

TEST_F(FacilityGate, ARefusalIsLoggedOnOneLine) {
  // Must exist before the call whose output it captures.
  test::LogCapture log;
  EXPECT_FALSE(call("window:set_title\nforged line", "{}", "main\r"));
  // The line break in the operation and the carriage return in the window name must appear as the
  // visible text \x0a and \x0d, which keeps one refusal on one log line.
  EXPECT_EQ(log.count("refused window:set_title\\x0aforged line from window main\\x0d"), 1u) << log.text();
  EXPECT_EQ(log.count("\nforged"), 0u);
}

// Main is granted opener:open_url, so the refusals in this table come from the operation's own
// check of the target and not from the access check.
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
    // Built with the JSON library so that the backslashes in the Windows path are escaped
    // correctly.
    auto r = call("opener:open_url", json({{"url", c.target}}).dump());
    EXPECT_EQ(r.has_value(), c.opened) << c.target;
    if (c.opened) expected.push_back(c.target);
  }
  // Equal content and order: the four accepted targets were recorded as they were called, and no
  // refused one was.
  EXPECT_EQ(facilities_->opened_targets(), expected);
  EXPECT_EQ(call("opener:execute", R"({"program":"sh"})").error().message,
            "Command opener:execute not allowed by ACL");
}

TEST_F(FacilityGate, ShortcutsOneAtATimeOnly) {
  EXPECT_TRUE(call("global_shortcut:register", R"({"shortcut":"Alt+Space"})"));
  EXPECT_FALSE(call("global_shortcut:register_all", R"({"shortcuts":["F1","F2"]})"));
  EXPECT_FALSE(call("global_shortcut:unregister_all", "{}"));
  // One list proves both refusals: F1 and F2 were not added, and Alt+Space was not cleared.
  EXPECT_EQ(facilities_->registered_shortcuts(), std::vector<std::string>{"Alt+Space"});
}

// The steps build on each other on one window, so their order matters: is_visible answers false
// because of the earlier hide.
TEST_F(FacilityGate, OverTheBridge) {
  start_bridge();
  auto main = window("main");
  // An operation without a result answers with a null "ok", while a query such as is_visible puts
  // its value there.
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
  // The window was created hidden, so still being hidden shows that the refused call did not run.
  EXPECT_FALSE(window("other").is_visible().value());
  // A third kind of answer: the operation is granted and passes the access check, but has no
  // runner.
  EXPECT_EQ(invoke("menu:new", "{}"), json({{"error", "menu:new is not available in this build"}}));
}

}  // namespace
}  // namespace quelby::commands
