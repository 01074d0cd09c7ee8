// The overlay window: placement on the right monitor, shows and their
// follow-ups, moves, and the watchdog and keeper that repair the pill.
#include <gtest/gtest.h>

#include "dictation/overlay/overlay.h"
#include "dictation/overlay/overlay_placement.h"
#include "dictation/overlay/overlay_timer.h"
#include "dictation/overlay/overlay_fixture.h"
#include "support/log_capture.h"

namespace quelby::dictation {
namespace {

using overlay_fixture::OverlayFixture;
using namespace std::chrono_literals;
using host::Monitor;
using host::Position;
using host::win32::RECT;

// 1920 x 1080 at the origin, taskbar at the bottom; a 2560 x 1440 monitor at
// scale 1.5 to its right with the taskbar on top.
const Monitor kLeft{"left", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0};
const Monitor kRight{"right", {1920, 0}, {2560, 1440}, {1920, 60}, {2560, 1380}, 1.5};

TEST(OverlayPlacementRule, OffsetsFromTheWorkArea) {
  const struct {
    Monitor monitor;
    host::Size size;
    std::string_view start;
    Position expected;
  } cases[] = {
      {kLeft, {200, 48}, "right", {1696, 964}},
      {kLeft, {200, 48}, "left", {24, 964}},
      {kLeft, {200, 48}, "center", {860, 964}},
      {kLeft, {200, 48}, "Right", {860, 964}},  // only the exact words count
      {kLeft, {200, 48}, "", {860, 964}},
      // A pill larger than the work area sits at its corner.
      {kLeft, {2000, 1100}, "right", {0, 0}},
      {kLeft, {2000, 1100}, "center", {0, 0}},
      {kRight, {300, 72}, "right", {1920 + 2236, 60 + 1280}},
      {kRight, {300, 72}, "left", {1920 + 24, 60 + 1280}},
      {kRight, {300, 72}, "center", {1920 + 1130, 60 + 1280}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.monitor.name) + " " + std::string(c.start));
    EXPECT_EQ(overlay_default_position(c.monitor, c.size, c.start), c.expected);
  }
}

using OverlayPlacement = OverlayFixture;

TEST_F(OverlayPlacement, NearestMonitorByDistanceToItsBoundsFirstListedOnATie) {
  start_overlay();
  h().set_monitors({kLeft, kRight});
  const struct {
    int x, y;
    std::string_view name;
  } cases[] = {
      {100, 100, "left"},      {1919, 500, "left"},    {1921, 500, "right"},
      {5000, 200, "right"},    {-500, 3000, "left"},
      {1920, 500, "left"},  // on both edges: the first listed
  };
  for (const auto& c : cases) {
    auto m = monitor_nearest_point(h(), c.x, c.y);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name, c.name) << c.x << "," << c.y;
  }
  h().set_monitors({});
  EXPECT_FALSE(monitor_nearest_point(h(), 0, 0));
}

TEST_F(OverlayPlacement, ClampsIntoTheNearestMonitorsBounds) {
  start_overlay();
  h().set_monitors({kLeft, kRight});
  auto w = overlay();
  const struct {
    int x, y;
    Position expected;
  } cases[] = {
      {1800, 1070, {1720, 1032}},  // 200 x 48 kept inside 1920 x 1080
      {-50, -50, {0, 0}},
      {500, 300, {500, 300}},
  };
  for (const auto& c : cases) EXPECT_EQ(clamp_overlay_position(w, c.x, c.y), c.expected);
}

TEST_F(OverlayPlacement, GoesToTheForegroundApplicationsMonitor) {
  start_overlay();
  h().set_monitors({kLeft, kRight});
  foreground(RECT{2000, 100, 3000, 900});
  auto w = overlay();
  // Before the first show the window sits on the left monitor, at scale 1.
  EXPECT_EQ(place_overlay(h(), w, std::nullopt, "center"), (Position{1920 + 1180, 60 + 1304}));
}

TEST_F(OverlayPlacement, ASavedPositionCountsOnlyOnTheForegroundsMonitor) {
  start_overlay();
  h().set_monitors({kLeft, kRight});
  auto w = overlay();
  foreground(RECT{100, 100, 900, 700});
  // Same monitor: the saved spot, clamped into it.
  EXPECT_EQ(place_overlay(h(), w, Position{1900, 20}, "center"), (Position{1720, 20}));
  // Another monitor: the default spot on the foreground's.
  EXPECT_EQ(place_overlay(h(), w, Position{3000, 500}, "left"), (Position{24, 964}));
}

TEST_F(OverlayPlacement, WithoutAForegroundWindow) {
  start_overlay();
  h().set_monitors({kLeft, kRight}, 1);
  auto w = overlay();
  EXPECT_EQ(place_overlay(h(), w, Position{3000, 500}, "left"), (Position{3000, 500}));
  // No saved spot: the primary monitor.
  EXPECT_EQ(place_overlay(h(), w, std::nullopt, "left"), (Position{1920 + 24, 60 + 1380 - 72 - 28}));
  // No primary: the window's current monitor (where it was just put).
  h().set_monitors({kLeft, kRight}, std::nullopt);
  EXPECT_EQ(place_overlay(h(), w, std::nullopt, "right"), (Position{1920 + 2560 - 300 - 24, 60 + 1380 - 72 - 28}));
}

TEST_F(OverlayPlacement, AnEmptyForegroundRectangleIsNotUsed) {
  start_overlay();
  h().set_monitors({kLeft, kRight}, 0);
  foreground(RECT{3000, 500, 3000, 900});  // a minimised window reports such
  auto w = overlay();
  EXPECT_EQ(place_overlay(h(), w, std::nullopt, "left"), (Position{24, 964}));
}

TEST_F(OverlayPlacement, NoMonitorPlacesNothing) {
  start_overlay();
  h().set_monitors({}, std::nullopt);
  auto w = overlay();
  ASSERT_TRUE(w.set_position({7, 7}));
  EXPECT_FALSE(place_overlay(h(), w, std::nullopt, "center"));
  EXPECT_EQ(w.position().value(), (Position{7, 7}));
  // A saved spot needs no monitor; it is only not clamped.
  EXPECT_EQ(place_overlay(h(), w, Position{100, 100}, "center"), (Position{100, 100}));
  h().inject_failure(host::Facility::Monitors, core::Error{core::ErrorKind::Unavailable, "no display"});
  h().set_monitors({kLeft});
  EXPECT_FALSE(place_overlay(h(), w, std::nullopt, "center"));
}

using OverlayShow = OverlayFixture;

TEST_F(OverlayShow, OffItNeitherShowsNorCountsUnlessForced) {
  start_overlay(false);
  show_overlay(h(), false);
  EXPECT_FALSE(overlay_visible());
  EXPECT_EQ(dictation->overlay_show_generation.load(), 0u);
  show_overlay(h(), true);
  EXPECT_TRUE(overlay_visible());
  EXPECT_EQ(dictation->overlay_show_generation.load(), 1u);
  EXPECT_EQ(overlay().position().value(), (Position{860, 964}));
  EXPECT_EQ(dictation->overlay_position.get(), (std::pair{860, 964}));
}

TEST_F(OverlayShow, AppliesThePillAttributesWithoutTakingTheFocus) {
  auto config = OverlayFixture::overlay_config();
  config.focusable = true;
  config.decorations = true;
  start_overlay(true, true, config);
  ASSERT_TRUE(main_window().show());
  ASSERT_TRUE(main_window().set_focus());
  show_overlay(h(), false);
  auto w = overlay();
  const auto a = w.attributes();
  EXPECT_FALSE(a.focusable);
  EXPECT_FALSE(a.shadow);
  EXPECT_TRUE(a.skip_taskbar);
  EXPECT_TRUE(a.visible_on_all_workspaces);
  EXPECT_TRUE(w.is_always_on_top().value());
  EXPECT_TRUE(w.in_front());
  ASSERT_TRUE(h().focused_window());
  EXPECT_EQ(h().focused_window()->label(), "main");
}

TEST_F(OverlayShow, AVisiblePillIsNotMoved) {
  start_overlay();
  show_overlay(h(), false);
  ASSERT_TRUE(overlay().simulate_move({400, 300}));  // the user drags it
  const auto raises = overlay().topmost_raises();
  show_overlay(h(), false);
  EXPECT_EQ(overlay().position().value(), (Position{400, 300}));
  EXPECT_GT(overlay().topmost_raises(), raises);
  advance(80ms);
  EXPECT_EQ(overlay().position().value(), (Position{400, 300}));
  // Forced (the placement settings changed): placed again.
  show_overlay(h(), true);
  EXPECT_EQ(overlay().position().value(), (Position{860, 964}));
}

// The first placement reads the pill's size on the monitor it leaves; the
// 80 ms follow-up places it again with its size on the new monitor.
TEST_F(OverlayShow, TheFirstFollowUpPlacesAgainAtTheNewScale) {
  start_overlay();
  h().set_monitors({kLeft, kRight});
  foreground(RECT{2000, 100, 3000, 900});
  show_overlay(h(), false);
  EXPECT_EQ(overlay().position().value(), (Position{1920 + 1180, 60 + 1304}));
  advance(80ms);
  EXPECT_EQ(overlay().position().value(), (Position{1920 + 1130, 60 + 1280}));
  EXPECT_EQ(dictation->overlay_position.get(), (std::pair{1920 + 1130, 60 + 1280}));
  // The later rounds only repair attributes.
  ASSERT_TRUE(overlay().simulate_move({2500, 400}));
  advance(220ms);
  advance(480ms);
  EXPECT_EQ(overlay().position().value(), (Position{2500, 400}));
  EXPECT_EQ(dictation->overlay_timers->threads.running(), 0u);
}

TEST_F(OverlayShow, ALaterShowEndsTheEarlierFollowUp) {
  start_overlay();
  show_overlay(h(), false);  // follow-up 1: rounds at 80, 300, 780
  advance(80ms);
  advance(20ms);
  show_overlay(h(), false);  // t = 100; follow-up 2: rounds at 180, 400, 880
  advance(80ms);
  const auto raises = overlay().topmost_raises();
  overlay().simulate_pushed_behind();
  advance(120ms);  // t = 300: follow-up 1 wakes, sees the newer show and ends
  EXPECT_EQ(overlay().topmost_raises(), raises);
  EXPECT_FALSE(overlay().in_front());
  EXPECT_EQ(dictation->overlay_timers->threads.running(), 1u);
  advance(100ms);  // t = 400: follow-up 2's second round
  EXPECT_TRUE(overlay().in_front());
}

TEST_F(OverlayShow, WithoutTheWindowItWarnsAndStopsThere) {
  test::LogCapture logs;
  start_overlay(true, false);
  show_overlay(h(), false);
  EXPECT_EQ(logs.count("[Quelby] show_overlay: overlay webview not available yet; will retry on frontend-ready/fallback"),
            1u);
  EXPECT_EQ(dictation->overlay_timers->threads.running(), 0u);
}

using OverlayWindowEvents = OverlayFixture;

TEST_F(OverlayWindowEvents, MovesAreRememberedExceptFarOffOnes) {
  start_overlay();
  ASSERT_TRUE(overlay_window_setup(h()));
  show_overlay(h(), false);
  ASSERT_TRUE(overlay().simulate_move({300, 200}));
  EXPECT_EQ(dictation->overlay_position.get(), (std::pair{300, 200}));
  const struct {
    Position p;
  } ignored[] = {{{-32000, -32000}}, {{-10000, 5}}, {{5, -10000}}};
  for (const auto& c : ignored) {
    ASSERT_TRUE(overlay().simulate_move(c.p));
    EXPECT_EQ(dictation->overlay_position.get(), (std::pair{300, 200}));
  }
  ASSERT_TRUE(overlay().simulate_move({-9999, -9999}));
  EXPECT_EQ(dictation->overlay_position.get(), (std::pair{-9999, -9999}));
}

TEST_F(OverlayWindowEvents, ALostFocusRepairsTheAttributesFiftyMillisecondsLater) {
  auto config = OverlayFixture::overlay_config();
  config.focusable = true;
  config.visible = true;
  start_overlay(true, true, config);
  auto w = overlay();
  ASSERT_TRUE(overlay_window_setup(h()));
  // Something made it focusable and gave it the focus; then it lost it.
  ASSERT_TRUE(w.set_focusable(true));
  ASSERT_TRUE(w.set_focus());
  ASSERT_TRUE(w.simulate_focus_lost());
  ASSERT_TRUE(w.set_shadow(true));
  advance(49ms);
  EXPECT_TRUE(w.attributes().shadow);
  advance(1ms);
  EXPECT_FALSE(w.attributes().shadow);
}

using OverlayWatchdogs = OverlayFixture;

TEST_F(OverlayWatchdogs, TheWatchdogShowsAHiddenPillAgainWithOneLogLine) {
  test::LogCapture logs;
  start_overlay(true);
  show_overlay(h(), false);
  run_loop(overlay_liveness_watchdog);
  advance(2000ms);
  EXPECT_EQ(logs.count("overlay watchdog"), 0u);
  ASSERT_TRUE(overlay().set_position({5, 5}));
  overlay().simulate_hidden_by_system();
  const auto shows = dictation->overlay_show_generation.load();
  advance(2000ms);
  EXPECT_TRUE(overlay_visible());
  EXPECT_EQ(logs.count("[Quelby] overlay watchdog: pill hidden while show_overlay is on — re-showing"), 1u);
  // It neither places the window nor counts as a show.
  EXPECT_EQ(overlay().position().value(), (Position{5, 5}));
  EXPECT_EQ(dictation->overlay_show_generation.load(), shows);
  // Off: a hidden pill stays hidden.
  set_show_overlay(false);
  overlay().simulate_hidden_by_system();
  advance(2000ms);
  EXPECT_FALSE(overlay_visible());
}

TEST_F(OverlayWatchdogs, TheKeeperPutsAVisiblePillBackInFrontEveryThreeSeconds) {
  start_overlay(false);
  show_overlay(h(), true);
  for (auto d : {80ms, 220ms, 480ms}) advance(d);  // the show's follow-ups are done
  run_loop(overlay_timer_loop);
  overlay().simulate_pushed_behind();
  advance(2999ms);
  EXPECT_FALSE(overlay().in_front());
  advance(1ms);
  EXPECT_TRUE(overlay().in_front());
  // A hidden pill is left alone.
  ASSERT_TRUE(overlay().hide());
  overlay().simulate_pushed_behind();
  advance(3000ms);
  EXPECT_FALSE(overlay().in_front());
}

}  // namespace
}  // namespace quelby::dictation
