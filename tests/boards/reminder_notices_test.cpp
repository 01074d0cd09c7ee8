// Reminder notices: their texts and keys, their delivery on the shell
// stand-in (event, toast, inbox), the give-up after five failed attempts,
// and the withdrawal of stale inbox items.
#include "boards/reminder_notices.h"

#include "notes/notes_state.h"
#include "notifications/inbox_prune.h"
#include "notifications/notification_i18n.h"
#include "notifications/notifications_state.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::boards {
namespace {

// The first tests call the notice builders directly and compare titles, bodies, translation keys
// and the two keys used for counting attempts and for replacing items. The fixture then starts a
// recording shell that manages the notes and notifications state, and its tests send built notices
// through notify_reminder. Results are read back from the recorded events, the OS toasts and the
// stored inbox. The recorded events pile up within a test, so a test calls clear() before it
// checks what a later step emits.
TEST(ReminderNoticeTexts, FallbackTitlesBoardsAndKeys) {
  const auto blank = note_reminder_notice("n1", "   ", std::nullopt);
  EXPECT_EQ(blank.title, "Reminder");
  EXPECT_EQ(blank.title_key, "notification.reminder.fallbackTitle");
  EXPECT_EQ(blank.body, "Reminder");
  EXPECT_EQ(blank.body_key, "notification.reminder.bodyNoDue");

  // A real title is the user's own text, so it carries no translation key. The due time appears in
  // the body exactly as it was passed in.
  const auto titled = note_reminder_notice("n1", "Call Bob", "2025-03-01T10:00:00Z");
  EXPECT_EQ(titled.title, "Call Bob");
  EXPECT_FALSE(titled.title_key);
  EXPECT_EQ(titled.body, "Reminder \xC2\xB7 due 2025-03-01T10:00:00Z");
  EXPECT_EQ(titled.attempt_key, "n1");

  // The same note id gives different attempt keys, "n1" for the reminder and "due:n1" for the due
  // notice, so the two can be told apart.
  const auto due = note_due_notice("n1", "x", "2025-03-01");
  EXPECT_EQ(due.attempt_key, "due:n1");
  EXPECT_EQ(due.dedup_key, "note-due:n1");

  // A board name of blanks counts as none: the body drops the board part and params stays an empty
  // object, not null.
  const auto no_board = card_due_notice("k1", "b1", "  ", "Ship");
  EXPECT_EQ(no_board.body, "Due");
  EXPECT_EQ(no_board.params, core::Json::object());
  EXPECT_EQ(no_board.action_url, "b1/k1");
  EXPECT_EQ(no_board.action_kind, "open-card");

  // Both keys end in the lead minutes, so two leads of one card stay separate notices. The unit
  // text is shown as the caller gives it.
  const auto lead = card_lead_notice("k1", "b1", "Work", "", 90, "90 min");
  EXPECT_EQ(lead.title, "Upcoming deadline");
  EXPECT_EQ(lead.body, "Due in 90 min \xE2\x80\xA2 Work");
  EXPECT_EQ(lead.body_key, "notification.lead.bodyBoard");
  EXPECT_EQ(lead.attempt_key, "lead:card:k1:90");
  EXPECT_EQ(lead.dedup_key, "card-lead:k1:90");
  EXPECT_EQ(card_reminder_notice("k1", "b1", "", "t").attempt_key, "cardrem:k1");
}

TEST(ReminderNoticeTexts, LeadUnitsHaveEnglishTextsUntilTheUiRegistersItsOwn) {
  // Nothing is registered here. Whole days (1440 minutes) and whole hours use the larger unit; 90
  // is no whole hour and stays in minutes.
  notifications::NotificationTexts texts;
  EXPECT_EQ(lead_time_unit_text(texts, 1440), "1 d");
  EXPECT_EQ(lead_time_unit_text(texts, 2880), "2 d");
  EXPECT_EQ(lead_time_unit_text(texts, 120), "2 h");
  EXPECT_EQ(lead_time_unit_text(texts, 90), "90 min");
  EXPECT_EQ(note_lead_notice("n1", "t", 120, lead_time_unit_text(texts, 120)).body, "Due in 2 h");
}

class ReminderDelivery : public test::RecordingShell {
protected:
  void SetUp() override {
    notifications::InboxOptions o;
    o.config_dir = [this] { return std::optional(dir.path()); };
    // The state must exist before start(), whose callback hands it to the shell builder.
    notifications = std::make_shared<notifications::NotificationsState>(std::move(o));
    start([&](host::ShellBuilder& b) { b.manage(notes).manage(notifications); });
  }
  std::vector<notifications::Notification> reminders() {
    std::vector<notifications::Notification> out;
    for (auto& item : notifications->inbox.load().items)
      if (item.category == "reminder") out.push_back(item);
    return out;
  }
  void fail_os(bool on) {
    // Passing nullopt lifts an earlier injected failure, so one test can switch toasts off and on.
    h().inject_failure(host::Facility::Notifications,
                       on ? std::optional(core::Error(core::ErrorKind::Unavailable, "toasts off")) : std::nullopt);
  }
  std::size_t named(std::string_view name) {
    std::size_t n = 0;
    for (auto& [e, payload] : events()) n += e == name;
    return n;
  }

  // Declared before config, whose initializer reads dir.path(); members are initialized in
  // declaration order.
  test::TempDir dir;
  test::ScopedEnvVar config{"QUELBY_CONFIG_DIR", dir.path().string()};
  std::shared_ptr<notes::NotesState> notes = std::make_shared<notes::NotesState>();
  std::shared_ptr<notifications::NotificationsState> notifications;
};

TEST_F(ReminderDelivery, AllThreeChannelsAndTheToastOpensTheItem) {
  const auto notice = card_due_notice("k1", "b1", "Work", "");
  ASSERT_TRUE(notify_reminder(h(), notice));

  const auto fired = events().at(0);
  EXPECT_EQ(fired.first, "reminder-fired");
  EXPECT_EQ(fired.second["i18n"]["title_key"], "notification.cardDue.fallbackTitle");
  EXPECT_EQ(fired.second["action_url"], "b1/k1");

  const auto toasts = h().os_notifications();
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].title, "Task due");
  EXPECT_EQ(toasts[0].body, "Due \xE2\x80\xA2 Work");
  EXPECT_EQ(toasts[0].sender.app_id, "com.quelby.app");
  EXPECT_EQ(toasts[0].sender.button_label, "Open task");
  EXPECT_EQ(toasts[0].sender.icon_path, (dir.path() / "notification-icon.png").string());
  // file_size throws when the file is missing, so this also proves that delivery put the icon
  // there.
  EXPECT_TRUE(std::filesystem::file_size(toasts[0].sender.icon_path) > 8);

  const auto items = reminders();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].dedup_key, "card-due:k1");
  EXPECT_EQ(items[0].action_label, "Open task");
  EXPECT_EQ(items[0].i18n->action_key, "notification.action.openTask");
  EXPECT_EQ(named("notification-received"), 1u);

  clear();
  ASSERT_TRUE(h().activate_os_notification(toasts[0].id, "open"));
  // The action event may arrive after the activation call returns, so the test waits for it.
  ASSERT_TRUE(test::eventually([&] { return named("notification-action") == 1; }));
  for (auto& [name, payload] : events()) {
    if (name == "notification-action") {
      EXPECT_EQ(payload, core::Json::parse(R"({"kind":"open-card","url":"b1/k1"})"));
    }
  }

  // Firing again replaces the inbox item.
  ASSERT_TRUE(notify_reminder(h(), notice));
  EXPECT_EQ(reminders().size(), 1u);
}

TEST_F(ReminderDelivery, TheFifthFailureInARowGivesUpAndASuccessResetsTheCount) {
  const auto notice = note_reminder_notice("n1", "Call", std::nullopt);
  fail_os(true);
  EXPECT_FALSE(notify_reminder(h(), notice));
  EXPECT_FALSE(notify_reminder(h(), notice));
  fail_os(false);
  EXPECT_TRUE(notify_reminder(h(), notice));  // the third attempt succeeds
  fail_os(true);
  test::LogCapture log;
  // The earlier success cleared the two failures, so these are failures one to four of a new run.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(notify_reminder(h(), notice)) << i;
  EXPECT_EQ(log.count("giving up"), 0u);
  // The fifth failure returns true although no toast was shown, so a caller that retries on false
  // stops here.
  EXPECT_TRUE(notify_reminder(h(), notice));
  EXPECT_EQ(log.count("[reminder] giving up on n1 after 5 failed OS-notification attempts"), 1u);
  // Two failures, one success, four failures and the give-up make 8: the event goes out whether or
  // not the toast does.
  EXPECT_EQ(named("reminder-fired"), 8u);  // every attempt
  EXPECT_EQ(reminders().size(), 1u);
  std::lock_guard lock(notes->reminder_attempts.mutex);
  // Giving up removes the count as a success does, so no entry stays behind.
  EXPECT_TRUE(notes->reminder_attempts.value.empty());
}

TEST_F(ReminderDelivery, StaleItemsAreWithdrawnByPrefix) {
  for (const auto& n : {note_lead_notice("n1", "t", 60, "1 h"), note_lead_notice("n1", "t", 1440, "1 d"),
                        note_due_notice("n1", "t", "2025-03-01"), note_lead_notice("n10", "t", 60, "1 h")}) {
    ASSERT_TRUE(notify_reminder(h(), n));
  }
  clear();
  // An empty prefix would match every key if compared plainly, so it must be ignored. With nothing
  // removed, no event is sent.
  notifications::notifications_remove_by_dedup_prefix(h(), {"", "note-rem:n1"});  // nothing matches
  EXPECT_TRUE(events().empty());
  // The closing colon matters: "note-lead:n1" alone would also take "note-lead:n10:60".
  notifications::notifications_remove_by_dedup_prefix(h(), {"note-lead:n1:"});
  std::vector<std::string> left;
  for (auto& item : reminders()) left.push_back(*item.dedup_key);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"note-due:n1", "note-lead:n10:60"}));
  // Two items were withdrawn, yet the UI is told once, with a null payload.
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].first, "notification-received");
  EXPECT_TRUE(events()[0].second.is_null());
}

}  // namespace
}  // namespace quelby::boards
