/*
 * Builds the notices for reminders, due dates and lead times, and delivers them. Each builder
 * takes identity and title from notice_base and the text from set_body, so a notice carries
 * English text beside the keys and parameters for rendering it in another language.
 * notify_reminder emits the window event, shows the rendered text as an OS notification and files
 * the English text with its keys in the inbox. Failed attempts are counted in NotesState under
 * attempt_key and outlast a single call, so a caller can repeat the notice on a later pass.
 */
#include "boards/reminder_notices.h"

#include <filesystem>
#include <system_error>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "host/shell.h"
#include "notes/notes_state.h"
#include "notifications/notification_delivery.h"
#include "notifications/notifications_state.h"
#include "settings/config_dir.h"

namespace quelby::boards {
namespace {

constexpr std::string_view kReminderNoticesLog = "quelby";
constexpr std::string_view kBundleId = "com.quelby.app";
// A development build runs from .../target/debug: its toasts go out under
// the system's PowerShell, which Windows always lets raise them.
constexpr std::string_view kPowerShellId =
    "{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\WindowsPowerShell\\v1.0\\powershell.exe";
constexpr std::string_view kIconFile = "notification-icon.png";
constexpr unsigned char kIconPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0xf3, 0xff, 0x61, 0x00, 0x00, 0x00,
    0x24, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x50, 0x4d, 0x7e, 0xfd, 0x9f, 0x12, 0xcc, 0x30, 0x6a, 0x00,
    0x6e, 0x03, 0xd0, 0x01, 0x49, 0x06, 0xe0, 0x02, 0x23, 0xc9, 0x00, 0x8a, 0x03, 0x71, 0x34, 0x25, 0x92, 0x86,
    0x01, 0x94, 0xb6, 0xa3, 0x5f, 0x30, 0x0c, 0x6e, 0x9d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae,
    0x42, 0x60, 0x82};

// Leaves attempt_key, dedup_key and the body to the caller. title_key is set just for a blank
// title; its absence makes notify_reminder show the given title as it stands.
ReminderNotice notice_base(std::string kind, std::string id, std::string action_kind, std::string action_url,
                           std::string_view title, std::string_view fallback, std::string_view fallback_key) {
  ReminderNotice n;
  n.kind = std::move(kind);
  n.id = std::move(id);
  n.action_kind = std::move(action_kind);
  n.action_url = std::move(action_url);
  if (core::text::is_blank(title)) {
    n.title = std::string(fallback);
    n.title_key = std::string(fallback_key);
  } else {
    n.title = std::string(title);
  }
  return n;
}

// The inbox item takes the English body, while the toast is rendered from key and params, so
// params has to hold each value that the body mentions.
void set_body(ReminderNotice& n, std::string body, std::string_view key, core::Json params) {
  n.body = std::move(body);
  n.body_key = std::string(key);
  n.params = std::move(params);
}

std::string card_url(std::string_view board_id, std::string_view card_id) {
  return std::string(board_id) + "/" + std::string(card_id);
}

std::string toast_app_id() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::string(kBundleId);
  std::string dir = exe.parent_path().generic_string();
  for (char& c : dir) {
    if (c == '\\') c = '/';
  }
  for (std::string_view end : {"/target/debug", "/target/release"}) {
    // The size test comes first because a shorter path would make the subtraction wrap round and
    // compare throw. Each ending starts with a slash, so /work/target/debug matches and
    // /work/mytarget/debug does not.
    if (dir.size() >= end.size() && dir.compare(dir.size() - end.size(), end.size(), end) == 0) {
      return std::string(kPowerShellId);
    }
  }
  return std::string(kBundleId);
}

// The icon in the configuration folder, written on first use; empty when
// it cannot be (the toast then goes without one).
std::string toast_icon_path() {
  const auto dir = settings::app_config_dir();
  if (!dir) return {};
  const auto path = *dir / kIconFile;
  std::error_code ec;
  // A file already there is used without comparing its content. If the check itself fails, exists
  // returns false and the write below is tried.
  if (std::filesystem::exists(path, ec)) return path.string();
  const std::string_view bytes(reinterpret_cast<const char*>(kIconPng), sizeof kIconPng);
  if (!core::write_file_atomic(path, bytes)) return {};
  return path.string();
}

// Counts a failed delivery; true when this was the fifth in a row.
bool count_failure(notes::NotesState* notes, const std::string& key) {
  // Without NotesState there is nowhere to keep a count. Returning false here would have the
  // notice repeated on each pass without end, so the first failure already gives up.
  if (!notes) return true;
  std::uint32_t count = 0;
  {
    std::lock_guard lock(notes->reminder_attempts.mutex);
    auto& attempts = notes->reminder_attempts.value;
    count = ++attempts[key];
    // A new key starts at 0, so the first four failures give 1 to 4 and return false. The fifth
    // drops the entry and returns true; a later failure under the same key starts again at 1.
    if (count < kReminderGiveUpAfter) return false;
    attempts.erase(key);
  }
  core::log::warn(kReminderNoticesLog, "[reminder] giving up on {} after {} failed OS-notification attempts", key, count);
  return true;
}

}  // namespace

ReminderNotice note_reminder_notice(std::string_view note_id, std::string_view title,
                                    const std::optional<std::string>& todo_due) {
  auto n = notice_base("note", std::string(note_id), "open-note", std::string(note_id), title, "Reminder",
                       "notification.reminder.fallbackTitle");
  // The bare id here and the "due:" prefix in note_due_notice keep the failure counts of a note's
  // two moments apart.
  n.attempt_key = std::string(note_id);
  n.dedup_key = "note-rem:" + std::string(note_id);
  if (todo_due && !core::text::is_blank(*todo_due)) {
    // The space after \xB7 also ends the hex escape: without it the d of "due" would be read as
    // one more hex digit.
    set_body(n, "Reminder \xC2\xB7 due " + *todo_due, "notification.reminder.body", core::Json{{"due", *todo_due}});
  } else {
    set_body(n, "Reminder", "notification.reminder.bodyNoDue", core::Json::object());
  }
  return n;
}

ReminderNotice note_due_notice(std::string_view note_id, std::string_view title, std::string_view todo_due) {
  auto n = notice_base("note_due", std::string(note_id), "open-note", std::string(note_id), title, "Task due",
                       "notification.noteDue.fallbackTitle");
  n.attempt_key = "due:" + std::string(note_id);
  n.dedup_key = "note-due:" + std::string(note_id);
  set_body(n, "Due " + std::string(todo_due), "notification.noteDue.body", core::Json{{"due", std::string(todo_due)}});
  return n;
}

ReminderNotice card_due_notice(std::string_view card_id, std::string_view board_id, std::string_view board_name,
                               std::string_view title) {
  auto n = notice_base("card", std::string(card_id), "open-card", card_url(board_id, card_id), title, "Task due",
                       "notification.cardDue.fallbackTitle");
  n.attempt_key = std::string(card_id);
  n.dedup_key = "card-due:" + std::string(card_id);
  // A blank board name selects a body key without a board parameter, so the text does not end in a
  // bullet with nothing after it.
  if (!core::text::is_blank(board_name)) {
    set_body(n, "Due \xE2\x80\xA2 " + std::string(board_name), "notification.cardDue.body",
             core::Json{{"board", std::string(board_name)}});
  } else {
    set_body(n, "Due", "notification.cardDue.bodyNoBoard", core::Json::object());
  }
  return n;
}

ReminderNotice card_reminder_notice(std::string_view card_id, std::string_view board_id, std::string_view board_name,
                                    std::string_view title) {
  auto n = notice_base("card_reminder", std::string(card_id), "open-card", card_url(board_id, card_id), title,
                       "Reminder", "notification.cardReminder.fallbackTitle");
  // Both prefixes differ from those in card_due_notice, so a card's due date and reminder time get
  // separate inbox items and separate attempts.
  n.attempt_key = "cardrem:" + std::string(card_id);
  n.dedup_key = "card-rem:" + std::string(card_id);
  if (!core::text::is_blank(board_name)) {
    set_body(n, "Reminder \xE2\x80\xA2 " + std::string(board_name), "notification.cardReminder.body",
             core::Json{{"board", std::string(board_name)}});
  } else {
    set_body(n, "Reminder", "notification.cardReminder.bodyNoBoard", core::Json::object());
  }
  return n;
}

ReminderNotice note_lead_notice(std::string_view note_id, std::string_view title, std::uint32_t minutes,
                                std::string_view human) {
  auto n = notice_base("lead", std::string(note_id), "open-note", std::string(note_id), title, "Upcoming deadline",
                       "notification.lead.fallbackTitle");
  // The minutes go into both keys, so each lead is counted and filed by itself: 60 and 10 for note
  // "a" give "note-lead:a:60" and "note-lead:a:10".
  const std::string m = std::to_string(minutes);
  n.attempt_key = "lead:note:" + std::string(note_id) + ":" + m;
  n.dedup_key = "note-lead:" + std::string(note_id) + ":" + m;
  set_body(n, "Due in " + std::string(human), "notification.lead.body", core::Json{{"human", std::string(human)}});
  return n;
}

ReminderNotice card_lead_notice(std::string_view card_id, std::string_view board_id, std::string_view board_name,
                                std::string_view title, std::uint32_t minutes, std::string_view human) {
  auto n = notice_base("lead", std::string(card_id), "open-card", card_url(board_id, card_id), title,
                       "Upcoming deadline", "notification.lead.fallbackTitle");
  const std::string m = std::to_string(minutes);
  n.attempt_key = "lead:card:" + std::string(card_id) + ":" + m;
  n.dedup_key = "card-lead:" + std::string(card_id) + ":" + m;
  if (!core::text::is_blank(board_name)) {
    set_body(n, "Due in " + std::string(human) + " \xE2\x80\xA2 " + std::string(board_name),
             "notification.lead.bodyBoard",
             core::Json{{"human", std::string(human)}, {"board", std::string(board_name)}});
  } else {
    set_body(n, "Due in " + std::string(human), "notification.lead.body", core::Json{{"human", std::string(human)}});
  }
  return n;
}

std::string lead_time_unit_text(const notifications::NotificationTexts& texts, std::uint32_t m) {
  // Zero is excluded because it divides evenly and would read as 0 days. Just exact multiples move
  // up to a larger unit, so nothing is rounded: 2880 gives 2 days, 1500 gives 25 hours, 90 stays
  // 90 minutes.
  if (m != 0 && m % 1440 == 0) return texts.notification_text_render("notification.lead.unitDay", {{"n", m / 1440}});
  if (m != 0 && m % 60 == 0) return texts.notification_text_render("notification.lead.unitHour", {{"n", m / 60}});
  return texts.notification_text_render("notification.lead.unitMin", {{"n", m}});
}

core::Json reminder_fired_payload(const ReminderNotice& n) {
  core::Json i18n = core::Json::object();
  // The field is present for a user's own title too, then as null.
  i18n["title_key"] = n.title_key ? core::Json(*n.title_key) : core::Json(nullptr);
  i18n["body_key"] = n.body_key;
  i18n["params"] = n.params;
  return core::Json{{"kind", n.kind},
                    {"id", n.id},
                    {"title", n.title},
                    {"body", n.body},
                    {"action_kind", n.action_kind},
                    {"action_url", n.action_url},
                    {"i18n", std::move(i18n)}};
}

// The event goes out on each call, so a retried notice reaches the windows again. Its result is
// dropped, since delivery is judged by the OS notification alone. Invalid UTF-8 is replaced in the
// dump, which would otherwise throw.
bool notify_reminder(const host::AppHandle& app, const ReminderNotice& notice) {
  (void)app.emit(kReminderFiredEvent,
                 reminder_fired_payload(notice).dump(-1, ' ', false, core::Json::error_handler_t::replace));

  auto notifications_state = app.state<notifications::NotificationsState>();
  const notifications::NotificationTexts fallback_texts;
  const auto& texts = notifications_state ? notifications_state->texts : fallback_texts;
  const std::string title =
      notice.title_key ? texts.notification_text_render(*notice.title_key, notice.params) : notice.title;
  const std::string body = texts.notification_text_render(notice.body_key, notice.params);

  host::OsNotification toast;
  toast.title = title;
  toast.body = body;
  toast.on_activated = notifications::toast_activation_handler(app, notice.action_kind, notice.action_url);
  host::ToastSender sender{toast_app_id(), toast_icon_path(), "Open task", "open"};
  bool shown = app.show_os_notification(std::move(toast), std::move(sender)).has_value();
  if (!shown) {
    // The second try leaves out the sender and the activation handler. The toast got copies of
    // title and body, so both are still whole after the move above.
    host::OsNotification plain;
    plain.title = title;
    plain.body = body;
    shown = app.show_os_notification(std::move(plain)).has_value();
  }

  auto notes = app.state<notes::NotesState>();
  if (!shown) {
    // Before the fifth failure the call ends here, ahead of the inbox, so a notice still to be
    // retried adds no inbox item. On giving up, control falls through and the item is filed
    // although no OS notification appeared.
    if (!count_failure(notes.get(), notice.attempt_key)) return false;
  } else if (notes) {
    // A success clears the count, so that failures add up just while they follow one another.
    std::lock_guard lock(notes->reminder_attempts.mutex);
    notes->reminder_attempts.value.erase(notice.attempt_key);
  }

  // Without a notifications state the inbox step is skipped and the notice still counts as
  // delivered.
  if (notifications_state) {
    notifications::NewNotification item;
    item.category = "reminder";
    item.title = notice.title;
    item.body = notice.body;
    item.action_kind = notice.action_kind;
    item.action_url = notice.action_url;
    item.action_label = "Open task";
    item.dedup_key = notice.dedup_key;
    item.i18n = notifications::NotifI18n{notice.title_key, notice.body_key,
                                         std::string("notification.action.openTask"), notice.params};
    const auto pushed = notifications_state->inbox.notification_inbox_push(std::move(item));
    notifications::notification_emit_received(app, pushed, notice.show_on_overlay);
  }
  return true;
}

}  // namespace quelby::boards
