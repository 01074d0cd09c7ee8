#pragma once
// The reminder scheduler: once a minute it finds the moments that have come
// in the notes store and the board store (a note's reminder and due time, a
// card's due and reminder time, the lead-time alerts before a note's or a
// card's due time), raises one notice for each and, once it is delivered,
// records on the item that this moment fired. The stores are the schedule:
// every pass reads them anew, so a time set by any writer is seen next pass.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "boards/boards_options.h"
#include "boards/reminder_notices.h"
#include "core/thread.h"
#include "host/shell.h"
#include "notes/store/notes_store.h"

namespace quelby::notifications {
class NotificationTexts;
}

namespace quelby::boards {

class BoardsFile;

struct ReminderPassOptions {
  // Unset: notes.json of the configuration folder.
  std::optional<notes::NotesFile> notes;
  // The lead-time unit texts; unset: the built-in English ones.
  const notifications::NotificationTexts* texts = nullptr;
  // Unset: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // Delivers one notice; true: mark it fired.
  std::function<bool(const ReminderNotice&)> notify;
};

// The six passes in order: note reminders, note due dates, card due dates,
// card reminders, note lead alerts, card lead alerts. Nothing when disabled.
void reminder_scheduler_pass(const BoardsFile& boards, const ReminderSettings& settings,
                             const ReminderPassOptions& options);

// Which leads of an item fire at `now` (seconds): every m in `leads` (list
// order, a repeated one once) that is not 0, not in `fired`, with
// due > now >= max(due - 60 m, 0).
std::vector<std::uint32_t> due_leads(std::uint64_t due, std::uint64_t now, const std::vector<std::uint32_t>& leads,
                                     const std::vector<std::uint32_t>& fired);

struct ReminderLoopOptions {
  std::chrono::milliseconds period{60000};
  // Unset: core::sleep_or_stop.
  core::SleepOrStop sleep;
  // Unset: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

// The thread body: sleep first, then a pass, for ever (until `stop`).
void reminder_scheduler_loop(const host::AppHandle& app, const BoardsFile& boards, std::stop_token stop,
                             const ReminderLoopOptions& options = {});

}  // namespace quelby::boards
