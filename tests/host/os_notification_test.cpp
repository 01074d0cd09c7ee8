#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/shell.h"

namespace quelby::host {
namespace {

App build_toast_app() {
  ShellBuilder b;
  auto app = b.build();
  EXPECT_TRUE(app.has_value());
  return std::move(*app);
}

TEST(OsNotifications, ShownInOrderAndActivatedWithTheirArguments) {
  App app = build_toast_app();
  AppHandle h = app.handle();
  std::vector<std::string> activations;
  auto first = h.show_os_notification({"Sync error", "Notes sync failed.", nullptr});
  ASSERT_TRUE(first);
  auto second = h.show_os_notification(
      {"Reminder", "Due", [&](std::string_view args) { activations.emplace_back(args); }});
  ASSERT_TRUE(second);

  auto shown = h.os_notifications();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Sync error");
  EXPECT_FALSE(shown[0].activatable);
  EXPECT_EQ(shown[1].body, "Due");
  EXPECT_TRUE(shown[1].activatable);

  EXPECT_TRUE(h.activate_os_notification(*second, "action=open"));
  EXPECT_TRUE(h.activate_os_notification(*first));  // no handler: nothing happens
  EXPECT_EQ(activations, std::vector<std::string>{"action=open"});
  auto unknown = h.activate_os_notification(*second + 100);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, core::ErrorKind::NotFound);
}

TEST(OsNotifications, MarkupEscapesTheTextsItCarries) {
  EXPECT_EQ(toast_markup("A & B", "<b>\"x\"</b> 'y'"),
            "<toast><visual><binding template=\"ToastGeneric\"><text>A &amp; B</text>"
            "<text>&lt;b&gt;&quot;x&quot;&lt;/b&gt; &apos;y&apos;</text></binding></visual></toast>");
}

TEST(OsNotifications, AnInjectedFailureRefusesAndRecordsNothing) {
  App app = build_toast_app();
  AppHandle h = app.handle();
  h.inject_failure(Facility::Notifications, core::Error(core::ErrorKind::Unavailable, "toasts are off"));
  auto r = h.show_os_notification({"t", "b", nullptr});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "toasts are off");
  EXPECT_TRUE(h.os_notifications().empty());
}

}  // namespace
}  // namespace quelby::host
