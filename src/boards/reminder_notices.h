#pragma once
// A reminder notice: what the user sees when a reminder, a due date or a
// lead-time alert of a note or a card has come. Delivered on three channels:
// "reminder-fired" to the windows, a toast (a plain OS notification when the
// toast cannot be shown), and an item in the in-app inbox. After five failed
// OS deliveries in a row a notice counts as delivered anyway.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_io.h"

namespace quelby::host {
class AppHandle;
}
namespace quelby::notifications {
class NotificationTexts;
}

namespace quelby::boards {

inline constexpr std::string_view kReminderFiredEvent = "reminder-fired";
inline constexpr std::uint32_t kReminderGiveUpAfter = 5;

struct ReminderNotice {
  std::string attempt_key;  // of the failed-attempt counter
  std::string id;           // note or card id
  std::string action_url;   // note id, or board id + "/" + card id
  std::string title;        // English
  std::string body;         // English
  std::string dedup_key;    // the inbox keeps one item per key
  core::Json params = core::Json::object();
  std::string kind;         // "note", "note_due", "card", "card_reminder", "lead"
  std::string action_kind;  // "open-note", "open-card"
  std::string body_key;
  std::optional<std::string> title_key;  // only with the fallback title
  bool show_on_overlay = true;
};

// The six notices (board name blank: the forms without a board).
ReminderNotice note_reminder_notice(std::string_view note_id, std::string_view title,
                                    const std::optional<std::string>& todo_due);
ReminderNotice note_due_notice(std::string_view note_id, std::string_view title, std::string_view todo_due);
ReminderNotice card_due_notice(std::string_view card_id, std::string_view board_id, std::string_view board_name,
                               std::string_view title);
ReminderNotice card_reminder_notice(std::string_view card_id, std::string_view board_id, std::string_view board_name,
                                    std::string_view title);
ReminderNotice note_lead_notice(std::string_view note_id, std::string_view title, std::uint32_t minutes,
                                std::string_view human);
ReminderNotice card_lead_notice(std::string_view card_id, std::string_view board_id, std::string_view board_name,
                                std::string_view title, std::uint32_t minutes, std::string_view human);

// The unit text of a lead time: days when a multiple of 1440, else hours
// when a multiple of 60, else minutes (the UI's texts first).
std::string lead_time_unit_text(const notifications::NotificationTexts& texts, std::uint32_t minutes);

// The "reminder-fired" payload.
core::Json reminder_fired_payload(const ReminderNotice& notice);

// Delivers the notice (steps in the order above). True: delivered, or given
// up on after the fifth failed attempt; the caller marks the moment fired.
// False: try again on the next pass.
bool notify_reminder(const host::AppHandle& app, const ReminderNotice& notice);

}  // namespace quelby::boards
