/*
 * Checks the simulated shell itself: its loop, windows, tray, managed state, events and front-end
 * calls. An application is built from a ShellBuilder and reached through copies of its AppHandle;
 * requests also work before the loop runs, while window and tray handlers are checked on the loop.
 * Where a loop is needed, RunningApp runs it on another thread, and an empty task passed to
 * run_on_loop serves as a barrier, because posted work runs in order. Vectors marked as touched
 * only on the loop have no mutex, so they may be read only after such a barrier or after the loop
 * has ended. Failures are injected per facility and stay until cleared.
 */
#include "host/shell.h"

#include "support/log_capture.h"
#include "support/running_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quelby::host {
namespace {

using namespace std::chrono_literals;

// Uses EXPECT because a fatal GoogleTest assertion can only return from a void function. The App
// is moved out, so the caller becomes its owner.
App build(ShellBuilder& b) {
  auto app = b.build();
  EXPECT_TRUE(app.has_value());
  return std::move(*app);
}

// Hidden and centred, with a minimum size, and without close_hides: a test that wants closing to
// hide the window has to set that itself.
WindowConfig main_window() {
  WindowConfig c;
  c.label = "main";
  c.title = "Quelby — Settings";
  c.size = {1180, 800};
  c.min_size = Size{480, 600};
  c.center = true;
  c.visible = false;
  return c;
}

// The window that must stay out of the way of the focus: it neither asks for it when shown nor
// accepts it later.
WindowConfig overlay_window() {
  WindowConfig c;
  c.label = "overlay";
  c.size = {64, 64};
  c.visible = false;
  c.focus = false;
  c.focusable = false;
  c.always_on_top = true;
  return c;
}

// ---- loop ----

TEST(ShellLoop, SetupRunsOnceOnTheLoopBeforePostedWork) {
  // Collects every step in the order it happened. The single comparison at the end then checks the
  // whole sequence, from set-up to the exit event.
  std::vector<std::string> seen;
  std::mutex mu;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  };
  std::thread::id loop_id;
  ShellBuilder b;
  b.setup([&](AppHandle& app) {
     loop_id = std::this_thread::get_id();
     EXPECT_TRUE(app.on_loop_thread());
     note("setup");
     return core::ok();
   })
      .on_run_event([&](AppHandle&, const RunEvent& ev) {
        // Turns each event into a short text. The exit code is part of it for the two exit events,
        // so the final comparison also shows which code they carried.
        note(ev.kind == RunEventKind::Ready           ? "ready"
             : ev.kind == RunEventKind::ExitRequested ? "exit-requested " + std::to_string(ev.exit_code)
                                                      : "exit " + std::to_string(ev.exit_code));
      });
  App app = build(b);
  AppHandle h = app.handle();
  // Posted before the loop runs: kept and run after the set-up step.
  ASSERT_TRUE(h.post([&] {
    EXPECT_EQ(std::this_thread::get_id(), loop_id);
    note("early");
  }));
  // A second thread is needed because run_on_loop waits for its work to finish, while this thread
  // is about to become the loop.
  std::jthread poster([h, &note] {
    ASSERT_TRUE(h.run_on_loop([&] { note("waited"); }).has_value());
    h.exit(7);
    h.exit(9);  // the first code wins
  });
  // Blocks here until the exit and runs set-up, events and tasks on this very thread.
  auto code = app.run();
  poster.join();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 7);
  // The task posted before the start still comes after "ready", and the exit is announced once,
  // with 7, although 9 was asked for as well.
  EXPECT_EQ(seen, (std::vector<std::string>{"setup", "ready", "early", "waited", "exit-requested 7", "exit 7"}));
  // The loop is over: nothing more is taken, and nobody waits forever.
  EXPECT_FALSE(h.post([] {}));
  EXPECT_FALSE(h.run_on_loop([] {}).has_value());
  // An application runs once; a second run is an error and does not start over.
  EXPECT_FALSE(app.run().has_value());
}

// The loop has not started when exit is called, so the order is certain: the first task is already
// queued, and the second comes after the exit.
TEST(ShellLoop, WorkPostedBeforeExitRunsWorkAfterIsRefused) {
  ShellBuilder b;
  App app = build(b);
  AppHandle h = app.handle();
  std::atomic<int> ran{0};
  ASSERT_TRUE(h.post([&] { ++ran; }));
  h.exit(3);
  // Adds 100 instead of 1, so if this task ran by mistake the total would be 101 and the cause
  // plain to see.
  EXPECT_FALSE(h.post([&] { ran += 100; }));
  EXPECT_EQ(app.run().value(), 3);
  EXPECT_EQ(ran.load(), 1);
}

TEST(ShellLoop, ConcurrentPostsAllRunInEachPostersOrder) {
  ShellBuilder b;
  App app = build(b);
  AppHandle h = app.handle();
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<int>> got(kThreads);  // touched only on the loop
  {
    // Takes over the application and runs its loop until the end of this block, so the vectors are
    // read below when no loop is left to write to them.
    test::RunningApp loop(std::move(app));
    std::vector<std::jthread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([h, t, &got] {
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(h.post([t, i, &got] { got[t].push_back(i); }));
      });
    }
    // Joins the posters. The barrier on the next line would be worthless if some of them were
    // still posting.
    posters.clear();
    ASSERT_TRUE(h.run_on_loop([] {}).has_value());  // a barrier behind every post
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), static_cast<std::size_t>(kEach));
    // Order is promised per poster and not between them, which is why each thread has a list of
    // its own.
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(got[t][i], i);
  }
}

TEST(ShellLoop, FailedSetupStopsTheLoopAndReleasesWaiters) {
  ShellBuilder b;
  b.setup([](AppHandle&) { return core::Status(core::fail(core::ErrorKind::Io, "tray icon could not be built")); });
  App app = build(b);
  AppHandle h = app.handle();
  std::atomic<bool> ran{false};
  std::promise<core::Status> waited;
  // The waiter starts before the loop does, so it may post at any moment around the failure. The
  // promise carries its result back to this thread.
  std::jthread waiter([h, &ran, &waited] { waited.set_value(h.run_on_loop([&] { ran = true; })); });
  auto code = app.run();
  ASSERT_FALSE(code.has_value());
  // The error from the set-up step comes out of run unchanged, so the cause is not lost.
  EXPECT_EQ(code.error().message, "tray icon could not be built");
  // Whether the waiter posted before or after the loop ended, it is released
  // with an error and its work never ran.
  EXPECT_FALSE(waited.get_future().get().has_value());
  EXPECT_FALSE(ran.load());
}

// ---- windows ----

TEST(ShellWindows, BuiltWindowsAreFoundByLabelHiddenAndPlaced) {
  ShellBuilder b;
  b.window(main_window()).window(overlay_window());
  App app = build(b);
  AppHandle h = app.handle();
  auto main = h.window("main");
  ASSERT_TRUE(main.has_value());
  EXPECT_FALSE(main->is_visible().value());
  EXPECT_EQ(main->title().value(), "Quelby — Settings");
  EXPECT_EQ(main->position().value(), (Position{(1920 - 1180) / 2, (1080 - 800) / 2}));
  EXPECT_TRUE(h.window("overlay")->is_always_on_top().value());
  EXPECT_FALSE(h.window("scratchpad").has_value());
  // Labels are compared with their case, so "Main" is another, unknown window.
  EXPECT_FALSE(h.window("Main").has_value());
  ASSERT_EQ(h.windows().size(), 2u);
  // Windows are listed in the order in which they were given to the builder.
  EXPECT_EQ(h.windows()[0].label(), "main");

  // The minimum size holds for requests too.
  ASSERT_TRUE(main->set_size({100, 100}).has_value());
  EXPECT_EQ(main->size().value(), (Size{480, 600}));
}

TEST(ShellWindows, BadWindowConfigurationsAreRefused) {
  {
    ShellBuilder b;
    // Two windows with one label make the whole build fail, since a lookup by label could not tell
    // them apart.
    b.window(main_window()).window(main_window());
    EXPECT_FALSE(b.build().has_value());
  }
  {
    ShellBuilder b;
    App app = build(b);
    EXPECT_FALSE(app.handle().create_window(WindowConfig{}).has_value());
    ASSERT_TRUE(app.handle().create_window(overlay_window()).has_value());
    // The same label was accepted one line earlier, so it is the duplicate that is refused, also
    // after the application was built.
    EXPECT_FALSE(app.handle().create_window(overlay_window()).has_value());
  }
}

TEST(ShellWindows, FocusFollowsShowHideAndNeverGoesToTheOverlay) {
  ShellBuilder b;
  b.window(main_window()).window(overlay_window());
  App app = build(b);
  AppHandle h = app.handle();
  std::vector<std::string> focus_events;  // touched only on the loop
  for (auto label : {"main", "overlay"}) {
    // Handlers are attached before the loop starts, so no event can slip by unseen.
    h.window(label)->on_window_event([&](WindowEvent& ev) {
      if (ev.kind == WindowEventKind::Focused) {
        focus_events.push_back(ev.window.label() + (ev.focused ? "+" : "-"));
      }
    });
  }
  test::RunningApp loop(std::move(app));
  auto main = *h.window("main");
  auto overlay = *h.window("overlay");

  ASSERT_TRUE(main.set_focus().has_value());
  EXPECT_FALSE(main.is_focused().value());  // hidden: it cannot take the focus
  // Showing is enough to take the focus. It comes from the show itself, not from the earlier
  // request, which had no effect.
  ASSERT_TRUE(main.show().has_value());
  EXPECT_TRUE(main.is_focused().value());
  ASSERT_TRUE(overlay.show().has_value());
  ASSERT_TRUE(overlay.set_focus().has_value());
  EXPECT_TRUE(overlay.is_visible().value());
  EXPECT_FALSE(overlay.is_focused().value());
  EXPECT_EQ(h.focused_window()->label(), "main");

  // Minimizing takes the focus away, although the window still counts as open and can be brought
  // back.
  ASSERT_TRUE(main.minimize().has_value());
  EXPECT_FALSE(main.is_focused().value());
  ASSERT_TRUE(main.unminimize().has_value());
  ASSERT_TRUE(main.set_focus().has_value());
  // Stands for the user turning to another program: the focus then belongs to none of the
  // application's windows.
  ASSERT_TRUE(main.simulate_focus_lost().has_value());
  EXPECT_FALSE(h.focused_window().has_value());
  // Makes sure that the handlers for all focus changes have run before their list is read.
  ASSERT_TRUE(h.run_on_loop([] {}).has_value());
  // Show, minimize, the return from it and the loss to another program give one entry each. The
  // overlay has no entry at all, and the early request on the hidden window left none.
  EXPECT_EQ(focus_events, (std::vector<std::string>{"main+", "main-", "main+", "main-"}));
}

// Two windows get the same close request and differ only in close_hides: the first is hidden and
// stays usable, the second is destroyed.
TEST(ShellWindows, CloseRequestsHideOrDestroyAsConfigured) {
  ShellBuilder b;
  WindowConfig hides = main_window();
  hides.close_hides = true;
  hides.visible = true;
  WindowConfig plain = overlay_window();
  plain.visible = true;
  b.window(hides).window(plain);
  App app = build(b);
  AppHandle h = app.handle();
  std::vector<std::string> events;  // touched only on the loop
  for (auto label : {"main", "overlay"}) {
    h.window(label)->on_window_event([&](WindowEvent& ev) {
      if (ev.kind == WindowEventKind::CloseRequested) events.push_back(ev.window.label() + " close");
      if (ev.kind == WindowEventKind::Destroyed) events.push_back(ev.window.label() + " destroyed");
    });
  }
  test::RunningApp loop(std::move(app));

  auto main = *h.window("main");
  // Checked without a barrier: the simulated request has been carried out by the time it returns.
  ASSERT_TRUE(main.simulate_close_request().has_value());
  EXPECT_FALSE(main.is_visible().value());
  EXPECT_TRUE(h.window("main").has_value());
  ASSERT_TRUE(main.show().has_value());  // still usable

  auto overlay = *h.window("overlay");
  ASSERT_TRUE(overlay.simulate_close_request().has_value());
  // The destroyed event is delivered on the loop, so this waits until the handler has noted it.
  ASSERT_TRUE(h.run_on_loop([] {}).has_value());
  EXPECT_FALSE(h.window("overlay").has_value());
  // The handle outlives its window. It reports that the window is gone, and requests and reads
  // through it become errors.
  EXPECT_FALSE(overlay.exists());
  EXPECT_FALSE(overlay.show().has_value());
  EXPECT_FALSE(overlay.is_visible().has_value());
  // Both windows announce the close, but the hidden one has no destroyed event, so cleanup tied to
  // that event does not run for it.
  EXPECT_EQ(events, (std::vector<std::string>{"main close", "overlay close", "overlay destroyed"}));
}

// This window has no close_hides, so without the veto the close would destroy it.
TEST(ShellWindows, AHandlerCanVetoTheCloseAndHideInstead) {
  ShellBuilder b;
  WindowConfig c = main_window();
  c.visible = true;
  b.window(c);
  App app = build(b);
  AppHandle h = app.handle();
  auto main = *h.window("main");
  std::thread::id handler_thread;
  main.on_window_event([&](WindowEvent& ev) {
    if (ev.kind != WindowEventKind::CloseRequested) return;
    handler_thread = std::this_thread::get_id();
    // The veto has to be given inside the handler, while the shell has not yet decided what to do
    // with the window.
    ev.prevent_close();
    // Called from within a handler, so a window request must not wait for the loop it is already
    // running on.
    ASSERT_TRUE(ev.window.hide().has_value());
  });
  std::thread::id loop_thread;
  {
    test::RunningApp loop(std::move(app));
    // The only way to learn the loop's thread from outside is to ask from a task that runs on it.
    ASSERT_TRUE(h.run_on_loop([&] { loop_thread = std::this_thread::get_id(); }).has_value());
    // The close button (close()) and the simulated one take the same path.
    ASSERT_TRUE(main.close().has_value());
    // close() merely posts the request, so its effect must be waited for, unlike that of the
    // simulated request further down.
    ASSERT_TRUE(h.run_on_loop([] {}).has_value());
    EXPECT_FALSE(main.is_visible().value());
    ASSERT_TRUE(main.show().has_value());
    ASSERT_TRUE(main.simulate_close_request().has_value());
    EXPECT_FALSE(main.is_visible().value());
  }
  // Compared after the block, when the loop has ended and the handler can no longer write to its
  // variable.
  EXPECT_EQ(handler_thread, loop_thread);
}

TEST(ShellWindows, MovesReachHandlersAndInjectedFailuresFailEveryRequest) {
  ShellBuilder b;
  b.window(main_window());
  App app = build(b);
  AppHandle h = app.handle();
  auto main = *h.window("main");
  std::vector<Position> moves;  // touched only on the loop
  main.on_window_event([&](WindowEvent& ev) {
    if (ev.kind == WindowEventKind::Moved) moves.push_back(ev.position);
  });
  test::RunningApp loop(std::move(app));
  // A move by the user and one by the program raise the same event, so a handler sees both in one
  // list.
  ASSERT_TRUE(main.simulate_move({10, 20}).has_value());
  ASSERT_TRUE(main.set_position({30, 40}).has_value());
  ASSERT_TRUE(main.set_position({30, 40}).has_value());  // no change, no event
  ASSERT_TRUE(h.run_on_loop([] {}).has_value());
  EXPECT_EQ(moves, (std::vector<Position>{{10, 20}, {30, 40}}));

  h.inject_failure(Facility::WindowRequests, core::Error(core::ErrorKind::Io, "window gone away"));
  EXPECT_FALSE(main.show().has_value());
  // While the failure is set, reads fail as well as changes, so callers must be ready for an error
  // from either.
  EXPECT_FALSE(main.is_visible().has_value());
  EXPECT_FALSE(main.center().has_value());
  // Passing nothing clears the failure. The window was not harmed by it and works again at once.
  h.inject_failure(Facility::WindowRequests, std::nullopt);
  EXPECT_TRUE(main.show().has_value());
}

// ---- tray ----

TEST(ShellTray, MenuClicksReachTheHandlerOnTheLoop) {
  ShellBuilder b;
  App app = build(b);
  AppHandle h = app.handle();
  std::vector<std::string> ids;  // touched only on the loop
  std::vector<MouseButton> clicks;
  std::atomic<bool> on_loop{true};
  TrayConfig tc;
  tc.tooltip = "Quelby — Voice Dictation";
  // Two by two pixels at four bytes each make the 16 bytes.
  tc.icon = Image{2, 2, std::vector<std::uint8_t>(16, 255)};
  // The third argument switches the second entry off. A menu may thus hold entries that are
  // visible but cannot be clicked.
  tc.menu = {h.create_menu_item("settings", "Settings").value(), h.create_menu_item("later", "Later", false).value(),
             h.create_separator().value(), h.create_menu_item("quit", "Quit").value()};
  // Runs on the loop, so it needs no lock for ids, and it may end the application from inside its
  // own call.
  tc.on_menu_event = [&](AppHandle& app, const MenuEvent& ev) {
    if (!app.on_loop_thread()) on_loop = false;
    ids.push_back(ev.id);
    if (ev.id == "quit") app.exit(0);
  };
  tc.on_tray_icon_event = [&](Tray&, const TrayIconEvent& ev) {
    if (ev.kind == TrayIconEventKind::Click) clicks.push_back(ev.button);
  };
  auto tray = h.create_tray(std::move(tc));
  ASSERT_TRUE(tray.has_value());
  EXPECT_TRUE(tray->has_icon());
  // No id was set in the configuration, so the tray icon is found under the default, "main".
  EXPECT_EQ(h.tray("main")->tooltip(), "Quelby — Voice Dictation");

  test::RunningApp loop(std::move(app));
  ASSERT_TRUE(tray->click_menu_item("settings").has_value());
  EXPECT_FALSE(tray->click_menu_item("later").has_value());     // disabled
  EXPECT_FALSE(tray->click_menu_item("").has_value());          // the separator
  // Entries are found by id and not by their text: "Settings" is what the user reads, "settings"
  // is the id.
  EXPECT_FALSE(tray->click_menu_item("Settings").has_value());  // no such entry
  ASSERT_TRUE(tray->click(MouseButton::Left).has_value());
  ASSERT_TRUE(tray->click(MouseButton::Right).has_value());
  ASSERT_TRUE(tray->click_menu_item("quit").has_value());
  // The quit entry ends the loop. Waiting for that makes the lists below complete and free to
  // read.
  EXPECT_EQ(loop.wait().value(), 0);
  EXPECT_EQ(ids, (std::vector<std::string>{"settings", "quit"}));
  EXPECT_EQ(clicks, (std::vector<MouseButton>{MouseButton::Left, MouseButton::Right}));
  EXPECT_TRUE(on_loop.load());
}

TEST(ShellTray, EntriesChangeTextAndBuildFailuresAreErrors) {
  ShellBuilder b;
  App app = build(b);
  AppHandle h = app.handle();
  auto toggle = h.create_menu_item("toggle_overlay", "Show Overlay").value();
  TrayConfig tc;
  tc.menu = {toggle};
  auto tray = h.create_tray(std::move(tc)).value();
  ASSERT_TRUE(toggle.set_text("Hide Overlay").has_value());
  // The entry was copied into the configuration before the change, so the copies must share one
  // underlying entry for the new text to show up.
  EXPECT_EQ(tray.menu()[0].text(), "Hide Overlay");  // the tray holds the same entry

  EXPECT_FALSE(h.create_menu_item("", "No id").has_value());
  TrayConfig bad_icon;
  bad_icon.id = "second";
  // Four by four pixels need 4 * 4 * 4 = 64 bytes and only 10 are given, so the icon is refused
  // when the tray is built.
  bad_icon.icon = Image{4, 4, std::vector<std::uint8_t>(10)};
  EXPECT_FALSE(h.create_tray(std::move(bad_icon)).has_value());
  EXPECT_FALSE(h.create_tray(TrayConfig{}).has_value());  // "main" exists

  h.inject_failure(Facility::Menu, core::Error(core::ErrorKind::Io, "menu failed"));
  EXPECT_FALSE(h.create_menu_item("x", "X").has_value());
  EXPECT_FALSE(toggle.set_text("Show Overlay").has_value());
  // A failed change must leave the entry as it was, so the text and what callers believe about it
  // stay in step.
  EXPECT_EQ(toggle.text(), "Hide Overlay");
  // Needs its own injection, because each facility fails by itself. The new id rules out a refusal
  // for being a duplicate.
  h.inject_failure(Facility::Tray, core::Error(core::ErrorKind::Io, "tray failed"));
  TrayConfig third;
  third.id = "third";
  EXPECT_FALSE(h.create_tray(std::move(third)).has_value());
}

// ---- managed state ----

struct Counter {
  int value = 0;
};
// A second type, so that a lookup can be made for a type that has no value yet.
struct Other {
  std::string name;
};

// State is looked up by type alone. A second value of the same type is refused with false and the
// first one stays, so code that already holds it keeps seeing the same object.
TEST(ShellState, OneValuePerTypeFirstOneKept) {
  ShellBuilder b;
  b.manage(std::make_shared<Counter>(Counter{1}));
  App app = build(b);
  AppHandle h = app.handle();
  ASSERT_NE(h.state<Counter>(), nullptr);
  EXPECT_EQ(h.state<Counter>()->value, 1);
  EXPECT_EQ(h.state<Other>(), nullptr);
  EXPECT_FALSE(h.manage(std::make_shared<Counter>(Counter{2})));
  EXPECT_EQ(h.state<Counter>()->value, 1);
  EXPECT_TRUE(h.manage(std::make_shared<Other>(Other{"x"})));
  EXPECT_EQ(h.state<Other>()->name, "x");
  // Handles are copies of one application.
  AppHandle copy = h;
  h.state<Counter>()->value = 5;
  EXPECT_EQ(copy.state<Counter>()->value, 5);
}

// The shell holds the handlers and each handler holds the shell through its handle, which is a
// circle that reference counts alone would not free. Destroying the App has to break it.
TEST(ShellState, HandlersHoldingHandlesDoNotOutliveTheApp) {
  std::weak_ptr<Counter> watched;
  {
    ShellBuilder b;
    auto counter = std::make_shared<Counter>();
    // Expires only when the shell has let go of its state, which makes it a sign that the shell
    // itself was released.
    watched = counter;
    b.manage(counter);
    App app = build(b);
    AppHandle h = app.handle();
    // Each of these keeps a handle, which keeps the shell.
    h.listen("frontend-ready", [h](const Event&) { (void)h.state<Counter>(); });
    h.subscribe_emitted([h](const Event&) {});
    auto w = h.create_window(main_window()).value();
    w.on_window_event([h](WindowEvent&) {});
    // The loop never runs here, so this covers work that is still waiting in the queue when the
    // application goes.
    h.post([h] {});
  }
  EXPECT_TRUE(watched.expired());
}

// ---- events ----

TEST(ShellEvents, EmitsReachSubscribersAndNativeListenersByName) {
  ShellBuilder b;
  App app = build(b);
  AppHandle h = app.handle();
  std::vector<Event> subscribed, listened, other;
  auto sub = h.subscribe_emitted([&](const Event& e) { subscribed.push_back(e); });
  auto lis = h.listen("deep-link://new-url", [&](const Event& e) { listened.push_back(e); });
  h.listen("settings-changed", [&](const Event& e) { other.push_back(e); });

  // The loop is not running. The event reaches the subscriber and the listener before emit
  // returns, so the lists can be checked right away.
  ASSERT_TRUE(h.emit("deep-link://new-url", R"(["quelby://note/abc"])").has_value());
  ASSERT_EQ(subscribed.size(), 1u);
  EXPECT_EQ(subscribed[0].name, "deep-link://new-url");
  EXPECT_EQ(subscribed[0].payload, R"(["quelby://note/abc"])");
  ASSERT_EQ(listened.size(), 1u);
  // Listeners are chosen by name, while a subscriber receives events of any name.
  EXPECT_TRUE(other.empty());

  // Not JSON: refused, nobody sees it.
  EXPECT_FALSE(h.emit("settings-changed", "{oops").has_value());
  // Empty text is not valid JSON either; an event without content has to send null.
  EXPECT_FALSE(h.emit("settings-changed", "").has_value());
  EXPECT_EQ(subscribed.size(), 1u);
  EXPECT_TRUE(other.empty());

  h.inject_failure(Facility::Emit, core::Error(core::ErrorKind::Unavailable, "no web view"));
  EXPECT_FALSE(h.emit("settings-changed", "null").has_value());
  h.inject_failure(Facility::Emit, std::nullopt);

  h.unsubscribe_emitted(sub);
  h.unlisten(lis);
  // Emitting still succeeds when nobody is left to receive the event, and both counts stay at one.
  ASSERT_TRUE(h.emit("deep-link://new-url", "[]").has_value());
  EXPECT_EQ(subscribed.size(), 1u);
  EXPECT_EQ(listened.size(), 1u);
}

TEST(ShellEvents, FrontEndEventsReachListenersWithTheirWindow) {
  ShellBuilder b;
  App app = build(b);
  AppHandle h = app.handle();
  std::vector<Event> listened;
  int subscribed = 0;
  h.subscribe_emitted([&](const Event&) { ++subscribed; });
  h.listen("frontend-ready", [&](const Event& e) { listened.push_back(e); });
  // A listener may stop listening from inside its own call.
  AppHandle::ListenerId once = 0;
  int once_calls = 0;
  // The id is known only after listen returns, so the handler captures the variable by reference
  // and reads it when called. Removing an entry during delivery must not upset the walk over the
  // others.
  once = h.listen("frontend-ready", [&](const Event&) {
    ++once_calls;
    h.unlisten(once);
  });
  ASSERT_TRUE(h.deliver_frontend_event("frontend-ready", "null", "overlay").has_value());
  ASSERT_TRUE(h.deliver_frontend_event("frontend-ready", R"({"reload":true})", "main").has_value());
  EXPECT_FALSE(h.deliver_frontend_event("frontend-ready", "nope", "main").has_value());
  ASSERT_EQ(listened.size(), 2u);
  // The window label travels with the event, so one listener can tell the overlay's message from
  // that of the main window.
  EXPECT_EQ(listened[0].window_label, "overlay");
  EXPECT_EQ(listened[1].payload, R"({"reload":true})");
  // Two valid events were delivered, but the listener had removed itself during the first.
  EXPECT_EQ(once_calls, 1);
  EXPECT_EQ(subscribed, 0);  // the front end's own events are not echoed back
}

TEST(ShellInvoke, TheHandlerAnswersOrTheShellRejects) {
  {
    ShellBuilder b;
    App app = build(b);
    EXPECT_EQ(app.handle().invoke("get_settings", "{}", "main").error().message, "command get_settings not found");
  }
  ShellBuilder b;
  // The handler returns true when it takes a command on, answered or not yet, and false when it
  // does not know it. In the second case the shell rejects the call as not found.
  b.invoke_handler([](Invocation& inv) {
    if (inv.command == "echo") {
      inv.responder.resolve(inv.payload.data);
      return true;
    }
    if (inv.command == "whoami") {
      inv.responder.resolve("\"" + inv.window_label + "\"");
      return true;
    }
    if (inv.command == "bytes") {
      // Answers with the raw flag followed by the size, which puts both into one string to
      // compare.
      inv.responder.resolve(std::to_string(inv.payload.raw) + std::to_string(inv.payload.data.size()));
      return true;
    }
    if (inv.command == "dropped") {
      // The moved invocation is destroyed at the end of this block with its responder unanswered,
      // and that turns into a rejection. The caller would otherwise wait forever.
      Invocation gone = std::move(inv);  // taken over, then never answered
      return true;
    }
    if (inv.command == "throws") throw std::runtime_error("boom");
    return false;
  });
  App app = build(b);
  AppHandle h = app.handle();
  EXPECT_EQ(h.invoke("echo", R"({"a":1})", "main").value(), R"({"a":1})");
  EXPECT_EQ(h.invoke("whoami", "{}", "overlay").value(), "\"overlay\"");
  EXPECT_EQ(h.invoke("nope", "{}", "main").error().message, "command nope not found");
  EXPECT_EQ(h.invoke("dropped", "{}", "main").error().message, "command dropped ended without an answer");
  // An exception is caught by the shell and becomes the error of that one call, with its text
  // included.
  EXPECT_EQ(h.invoke("throws", "{}", "main").error().message, "command throws failed: boom");

  std::promise<core::Result<std::string>> got;
  // The length is given because the data begins with a zero byte, at which a plain literal would
  // end. All three bytes arrive, so the answer is "1" for raw and "3" for the size.
  h.invoke_async("bytes", InvokePayload{true, std::string("\0\1\2", 3)}, "main",
                 [&](core::Result<std::string> r) { got.set_value(std::move(r)); });
  EXPECT_EQ(got.get_future().get().value(), "13");
}

// Resolve and reject race from four threads. The first to arrive wins, whichever it is, so the
// test counts replies and does not look at their content.
TEST(ShellInvoke, AResponderAnswersOnceFromAnyThread) {
  test::LogCapture log;
  std::atomic<int> replies{0};
  std::vector<core::Result<std::string>> seen;
  std::mutex m;
  {
    InvokeResponder r("cmd", [&](core::Result<std::string> reply) {
      ++replies;
      std::lock_guard lock(m);
      seen.push_back(std::move(reply));
    });
    // The answer moves along with the responder. The emptied original must stay silent when it is
    // destroyed, or there would be a second reply.
    InvokeResponder moved = std::move(r);
    std::vector<std::thread> racers;
    for (int i = 0; i < 4; ++i) {
      racers.emplace_back([&moved, i] {
        if (i % 2) {
          moved.resolve("true");
        } else {
          moved.reject("no");
        }
      });
    }
    for (auto& t : racers) t.join();
    EXPECT_TRUE(moved.answered());
  }  // destroyed answered: nothing more
  // Counted after both responders are gone, so an extra reply from either destructor would be
  // included.
  EXPECT_EQ(replies.load(), 1);
  EXPECT_EQ(log.count("command cmd answered twice"), 3u);  // a programming error, never a second reply

  // Destroyed unanswered: one rejection naming the command.
  std::optional<core::Result<std::string>> last;
  { InvokeResponder r("get_card", [&](core::Result<std::string> reply) { last = std::move(reply); }); }
  ASSERT_TRUE(last.has_value());
  // Destroying counts as an answer of its own kind, so a caller gets exactly one reply even when a
  // command is forgotten.
  EXPECT_EQ(last->error().message, "command get_card ended without an answer");
}

}  // namespace
}  // namespace quelby::host
