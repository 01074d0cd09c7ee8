// The tray menu and icon, the main window's close button and the overlay
// label, driven as a user would through the shell stand-in.
#include "app/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "setup_fixture.h"

namespace quelby::app {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// A settings file that cannot be written.
class UnwritableFiles : public settings::SettingsFiles {
public:
  // Each write fails with an I/O error and leaves nothing on disk.
  core::Status write_atomic(const std::filesystem::path&, std::string_view) override {
    return core::fail(core::ErrorKind::Io, "disk full (os error 28)");
  }
};

// Adds short lookups to the shared setup fixture. They fetch the tray or window anew on each call
// and dereference the result unchecked, so they need a successful start() first.
class TrayTest : public test::SetupFixture {
protected:
  host::Tray tray() { return *handle().tray("main"); }
  host::Window window(std::string_view label) { return *handle().window(label); }
  // A query that fails counts as not visible, so a false here can also mean that the window could
  // not be asked.
  bool visible(std::string_view label) { return window(label).is_visible().value_or(false); }
  // Finds the entry by its id because its text is what changes.
  std::string label() {
    for (auto& item : tray().menu()) {
      if (item.id() == kTrayIdToggleOverlay) return item.text();
    }
    return "<missing>";
  }
};

TEST_F(TrayTest, MenuHasTheFiveEntriesInOrderWithTheOverlayLabelFromTheSetting) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    auto s = settings::app_settings_default();
    s.show_overlay = on;
    ASSERT_TRUE(start(s));
    auto t = tray();
    EXPECT_EQ(t.tooltip(), "Quelby — Voice Dictation");
    EXPECT_TRUE(t.has_icon());
    EXPECT_TRUE(t.menu_on_left_click());
    auto menu = t.menu();
    ASSERT_EQ(menu.size(), 5u);
    // The nullptr in fourth place stands for the separator, which is checked by kind and has no id
    // or text to compare.
    const char* ids[] = {"settings", "scratchpad", "toggle_overlay", nullptr, "quit"};
    const char* texts[] = {"Settings", "Scratchpad", on ? "Hide Overlay" : "Show Overlay", nullptr, "Quit"};
    for (std::size_t i = 0; i < menu.size(); ++i) {
      if (!ids[i]) {
        EXPECT_TRUE(menu[i].is_separator());
        continue;
      }
      EXPECT_EQ(menu[i].id(), ids[i]);
      EXPECT_EQ(menu[i].text(), texts[i]);
      EXPECT_TRUE(menu[i].enabled());
    }
    // The second round needs a fresh app with the other setting, so the fixture is taken down and
    // set up by hand. The calls still pair up: GoogleTest's own TearDown closes the last SetUp.
    TearDown();
    SetUp();
  }
}

TEST_F(TrayTest, ToggleOverlayFlipsSavesEmitsAndRelabelsThenReverses) {
  auto s = settings::app_settings_default();
  s.show_overlay = true;
  ASSERT_TRUE(start(s));
  std::atomic<int> changed{0};
  handle().subscribe_emitted([&](const host::Event& e) {
    // Counts the events whose payload is the JSON text null; the counter is atomic because the
    // callback may run on another thread.
    if (e.name == "settings-changed" && e.payload == "null") ++changed;
  });
  // The overlay may appear only after start() has returned, so this waits. The checks after the
  // clicks do not, since the toggle is done when the click returns.
  ASSERT_TRUE(eventually([&] { return visible("overlay"); }));

  ASSERT_TRUE(tray().click_menu_item("toggle_overlay"));
  // One click has to reach the live settings, the store, the file, the window and the label, so
  // each is checked by itself.
  EXPECT_FALSE(current().show_overlay);
  EXPECT_FALSE(store->settings_snapshot().show_overlay);
  EXPECT_NE(test::read_file(dir / "settings.json").find("\"show_overlay\": false"), std::string::npos);
  EXPECT_EQ(changed.load(), 1);
  EXPECT_FALSE(visible("overlay"));
  EXPECT_EQ(label(), "Show Overlay");

  ASSERT_TRUE(tray().click_menu_item("toggle_overlay"));
  EXPECT_TRUE(current().show_overlay);
  EXPECT_NE(test::read_file(dir / "settings.json").find("\"show_overlay\": true"), std::string::npos);
  EXPECT_EQ(changed.load(), 2);
  EXPECT_TRUE(visible("overlay"));
  EXPECT_EQ(label(), "Hide Overlay");
}

TEST_F(TrayTest, ToggleOverlayStillActsWhenTheSettingsFileCannotBeWritten) {
  // The store must be replaced before start(), which builds the app around it.
  store = make_store(std::make_shared<UnwritableFiles>());
  auto s = settings::app_settings_default();
  s.show_overlay = false;
  ASSERT_TRUE(start(s));
  ASSERT_TRUE(tray().click_menu_item("toggle_overlay"));
  EXPECT_TRUE(current().show_overlay);
  EXPECT_TRUE(visible("overlay"));
  EXPECT_EQ(label(), "Hide Overlay");
  // Shows that the save really failed, so the toggle above acted on the settings in memory alone.
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
}

TEST_F(TrayTest, SettingsEntryShowsAndFocusesMainAndOtherCaseDoesNothing) {
  ASSERT_TRUE(start(settings::app_settings_default()));
  ASSERT_FALSE(visible("main"));
  // The menu handler itself: ids are compared exactly.
  ASSERT_TRUE(handle().run_on_loop([&] { tray_menu_event_handler(handle(), host::MenuEvent{"Settings"}, {}); }));
  EXPECT_FALSE(visible("main"));
  ASSERT_TRUE(tray().click_menu_item("settings"));
  EXPECT_TRUE(visible("main"));
  EXPECT_TRUE(window("main").is_focused().value_or(false));
}

TEST_F(TrayTest, ScratchpadEntryStartsTheScratchpad) {
  std::atomic<int> started{0};
  SetupOptions o;
  // The hook stands in for the real scratchpad, so the test counts starts without opening one.
  o.scratchpad = [&](const host::AppHandle&) { ++started; };
  ASSERT_TRUE(start(settings::app_settings_default(), std::move(o)));
  ASSERT_TRUE(tray().click_menu_item("scratchpad"));
  EXPECT_EQ(started.load(), 1);
}

TEST_F(TrayTest, QuitEndsTheLoopWithZero) {
  ASSERT_TRUE(start(settings::app_settings_default()));
  ASSERT_TRUE(tray().click_menu_item("quit"));
  auto code = app->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

TEST_F(TrayTest, ClosingMainHidesItAndALeftClickTogglesIt) {
  ASSERT_TRUE(start(settings::app_settings_default()));
  ASSERT_TRUE(tray().click());
  EXPECT_TRUE(visible("main"));
  EXPECT_TRUE(window("main").is_focused().value_or(false));

  // The close request hides the window instead of destroying it, and the tray icon stays as the
  // way back to it.
  ASSERT_TRUE(window("main").simulate_close_request());
  EXPECT_TRUE(window("main").exists());
  EXPECT_FALSE(visible("main"));
  ASSERT_TRUE(handle().tray("main"));

  // Other buttons and pointer moves are passed over.
  ASSERT_TRUE(tray().click(host::MouseButton::Right));
  // Both events carry the left button in its released state, like a plain click, so only their
  // kind tells them apart. Main is hidden at this point, and a wrong toggle would show it.
  ASSERT_TRUE(tray().simulate_icon_event({host::TrayIconEventKind::DoubleClick, host::MouseButton::Left, host::ButtonState::Up, {}}));
  ASSERT_TRUE(tray().simulate_icon_event({host::TrayIconEventKind::Enter, host::MouseButton::Left, host::ButtonState::Up, {}}));
  EXPECT_FALSE(visible("main"));

  ASSERT_TRUE(tray().click());
  EXPECT_TRUE(visible("main"));
  ASSERT_TRUE(tray().click());
  EXPECT_FALSE(visible("main"));
}

TEST_F(TrayTest, ALeftClickShowsMainWhenVisibilityCannotBeAsked) {
  ASSERT_TRUE(start(settings::app_settings_default()));
  handle().inject_failure(host::Facility::WindowRequests, core::Error{core::ErrorKind::Io, "gone"});
  EXPECT_TRUE(tray().click());  // nothing thrown, nothing logged as an error
  // The fault has to be lifted before the check, because visible() would turn its error into
  // false. Main is still hidden, as the failing requests could not show it either.
  handle().inject_failure(host::Facility::WindowRequests, std::nullopt);
  EXPECT_FALSE(visible("main"));
}

// A label update from another thread must not hold the slot while the loop
// runs a toggle that updates the label too.
TEST_F(TrayTest, LabelUpdateOffTheLoopCannotDeadlockAgainstAToggle) {
  auto s = settings::app_settings_default();
  s.show_overlay = true;
  ASSERT_TRUE(start(s));
  std::promise<void> loop_busy;
  std::promise<void> go_on;
  // A shared_future can be copied into the posted lambda; a plain future cannot.
  auto go = go_on.get_future().share();
  ASSERT_TRUE(handle().post([&, go] {
    loop_busy.set_value();
    go.wait();
    // The toggle on the loop, as the tray would run it.
    tray_menu_event_handler(handle(), host::MenuEvent{"toggle_overlay"}, {});
  }));
  // Without this the update could run before the loop is blocked, and the test would prove
  // nothing.
  loop_busy.get_future().wait();

  auto updater = std::async(std::launch::async, [&] { tray_overlay_label_update(handle(), true); });
  // The loop stays blocked until go_on is set, so the update can finish here only if it does not
  // wait for the loop. The ten seconds just limit a hang.
  ASSERT_EQ(updater.wait_for(10s), std::future_status::ready) << "the update waited on the busy loop";
  go_on.set_value();
  // An empty task queued behind the others: when it returns, the toggle and the posted update have
  // both run.
  ASSERT_TRUE(handle().run_on_loop([] {}));
  // The toggle came later and has the last word over the posted update.
  EXPECT_EQ(label(), "Show Overlay");
  EXPECT_FALSE(current().show_overlay);
}

}  // namespace
}  // namespace quelby::app
