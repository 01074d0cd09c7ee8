/*
 * Checks that showing the dictation overlay makes its window visible while the focus stays on the
 * main window, and that an app without an overlay window gets a log message instead of a crash.
 * The first test starts a running app because it asks about live visibility and focus; the second
 * only builds one.
 */
#include "dictation/overlay.h"

#include <gtest/gtest.h>

#include "dictation/overlay_hide.h"
#include "host/shell.h"
#include "support/log_capture.h"
#include "support/running_app.h"

namespace quelby::dictation {
namespace {

host::WindowConfig window(const char* label, bool focusable) {
  host::WindowConfig c;
  c.label = label;
  c.visible = false;
  c.focusable = focusable;
  return c;
}

TEST(Overlay, ShowingItLeavesTheFocusWhereItWas) {
  host::ShellBuilder b;
  b.window(window("main", true)).window(window("overlay", false));
  auto app = test::RunningApp::start(b);
  ASSERT_TRUE(app.has_value()) << app.error().message;
  auto main = *app->handle().window("main");
  ASSERT_TRUE(main.show());
  ASSERT_TRUE(main.set_focus());
  show_overlay(app->handle(), false);
  auto overlay = *app->handle().window("overlay");
  EXPECT_EQ(overlay.is_visible(), true);
  ASSERT_TRUE(app->handle().focused_window().has_value());
  EXPECT_EQ(app->handle().focused_window()->label(), "main");
  hide_overlay(app->handle());
  EXPECT_EQ(overlay.is_visible(), false);
}

TEST(Overlay, ShowingItWithoutTheWindowIsLogged) {
  test::LogCapture logs;
  host::ShellBuilder b;
  b.window(window("main", true));
  auto app = b.build();
  ASSERT_TRUE(app.has_value());
  show_overlay(app->handle(), false);
  hide_overlay(app->handle());  // ignored
  // The count covers both calls, so one of them has to stay silent about the missing window.
  EXPECT_EQ(logs.count("overlay window not found"), 1u);
}

}  // namespace
}  // namespace quelby::dictation
