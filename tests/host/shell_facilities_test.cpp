/*
 * Drives ShellFacilities the way a front end would: an operation name, arguments as JSON text and
 * the label of the calling window go in, and a JSON answer or an error message comes back. The
 * fixture starts an application with a main and an overlay window on a running loop, and puts the
 * facilities on top of its handle. Most tests call an operation and then read the result from a
 * second side, such as the Window handle or an accessor of the facilities, so a wrong answer and a
 * missing effect both show. Window closes are handled on the loop, so a test must drain it before
 * it looks at their effect. Two tests need no application and check the operation list and the
 * rule for link targets by themselves.
 */
#include "host/shell_facilities.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/picked_files.h"
#include "host/shell_operations.h"
#include "support/running_app.h"
#include "support/test_support.h"

namespace quelby::host {
namespace {

using nlohmann::json;

// Each test gets a fresh application and fresh facilities, so shortcuts, dialogs or tray icons
// left by one test cannot reach the next.
class ShellFacilitiesTest : public ::testing::Test {
protected:
  // Many expected values below come from these two configurations: the centred position, the
  // minimum size, the hidden start and the overlay's refusal of focus and resizing. Changing one
  // here changes answers in several tests.
  void SetUp() override {
    WindowConfig main;
    main.label = "main";
    main.title = "Quelby \u2014 Settings";
    main.size = {1180, 800};
    main.min_size = Size{480, 600};
    main.center = true;
    main.visible = false;
    main.decorations = false;
    // With this set, a close request hides the window and keeps it alive, which the window:close
    // check relies on.
    main.close_hides = true;
    WindowConfig overlay;
    overlay.label = "overlay";
    overlay.size = {64, 64};
    overlay.visible = false;
    overlay.focus = false;
    overlay.focusable = false;
    overlay.resizable = false;
    overlay.always_on_top = true;
    overlay.close_hides = true;
    ShellBuilder b;
    b.window(main).window(overlay);
    auto running = test::RunningApp::start(b);
    // A failed assertion returns from SetUp at once, leaving both optionals empty, so the move
    // below runs on a real value only.
    ASSERT_TRUE(running.has_value()) << running.error().message;
    app_.emplace(std::move(*running));
    facilities_.emplace(handle(), ShellInfo{"Quelby", "1.5.0", "com.quelby.app"});
  }

  // GoogleTest calls this even when SetUp failed, hence the check for an empty app_. The result is
  // dropped because the exit and restart tests have already ended the loop themselves.
  void TearDown() override {
    if (app_) (void)app_->stop();
  }

  // Expects success and returns the parsed answer. On failure it records the operation and its
  // message, then returns the string "<failed>", so the caller's comparison fails as well instead
  // of reading a missing value.
  json ok(std::string_view op, std::string_view args = "{}", std::string_view caller = "main") {
    auto r = facilities_->call(op, args, caller);
    EXPECT_TRUE(r.has_value()) << op << ": " << (r ? "" : r.error().message);
    return r ? json::parse(*r) : json("<failed>");
  }

  // The counterpart of ok: expects a refusal and returns its message. If the call succeeded after
  // all, the result is an empty string, which matches none of the messages the tests look for.
  std::string err(std::string_view op, std::string_view args = "{}", std::string_view caller = "main") {
    auto r = facilities_->call(op, args, caller);
    EXPECT_FALSE(r.has_value()) << op << " answered " << (r ? *r : "");
    return r ? std::string() : r.error().message;
  }

  AppHandle& handle() { return app_->handle(); }
  // The label must name an existing window, because the lookup result is dereferenced without a
  // check.
  Window window(std::string_view label) { return *handle().window(label); }

  // Lets tasks already posted to the loop (a close request) run.
  void drain_loop() { ASSERT_TRUE(handle().run_on_loop([] {}).has_value()); }

  // Declared before facilities_ so that it is destroyed after it: the facilities are built on this
  // application's handle and must go first.
  std::optional<test::RunningApp> app_;
  std::optional<ShellFacilities> facilities_;
};

// Walks the main window through its actions in one sequence, so each step starts from the state
// the step before it left.
TEST_F(ShellFacilitiesTest, WindowActionsReachTheShellWindow) {
  auto main = window("main");
  EXPECT_EQ(ok("window:is_visible"), false);
  EXPECT_EQ(ok("window:show"), nullptr);
  EXPECT_TRUE(main.is_visible().value());
  // Showing also gives the focus, since main's configuration leaves focus alone while the
  // overlay's turns it off.
  EXPECT_TRUE(main.is_focused().value());
  EXPECT_EQ(ok("window:is_focused"), true);

  // Coordinates may arrive with a fraction, but the window holds whole numbers: 10.4 becomes 10.
  EXPECT_EQ(ok("window:set_position", R"({"x":10.4,"y":20})"), nullptr);
  EXPECT_EQ(main.position().value(), (Position{10, 20}));
  EXPECT_EQ(ok("window:outer_position"), json({{"x", 10}, {"y", 20}}));

  // The minimum size holds against the front end too.
  EXPECT_EQ(ok("window:set_size", R"({"width":100,"height":100})"), nullptr);
  // Both sides are below the minimum, so 100 by 100 is raised to 480 by 600 and the request still
  // succeeds.
  EXPECT_EQ(main.size().value(), (Size{480, 600}));
  EXPECT_EQ(ok("window:inner_size"), json({{"width", 480}, {"height", 600}}));

  EXPECT_EQ(ok("window:minimize"), nullptr);
  EXPECT_TRUE(main.is_minimized().value());
  EXPECT_EQ(ok("window:is_minimized"), true);

  EXPECT_EQ(ok("window:hide"), nullptr);
  EXPECT_FALSE(main.is_visible().value());

  // Shown again first; otherwise the window would still be hidden from the step above and the last
  // check would prove nothing about closing.
  EXPECT_EQ(ok("window:show"), nullptr);
  EXPECT_EQ(ok("window:close"), nullptr);
  drain_loop();
  EXPECT_TRUE(main.exists());  // closing hides in this program
  EXPECT_FALSE(main.is_visible().value());
}

TEST_F(ShellFacilitiesTest, ReadsAnswerTheWindowsConfiguration) {
  EXPECT_EQ(ok("window:title"), "Quelby \u2014 Settings");
  // The overlay's configuration sets no title, and the answer is then an empty string, not null.
  EXPECT_EQ(ok("window:title", "{}", "overlay"), "");
  EXPECT_EQ(ok("window:is_decorated"), false);
  EXPECT_EQ(ok("window:is_resizable"), true);
  EXPECT_EQ(ok("window:is_resizable", "{}", "overlay"), false);
  // No setting for maximizing is made in SetUp; the answer follows from the overlay being not
  // resizable.
  EXPECT_EQ(ok("window:is_maximizable", "{}", "overlay"), false);
  EXPECT_EQ(ok("window:is_always_on_top", "{}", "overlay"), true);
  EXPECT_EQ(ok("window:scale_factor"), 1.0);
  EXPECT_EQ(ok("window:get_all_windows"), json({"main", "overlay"}));
  // The centred position is half of the space left on the monitor: (1920 - 1180) / 2 = 370 across
  // and (1080 - 800) / 2 = 140 down.
  EXPECT_EQ(ok("window:inner_position"), json({{"x", (1920 - 1180) / 2}, {"y", (1080 - 800) / 2}}));
  const json monitor = ok("window:current_monitor");
  EXPECT_EQ(monitor["size"], json({{"width", kMonitorSize.width}, {"height", kMonitorSize.height}}));
  // With a single monitor the current, the primary and the listed one must be the same object,
  // field for field.
  EXPECT_EQ(ok("window:primary_monitor"), monitor);
  EXPECT_EQ(ok("window:available_monitors"), json::array({monitor}));
  EXPECT_EQ(ok("window:monitor_from_point", R"({"x":5,"y":5})"), monitor);
  // The monitor is 1920 wide, so x = 5000 lies on none, and the answer is null instead of the
  // nearest monitor.
  EXPECT_EQ(ok("window:monitor_from_point", R"({"x":5000,"y":5})"), nullptr);
  // A web view has no label of its own making here: it carries the label of the window that holds
  // it.
  EXPECT_EQ(ok("webview:get_all_webviews"),
            json::parse(R"([{"label":"main","windowLabel":"main"},{"label":"overlay","windowLabel":"overlay"}])"));
  EXPECT_EQ(ok("webview:webview_size", "{}", "overlay"), json({{"width", 64}, {"height", 64}}));
}

TEST_F(ShellFacilitiesTest, MonitorReadsFollowTheDesktop) {
  // Placed directly right of the default monitor, it covers x from 1920 up to 4480 and y from 0 up
  // to 1440. Its work area is 40 shorter than the monitor.
  const Monitor wide{"wide", {1920, 0}, {2560, 1440}, {1920, 0}, {2560, 1400}, 1.5};
  // The second argument is an index into the list, so 1 makes the wide monitor the primary one.
  handle().set_monitors({default_monitor(), wide}, 1);
  EXPECT_EQ(ok("window:available_monitors").size(), 2u);
  EXPECT_EQ(ok("window:primary_monitor")["name"], "wide");
  EXPECT_EQ(ok("window:monitor_from_point", R"({"x":2000,"y":5})")["scaleFactor"], 1.5);
  // x = 2000 is within the wide monitor but y = 1500 is below its 1440 rows, so both axes have to
  // match.
  EXPECT_EQ(ok("window:monitor_from_point", R"({"x":2000,"y":1500})"), nullptr);
  // Moving the window is what changes its current monitor. The two reads after it depend on this
  // step, as main started on the default monitor with a scale of 1.0.
  ASSERT_TRUE(window("main").set_position({3000, 100}));
  EXPECT_EQ(ok("window:current_monitor")["workArea"]["size"], json({{"width", 2560}, {"height", 1400}}));
  EXPECT_EQ(ok("window:scale_factor"), 1.5);
}

// Maximizing has to remember the place and size it replaces, here 370,140 and 1180 by 800, because
// the second toggle must bring back exactly those.
TEST_F(ShellFacilitiesTest, ToggleMaximizeFillsTheMonitorAndRestores) {
  auto main = window("main");
  const auto before_pos = main.position().value();
  const auto before_size = main.size().value();
  ok("window:toggle_maximize");
  EXPECT_TRUE(facilities_->is_maximized("main"));
  EXPECT_EQ(ok("window:is_maximized"), true);
  EXPECT_EQ(main.size().value(), kMonitorSize);
  EXPECT_EQ(main.position().value(), (Position{0, 0}));
  // The internal operation undoes what the plain one did, so both must work on the same maximized
  // state.
  ok("window:internal_toggle_maximize");
  EXPECT_EQ(ok("window:is_maximized"), false);
  EXPECT_EQ(main.size().value(), before_size);
  EXPECT_EQ(main.position().value(), before_pos);

  // A window that cannot be resized is not maximised.
  ok("window:toggle_maximize", "{}", "overlay");
  EXPECT_FALSE(facilities_->is_maximized("overlay"));
  EXPECT_EQ(window("overlay").size().value(), (Size{64, 64}));
}

// Showing and focusing the overlay both succeed but leave the focus where it was. Main is shown
// first so that there is a focus to lose.
TEST_F(ShellFacilitiesTest, TheOverlayNeverTakesTheFocus) {
  ok("window:show");
  ok("window:show", "{}", "overlay");
  ok("window:set_focus", "{}", "overlay");
  EXPECT_TRUE(window("overlay").is_visible().value());
  EXPECT_EQ(ok("window:is_focused", "{}", "overlay"), false);
  EXPECT_EQ(handle().focused_window()->label(), "main");
}

// Without a label argument an operation acts on the window that called it; with one, the named
// window takes its place and the caller is left alone.
TEST_F(ShellFacilitiesTest, TheLabelArgumentNamesAnotherWindow) {
  ok("window:show", R"({"label":"overlay"})", "main");
  EXPECT_TRUE(window("overlay").is_visible().value());
  EXPECT_FALSE(window("main").is_visible().value());
  EXPECT_EQ(err("window:show", R"({"label":"scratchpad"})"), "window not found: scratchpad");
  // Here the caller itself is the unknown window, and it is refused with the same message as an
  // unknown label argument.
  EXPECT_EQ(err("window:hide", "{}", "other"), "window not found: other");
}

// Covers text that is not JSON, JSON that is not an object, wrong types, a missing field and an
// empty name. The message must contain the operation, so that a front end can tell which call was
// wrong.
TEST_F(ShellFacilitiesTest, BadArgumentsAreRefusedWithTheOperationNamed) {
  struct Case {
    std::string_view op;
    std::string_view args;
  };
  for (const auto& c : std::vector<Case>{{"window:set_size", "not json"},
                                         {"window:set_size", "[1,2]"},
                                         {"window:set_size", R"({"width":"wide","height":3})"},
                                         {"window:set_position", R"({"x":1})"},
                                         {"event:emit", R"({"event":""})"},
                                         {"opener:open_url", R"({"url":7})"},
                                         {"window:show", R"({"label":3})"}}) {
    const auto message = err(c.op, c.args);
    EXPECT_NE(message.find(std::string(c.op)), std::string::npos) << c.op << " " << c.args << ": " << message;
  }
  // The last case asks to show a window with the number 3 as its label. A fallback to the caller
  // would have shown main, so this checks that a bad label is an error and not treated as absent.
  EXPECT_FALSE(window("main").is_visible().value());
}

// These operations belong to the shell's interface but have no runner here, so the answer is a
// fixed message built from the name, whatever the arguments.
TEST_F(ShellFacilitiesTest, UnbuiltFacilitiesAnswerThatTheyAreNotAvailable) {
  for (std::string_view op : {"menu:new", "menu:popup", "image:new", "image:from_bytes", "resources:close",
                              "updater:check", "updater:download_and_install"}) {
    EXPECT_EQ(err(op), std::string(op) + " is not available in this build");
  }
}

// The catalogue grants from the list; a runner under any other name could
// never be granted.
TEST(ShellOperations, EveryRunnerIsAListedOperation) {
  for (const auto& op : ShellFacilities::operations()) {
    EXPECT_NE(find_shell_operation(op), nullptr) << op << " runs but is not in the list";
  }
  // The lookup wants the exact name: a bare group, a different case or one trailing space is
  // enough to miss.
  for (std::string_view unlisted : {"window:fly", "window", "", "Window:show", "window:show "}) {
    EXPECT_EQ(find_shell_operation(unlisted), nullptr) << "[" << unlisted << "]";
  }
}

// A name nobody knows gets the same message as a facility that is not built, so a front end
// handles both in one way.
TEST_F(ShellFacilitiesTest, UnlistedOperationsAnswerThatTheyAreNotAvailable) {
  for (std::string_view op : {"window:fly", "windows:show", "show"}) {
    EXPECT_EQ(err(op), std::string(op) + " is not available in this build");
  }
}

TEST_F(ShellFacilitiesTest, EmittedEventsReachTheFrontEndsSubscribers) {
  std::mutex mu;
  std::vector<Event> seen;
  // The callback holds references to mu and seen, which are locals, while the application lives on
  // until TearDown.
  const auto sub = handle().subscribe_emitted([&](const Event& e) {
    std::lock_guard lock(mu);
    seen.push_back(e);
  });
  ok("event:emit", R"({"event":"note-saved","payload":{"id":"n1"}})");
  // An event aimed at one window still goes through the same subscription, so the subscriber sees
  // it in order with the others.
  ok("event:emit_to", R"({"target":"overlay","event":"overlay-state","payload":3})");
  ok("event:emit", R"({"event":"ping"})");
  // Removed before the lock is taken below, so no later event can call back into these locals or
  // wait on a mutex this thread holds.
  handle().unsubscribe_emitted(sub);
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].name, "note-saved");
  EXPECT_EQ(json::parse(seen[0].payload), json({{"id", "n1"}}));
  EXPECT_EQ(seen[1].name, "overlay-state");
  EXPECT_EQ(seen[1].payload, "3");
  // An event emitted without a payload is delivered as the JSON text null, so subscribers can
  // parse every payload.
  EXPECT_EQ(seen[2].payload, "null");
  // Without a target there is no window to send to, so the call is an error and does not become a
  // plain emit.
  EXPECT_FALSE(facilities_->call("event:emit_to", R"({"event":"x"})", "main").has_value());
}

TEST_F(ShellFacilitiesTest, ListenersGetDistinctIds) {
  const json a = ok("event:listen", R"({"event":"x"})");
  const json b = ok("event:listen", R"({"event":"x"})");
  // The ids must be unsigned numbers because the front end sends them back as they are to stop
  // listening.
  ASSERT_TRUE(a.is_number_unsigned() && b.is_number_unsigned());
  EXPECT_NE(a, b);
  // The two ways to stop listening name the id differently: eventId here, and id for
  // app:remove_listener below.
  EXPECT_EQ(ok("event:unlisten", json({{"event", "x"}, {"eventId", a}}).dump()), nullptr);
  const json id = ok("app:register_listener", R"({"event":"resumed"})");
  EXPECT_EQ(ok("app:remove_listener", json({{"event", "resumed"}, {"id", id}}).dump()), nullptr);
  EXPECT_FALSE(facilities_->call("app:remove_listener", json({{"id", id}}).dump(), "main").has_value());
}

// Name, version and identifier come from the ShellInfo given in SetUp; the other two answers are
// the facilities' own.
TEST_F(ShellFacilitiesTest, ApplicationInformation) {
  EXPECT_EQ(ok("app:name"), "Quelby");
  EXPECT_EQ(ok("app:version"), "1.5.0");
  EXPECT_EQ(ok("app:identifier"), "com.quelby.app");
  EXPECT_EQ(ok("app:bundle_type"), "deb");
  EXPECT_TRUE(ok("app:shell_version").is_string());
}

TEST(OpenRule, AdmitsMailTelephoneAndWebLinksOnly) {
  struct Case {
    std::string_view target;
    bool admitted;
  };
  for (const auto& c : std::vector<Case>{{"https://quelby.app/help", true},
                                         {"http://localhost:3000", true},
                                         {"mailto:someone@example.com", true},
                                         {"tel:0123456", true},
                                         {"https://ab", true},
                                         {"https://a", false},  // one character after the scheme
                                         {"mailto:a", false},
                                         {"tel:1", false},
                                         {"https://", false},
                                         {"https:///etc/passwd", false},
                                         {"/etc/passwd", false},
                                         {"file:///x", false},
                                         {"javascript:alert(1)", false},
                                         {"ftp://example.com", false},
                                         {" https://example.com", false},
                                         {"HTTPS://example.com", false},
                                         {"", false},
                                         {"https://\xff\xfe", false}}) {
    EXPECT_EQ(check_open_target(c.target).has_value(), c.admitted) << c.target;
  }
}

TEST_F(ShellFacilitiesTest, OpeningRecordsAdmittedTargetsOnly) {
  EXPECT_EQ(ok("opener:open_url", R"({"url":"https://quelby.app/"})"), nullptr);
  EXPECT_FALSE(facilities_->call("opener:open_url", R"({"url":"file:///etc/passwd"})", "main").has_value());
  EXPECT_FALSE(facilities_->call("opener:open_url", R"({"url":"https://x"})", "main").has_value());
  // Of three requests one was admitted. A refused target must leave no trace in this record, or
  // the list could not be read as what was opened.
  EXPECT_EQ(facilities_->opened_targets(), std::vector<std::string>{"https://quelby.app/"});
}

TEST_F(ShellFacilitiesTest, GlobalShortcutsAndAutostartAreKept) {
  // One argument text serves all the shortcut operations, so they must agree on the field name and
  // on the exact spelling of the key.
  const std::string sc = R"({"shortcut":"CommandOrControl+Shift+Space"})";
  EXPECT_EQ(ok("global_shortcut:is_registered", sc), false);
  ok("global_shortcut:register", sc);
  EXPECT_EQ(ok("global_shortcut:is_registered", sc), true);
  // Registering twice is an error instead of a silent success, so a caller learns that the key is
  // taken.
  EXPECT_EQ(err("global_shortcut:register", sc), "the shortcut CommandOrControl+Shift+Space is already registered");
  ok("global_shortcut:unregister", sc);
  EXPECT_EQ(ok("global_shortcut:is_registered", sc), false);
  EXPECT_TRUE(facilities_->registered_shortcuts().empty());

  EXPECT_EQ(ok("autostart:is_enabled"), false);
  ok("autostart:enable");
  EXPECT_TRUE(facilities_->autostart_enabled());
  EXPECT_EQ(ok("autostart:is_enabled"), true);
  ok("autostart:disable");
  EXPECT_EQ(ok("autostart:is_enabled"), false);
}

TEST_F(ShellFacilitiesTest, DeepLinksAnswerTheLaunchLinks) {
  // Null, not an empty list, is the answer as long as no launch links were given.
  EXPECT_EQ(ok("deep_link:get_current"), nullptr);
  facilities_->set_launch_links({"quelby://note/abc"});
  EXPECT_EQ(ok("deep_link:get_current"), json({"quelby://note/abc"}));
}

// By default each dialog behaves as if it were cancelled: false for a message, null for open and
// save. No test can therefore hang on a dialog or confirm something by accident.
TEST_F(ShellFacilitiesTest, DialogsAnswerCancelUntilAnswersAreGiven) {
  EXPECT_EQ(ok("dialog:message", R"({"message":"Delete?","kind":"warning"})"), false);
  EXPECT_EQ(ok("dialog:open", R"({"multiple":true})"), nullptr);
  EXPECT_EQ(ok("dialog:save"), nullptr);
  facilities_->set_dialog_answers(
      {true, std::vector<std::string>{"/tmp/a.wav", "/tmp/b.wav"}, "/tmp/out.md", std::nullopt});
  EXPECT_EQ(ok("dialog:message", R"({"message":"Delete?"})"), true);
  EXPECT_EQ(ok("dialog:open", R"({"multiple":true})"), json({"/tmp/a.wav", "/tmp/b.wav"}));
  // Without multiple the answer is a plain string, not a list of one, and it is the first of the
  // paths given.
  EXPECT_EQ(ok("dialog:open"), "/tmp/a.wav");
  EXPECT_EQ(ok("dialog:save"), "/tmp/out.md");
  const auto shown = facilities_->shown_dialogs();
  // Three dialogs before the answers were set and four after. Cancelled ones are recorded too, in
  // the order shown.
  ASSERT_EQ(shown.size(), 7u);
  EXPECT_EQ(shown[0].kind, "message");
  EXPECT_EQ(json::parse(shown[0].args_json)["message"], "Delete?");
  EXPECT_FALSE(facilities_->call("dialog:message", "{}", "main").has_value());
}

// A person answers the open dialogs by writing the paths into the file
// QUELBY_SIM_DIALOG names; each dialog reads it when it is shown.
TEST_F(ShellFacilitiesTest, TheSimulatedDialogAnswersWhatItsFileHoldsWhenShown) {
  test::TempDir tmp;
  const auto answers = tmp / "dialog-answer";
  {
    // Unsets the variable for this block, so a value in the environment of the test run cannot
    // reach the check.
    test::ScopedEnvVar sim("QUELBY_SIM_DIALOG", std::nullopt);
    EXPECT_FALSE(dialog_answers_from_environment().open_answer_file);
  }
  test::ScopedEnvVar sim("QUELBY_SIM_DIALOG", answers.string());
  // The file's path is taken from the environment here, so the variable has to be set first. The
  // contents are read later, which lets the test rewrite the file between dialogs without calling
  // this again.
  facilities_->set_dialog_answers(dialog_answers_from_environment());
  EXPECT_EQ(ok("dialog:open"), nullptr);  // no file yet: cancelled
  // Mixes a Windows line ending, an empty line and a line of spaces. The endings are stripped and
  // blank lines skipped, while the space inside "/tmp/b c.txt" is kept.
  test::write_file(answers, "/tmp/Report.PDF\r\n\n  \n/tmp/b c.txt\n");
  EXPECT_EQ(ok("dialog:open"), "/tmp/Report.PDF");
  EXPECT_EQ(ok("dialog:open", R"({"multiple":true})"), json({"/tmp/Report.PDF", "/tmp/b c.txt"}));
  test::write_file(answers, "/tmp/other.md");
  EXPECT_EQ(ok("dialog:open"), "/tmp/other.md");
  // What it answered counts as picked, and only that.
  auto picked = app_->handle().state<PickedFiles>();
  ASSERT_TRUE(picked);
  EXPECT_TRUE(picked->picked("/tmp/other.md"));
  // This path was handed out just once, by the dialog that allowed several files, so all paths of
  // such an answer have to be recorded as picked.
  EXPECT_TRUE(picked->picked("/tmp/b c.txt"));
  EXPECT_FALSE(picked->picked("/tmp/never-answered"));
  // An empty file means cancelled, the same as a missing one.
  test::write_file(answers, "");
  EXPECT_EQ(ok("dialog:open"), nullptr);
  // Save and message dialogs are not answered by it.
  EXPECT_EQ(ok("dialog:save"), nullptr);
  EXPECT_EQ(ok("dialog:message", R"({"message":"Delete?"})"), false);
}

TEST_F(ShellFacilitiesTest, NotificationsAreRecordedAndListed) {
  EXPECT_EQ(ok("notification:is_permission_granted"), true);
  EXPECT_EQ(ok("notification:request_permission"), "granted");
  ok("notification:notify", R"({"options":{"title":"Meeting","body":"Starts now"}})");
  ok("notification:batch", R"({"notifications":[{"id":40,"title":"A"},{"title":"B"}]})");
  // One from notify and two from the batch.
  ASSERT_EQ(facilities_->notifications().size(), 3u);
  EXPECT_EQ(facilities_->notifications()[0].title, "Meeting");
  EXPECT_EQ(facilities_->notifications()[0].body, "Starts now");
  const json active = ok("notification:get_active");
  ASSERT_EQ(active.size(), 3u);
  // The list keeps the order of recording, so the batch's first entry comes second, with the id it
  // was given.
  EXPECT_EQ(active[1]["id"], 40);
  ok("notification:remove_active", R"({"notifications":[{"id":40}]})");
  EXPECT_EQ(ok("notification:get_active").size(), 2u);
  EXPECT_EQ(ok("notification:get_pending"), json::array());
  // A batch with one bad entry records nothing.
  EXPECT_FALSE(facilities_->call("notification:batch", R"({"notifications":[{"title":"C"},3]})", "main"));
  // Still the two left after the removal: the valid entry C was not kept, so a batch must be
  // checked as a whole before anything is recorded.
  EXPECT_EQ(facilities_->notifications().size(), 2u);
  ok("notification:create_channel", R"({"id":"meetings","name":"Meetings"})");
  EXPECT_EQ(ok("notification:list_channels").size(), 1u);
  ok("notification:delete_channel", R"({"id":"meetings"})");
  EXPECT_EQ(ok("notification:list_channels").size(), 0u);
}

TEST_F(ShellFacilitiesTest, TrayIconsOverTheShellTray) {
  EXPECT_EQ(ok("tray:new", R"({"id":"extra","tooltip":"Quelby"})"), "extra");
  // Read through the application handle to show that the operation made a real shell tray icon and
  // not just an entry in the facilities.
  EXPECT_EQ(handle().tray("extra")->tooltip(), "Quelby");
  EXPECT_EQ(ok("tray:get_by_id", R"({"id":"extra"})"), "extra");
  ok("tray:set_tooltip", R"({"id":"extra","tooltip":"Recording"})");
  EXPECT_EQ(handle().tray("extra")->tooltip(), "Recording");
  ok("tray:set_visible", R"({"id":"extra","visible":false})");
  // An id in use is refused, so an existing icon is not replaced by accident.
  EXPECT_FALSE(facilities_->call("tray:new", R"({"id":"extra"})", "main").has_value());
  ok("tray:remove_by_id", R"({"id":"extra"})");
  EXPECT_EQ(ok("tray:get_by_id", R"({"id":"extra"})"), nullptr);
  EXPECT_EQ(err("tray:set_title", R"({"id":"extra","title":"x"})"), "tray icon not found: extra");
  // Removing frees the id: the name refused above can be created again.
  EXPECT_EQ(ok("tray:new", R"({"id":"extra"})"), "extra");
  EXPECT_EQ(ok("tray:get_by_id", R"({"id":"extra"})"), "extra");
}

TEST_F(ShellFacilitiesTest, PathOperations) {
  EXPECT_EQ(ok("path:join", R"({"paths":["a","b/../c","d.txt"]})"), "a/c/d.txt");
  // Dots and doubled slashes are resolved on the text alone. Going back from z leaves a trailing
  // slash, which is part of the answer.
  EXPECT_EQ(ok("path:normalize", R"({"path":"/x/./y//z/.."})"), "/x/y/");
  EXPECT_EQ(ok("path:dirname", R"({"path":"/x/y/z.md"})"), "/x/y");
  EXPECT_EQ(ok("path:extname", R"({"path":"/x/y/z.tar.gz"})"), "gz");
  EXPECT_EQ(ok("path:basename", R"({"path":"/x/y/z.md","ext":".md"})"), "z");
  EXPECT_EQ(ok("path:basename", R"({"path":"/x/y/z.md"})"), "z.md");
  EXPECT_EQ(ok("path:is_absolute", R"({"path":"/x"})"), true);
  EXPECT_EQ(ok("path:is_absolute", R"({"path":"x"})"), false);
  // Parts are joined from the left and an absolute part starts over: "rel" is dropped, "/abs/y/.."
  // remains and becomes "/abs/".
  EXPECT_EQ(ok("path:resolve", R"({"paths":["rel","/abs","y/.."]})"), "/abs/");
  // A path without an extension is an error, not an empty answer, and so is asking for the
  // directory of a bare file name.
  EXPECT_FALSE(facilities_->call("path:extname", R"({"path":"/x/README"})", "main").has_value());
  EXPECT_FALSE(facilities_->call("path:dirname", R"({"path":"file"})", "main").has_value());

  const std::string config = ok("path:resolve_directory", R"({"directory":"app_config"})");
  EXPECT_TRUE(config.ends_with("/com.quelby.app")) << config;
  const std::string note = ok("path:resolve_directory", R"({"directory":"app_config","path":"a/b.json"})");
  EXPECT_EQ(note, config + "/a/b.json");
  // The extra path must stay below the named directory, so climbing out with ".." and absolute
  // paths are refused. The last check does the same for an unknown directory name.
  EXPECT_FALSE(facilities_->call("path:resolve_directory", R"({"directory":"app_config","path":"../x"})", "main"));
  EXPECT_FALSE(facilities_->call("path:resolve_directory", R"({"directory":"app_config","path":"/etc"})", "main"));
  EXPECT_FALSE(facilities_->call("path:resolve_directory", R"({"directory":"nowhere"})", "main"));
}

TEST_F(ShellFacilitiesTest, ExitEndsTheLoopWithTheCode) {
  ok("process:exit", R"({"code":7})");
  // Waits for the loop to end, so the code and the restart flag are read once nothing is running
  // any more.
  auto r = app_->wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
  EXPECT_FALSE(facilities_->restart_requested());
}

// A restart also ends the loop with code 0, like a normal exit, so the flag is what tells the two
// apart.
TEST_F(ShellFacilitiesTest, RestartRecordsTheRequestAndEndsTheLoop) {
  ok("process:restart");
  EXPECT_EQ(app_->wait().value(), 0);
  EXPECT_TRUE(facilities_->restart_requested());
}

TEST_F(ShellFacilitiesTest, DevtoolsToggleIsRecordedPerWindow) {
  ok("webview:internal_toggle_devtools");
  EXPECT_TRUE(facilities_->devtools_open("main"));
  EXPECT_FALSE(facilities_->devtools_open("overlay"));
  // The same call switches back, and the state is kept by window label: the overlay was untouched
  // while main's was open.
  ok("webview:internal_toggle_devtools");
  EXPECT_FALSE(facilities_->devtools_open("main"));
}

// Four threads change the shortcuts, the listeners and one window's maximized state at once, which
// would expose state that is not guarded.
TEST_F(ShellFacilitiesTest, CallsFromManyThreadsAtOnce) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        // Names are unique across threads because i stays below 50: thread 3 uses F300 to F349. A
        // clash would be refused and fail the expectation below.
        const std::string sc = json({{"shortcut", "F" + std::to_string(t * 100 + i)}}).dump();
        EXPECT_TRUE(facilities_->call("global_shortcut:register", sc, "main").has_value());
        EXPECT_TRUE(facilities_->call("window:toggle_maximize", "{}", "main").has_value());
        EXPECT_TRUE(facilities_->call("event:listen", R"({"event":"e"})", "main").has_value());
      }
    });
  }
  // Destroying a jthread joins it, so all 4 * 50 = 200 registrations are done before they are
  // counted.
  threads.clear();
  EXPECT_EQ(facilities_->registered_shortcuts().size(), 200u);
}

}  // namespace
}  // namespace quelby::host
