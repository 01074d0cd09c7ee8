#include "notifications/notification_delivery.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "notifications/notif_shell.h"
#include "support/log_capture.h"

namespace quelby::notifications {
namespace {

using nlohmann::json;

class DeliveryTest : public testing::NotifShell {
protected:
  Notification item(std::string category) {
    Notification n;
    n.id = "ntf-1-0";
    n.category = std::move(category);
    n.title = "T";
    n.body = "B";
    return n;
  }
  std::size_t tips() {
    std::size_t n = 0;
    for (const auto& [name, payload] : events()) n += name == "overlay-tip";
    return n;
  }
};

TEST_F(DeliveryTest, OverlayTipFollowsTheGoverningSettingOfTheCategory) {
  struct Case {
    const char* category;
    bool show_tip;
    bool reminders_overlay;
    bool tips_enabled;
    bool onboarded;
    bool tip;
  };
  // Onboarding, once finished, cannot be undone in the settings: those rows first.
  const Case cases[] = {
      {"tip", true, true, true, false, false},
      {"reminder", true, true, true, false, false},
      {"reminder", true, false, true, true, false},
      {"reminder", true, true, false, true, true},
      {"Reminder", true, true, false, true, false},
      {"Reminder", true, false, true, true, true},
      {"tip", true, true, true, true, true},
      {"tip", false, true, true, true, false},
  };
  start_notif_shell();
  for (const auto& c : cases) {
    settings([&](settings::AppSettings& s) {
      s.notify_reminders_overlay = c.reminders_overlay;
      s.overlay_tips_enabled = c.tips_enabled;
      s.onboarding_completed_at = c.onboarded ? "2026-01-01T00:00:00Z" : "";
    });
    clear();
    notification_emit_received(h(), item(c.category), c.show_tip);
    const auto names = event_names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], "notification-received") << c.category;
    EXPECT_EQ(events()[0].second, json(nullptr));
    EXPECT_EQ(tips(), c.tip ? 1u : 0u) << c.category << " show_tip=" << c.show_tip
                                       << " reminders=" << c.reminders_overlay << " tips=" << c.tips_enabled
                                       << " onboarded=" << c.onboarded;
  }
}

TEST_F(DeliveryTest, OverlayTipPayloadPutsTheLabelBeforeTheUrlAndCarriesTheSoundSetting) {
  start_notif_shell();
  tips_allowed();
  settings([](settings::AppSettings& s) { s.overlay_tips_sound = false; });
  notification_emit_received(h(), item("tip"), true);
  ASSERT_EQ(event_names().size(), 2u);
  EXPECT_EQ(raw_payload(1),
            R"({"id":"ntf-1-0","title":"T","body":"B","action_kind":null,"action_label":null,"action_url":null,)"
            R"("i18n":null,"sound":false})");

  clear();
  Notification full = item("tip");
  full.action_kind = "open-url";
  full.action_url = "https://quelby.app/x";
  full.action_label = "Open";
  full.i18n = NotifI18n{std::string("k.t"), std::string("k.b"), std::nullopt, std::nullopt};
  settings([](settings::AppSettings& s) { s.overlay_tips_sound = true; });
  notification_emit_received(h(), full, true);
  EXPECT_EQ(raw_payload(1),
            R"({"id":"ntf-1-0","title":"T","body":"B","action_kind":"open-url","action_label":"Open",)"
            R"("action_url":"https://quelby.app/x","i18n":{"title_key":"k.t","body_key":"k.b","action_key":null,)"
            R"("params":null},"sound":true})");
}

TEST_F(DeliveryTest, OsNotificationRendersItsKeysAndFallsBackToTheReminderTitle) {
  start_notif_shell();
  os_notification_show(h(), std::nullopt, "notification.noteDue.body", json{{"due", "5 pm"}});
  state_->texts.replace_overrides({{"notification.reminder.fallbackTitle", "Erinnerung"}});
  os_notification_show(h(), std::nullopt, "notification.transcription.bodyInserted", json(nullptr));
  auto shown = h().os_notifications();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Reminder");
  EXPECT_EQ(shown[0].body, "Due 5 pm");
  EXPECT_EQ(shown[1].title, "Erinnerung");
  EXPECT_EQ(shown[1].body, "Transcription inserted");
}

TEST_F(DeliveryTest, RejectedOsNotificationIsLoggedAndTheCallerGoesOn) {
  start_notif_shell();
  test::LogCapture log;
  h().inject_failure(host::Facility::Notifications, core::Error(core::ErrorKind::Unavailable, "toasts disabled"));
  os_notification_show(h(), std::string("notification.update.title"), "notification.update.bodyGeneric", json::object());
  EXPECT_EQ(log.count("[notify] OS notification rejected: toasts disabled"), 1u);
  EXPECT_TRUE(h().os_notifications().empty());
}

TEST_F(DeliveryTest, SyncErrorShowsKindAndAShortPreviewOfTheDetail) {
  start_notif_shell();
  // 159 letters, then a character outside the BMP as the 160th, then more.
  const std::string long_detail = std::string(159, 'x') + "\U0001F600" + std::string(40, 'y');
  notify_sync_error(h(), "Notes", long_detail);
  notify_sync_error(h(), "Boards", " \t\n ");
  notify_sync_error(h(), "Meetings", "");
  auto shown = h().os_notifications();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].title, "Sync error");
  EXPECT_EQ(shown[0].body, "Notes sync failed: " + std::string(159, 'x') + "\U0001F600");
  EXPECT_EQ(shown[1].body, "Boards sync failed.");
  EXPECT_EQ(shown[2].body, "Meetings sync failed.");
}

TEST_F(DeliveryTest, SyncErrorDetailIsRedactedAndEscapedForTheToast) {
  start_notif_shell();
  notify_sync_error(h(), "Attachments",
                    "PUT https://bucket.s3.amazonaws.com/a.bin?X-Amz-Signature=abcdef0123456789 failed: "
                    "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl <closed>");
  auto shown = h().os_notifications();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].body.find("abcdef0123456789"), std::string::npos) << shown[0].body;
  EXPECT_EQ(shown[0].body.find("eyJhbGciOiJIUzI1NiJ9"), std::string::npos) << shown[0].body;
  EXPECT_TRUE(shown[0].body.starts_with("Attachments sync failed: ")) << shown[0].body;
  EXPECT_NE(shown[0].markup.find("&lt;closed&gt;"), std::string::npos) << shown[0].markup;
}

TEST_F(DeliveryTest, SyncErrorsSwitchedOffShowAndLogNothing) {
  start_notif_shell();
  settings([](settings::AppSettings& s) { s.notify_sync_errors = false; });
  test::LogCapture log;
  notify_sync_error(h(), "Notes", "boom");
  EXPECT_TRUE(h().os_notifications().empty());
  EXPECT_EQ(log.text(), "");
}

TEST_F(DeliveryTest, ActivatedReminderToastBringsMainForwardAndPassesItsAction) {
  start_notif_shell();
  ASSERT_TRUE(main_window().minimize());
  host::OsNotification toast{"Reminder", "Due",
                             toast_activation_handler(h(), "open-note", "quelby://note/01HZX")};
  auto id = h().show_os_notification(std::move(toast));
  ASSERT_TRUE(id);
  clear();
  ASSERT_TRUE(h().activate_os_notification(*id, "launch-args"));
  EXPECT_EQ(main_window().is_visible(), true);
  EXPECT_EQ(main_window().is_minimized(), false);
  EXPECT_EQ(main_window().is_focused(), true);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "notification-action");
  EXPECT_EQ(raw_payload(0), R"({"kind":"open-note","url":"quelby://note/01HZX"})");
}

TEST_F(DeliveryTest, ActivationWithoutAMainWindowStillEmits) {
  start_notif_shell();
  ASSERT_TRUE(main_window().destroy());
  auto id = h().show_os_notification({"Reminder", "Due", toast_activation_handler(h(), "open-card", "")});
  ASSERT_TRUE(id);
  clear();
  ASSERT_TRUE(h().activate_os_notification(*id));
  EXPECT_EQ(event_names(), std::vector<std::string>{"notification-action"});
}

}  // namespace
}  // namespace quelby::notifications
