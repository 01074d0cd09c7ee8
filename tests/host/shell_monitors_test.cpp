// The simulated desktop's monitors and the window attributes the overlay uses.
#include <gtest/gtest.h>

#include "host/shell.h"
#include "support/running_app.h"

namespace quelby::host {
namespace {

// Stands right of the default monitor and 200 higher, so it also covers negative y values. The
// scale of 1.5 makes logical and physical sizes differ.
const Monitor kWide{"wide", {1920, -200}, {2560, 1440}, {1920, -200}, {2560, 1400}, 1.5};

WindowConfig monitors_test_pill() {
  WindowConfig c;
  c.label = "pill";
  c.size = {200, 48};
  c.visible = false;
  return c;
}

// The loop is not started here: monitor reads are answered by an application that is merely built.
// The work area is 40 lower than the 1080 of the monitor, which is the taskbar.
TEST(ShellMonitors, OneMonitorWithATaskbarUntilATestSetsOthers) {
  ShellBuilder b;
  b.window(monitors_test_pill());
  auto app = b.build();
  ASSERT_TRUE(app);
  auto h = app->handle();
  const auto first = h.available_monitors();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front().size, kMonitorSize);
  EXPECT_EQ(first->front().work_size, (Size{1920, 1040}));
  EXPECT_EQ(h.primary_monitor().value(), first->front());

  h.set_monitors({default_monitor(), kWide}, std::nullopt);
  // The read succeeds and holds an empty optional. No primary monitor is thus a valid answer,
  // unlike the failures injected below, where the read itself fails.
  EXPECT_FALSE(h.primary_monitor().value().has_value());
  h.inject_failure(Facility::Monitors, core::Error{core::ErrorKind::Unavailable, "no display"});
  EXPECT_FALSE(h.available_monitors());
  EXPECT_FALSE(h.primary_monitor());
  EXPECT_FALSE(h.window("pill")->current_monitor());
}

// The outer size is physical: the logical size at the scale of the monitor
// nearest to the window's position.
TEST(ShellMonitors, TheOuterSizeFollowsTheCurrentMonitorsScale) {
  ShellBuilder b;
  b.window(monitors_test_pill());
  auto app = b.build();
  ASSERT_TRUE(app);
  auto h = app->handle();
  h.set_monitors({default_monitor(), kWide});
  auto w = *h.window("pill");
  // On the wide monitor 200 by 48 becomes 300 by 72, as both sides are multiplied by 1.5.
  const struct {
    Position at;
    std::string name;
    Size outer;
  } cases[] = {
      {{100, 100}, "\\\\.\\DISPLAY1", {200, 48}},
      {{2000, 100}, "wide", {300, 72}},
      {{9000, -5000}, "wide", {300, 72}},  // off every monitor: the nearest
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(w.set_position(c.at));
    EXPECT_EQ(w.current_monitor().value()->name, c.name);
    EXPECT_EQ(w.outer_size().value(), c.outer);
    // The logical size must stay the same on each monitor, or moving a window back and forth would
    // change it for good.
    EXPECT_EQ(w.size().value(), (Size{200, 48}));
  }
}

TEST(ShellWindowAttributes, ANonFocusableWindowGivesUpTheFocusAndTopMostComesAndGoes) {
  ShellBuilder b;
  auto c = monitors_test_pill();
  c.visible = true;
  b.window(c);
  auto app = test::RunningApp::start(b);
  ASSERT_TRUE(app);
  auto w = *app->handle().window("pill");
  ASSERT_TRUE(w.set_focus());
  ASSERT_TRUE(app->handle().focused_window());
  ASSERT_TRUE(w.set_focusable(false));
  EXPECT_FALSE(app->handle().focused_window());
  // The request still succeeds but moves no focus, so callers must not take success as proof of
  // focus.
  ASSERT_TRUE(w.set_focus());
  EXPECT_FALSE(app->handle().focused_window());

  EXPECT_FALSE(w.in_front());
  // Brings the window to the front while the focus stays away, and each such call is counted for
  // the check below.
  ASSERT_TRUE(w.raise_topmost_without_activation());
  EXPECT_TRUE(w.in_front());
  EXPECT_FALSE(app->handle().focused_window());
  w.simulate_pushed_behind();
  EXPECT_FALSE(w.in_front());
  EXPECT_EQ(w.topmost_raises(), 1u);
  EXPECT_NE(w.native_handle().value(), 0u);
  w.simulate_hidden_by_system();
  EXPECT_FALSE(w.is_visible().value());
}

}  // namespace
}  // namespace quelby::host
