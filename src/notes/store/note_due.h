#pragma once
// The two selections of the reminder scheduler's scan: note reminders and
// to-do due times whose time has come. Lazy: each call yields the next note
// that qualifies, in store order.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notes/store/notes_records.h"

namespace quelby::notes {

// A due or reminder time of a card or a note, trimmed: an RFC 3339 date and
// time ("T", "t" or a space between them, any fraction dropped, the offset
// applied), else a bare "%Y-%m-%d" date, which stands for 23:59:59 UTC of
// that day; in whole seconds, for every year through 9999 (past the
// clock's own range). nullopt for anything else.
std::optional<std::chrono::sys_seconds> due_time_instant(std::string_view text);
// The whole seconds since 1970 a note's reminder or due text stands for:
// due_time_instant when it reads, else parse_timestamp_secs (digits are
// seconds; other unreadable text is 0).
std::uint64_t note_due_secs(std::string_view text);

struct NoteDueItem {
  std::string id;
  std::string title;
  std::optional<std::string> todo_due;  // as stored
  bool operator==(const NoteDueItem&) const = default;
};

// A walk over one scan's notes; `now` is whole seconds since 1970 UTC,
// taken once per scan.
struct NoteDueCursor {
  const std::vector<Note>* notes = nullptr;
  std::uint64_t now = 0;
  std::size_t next = 0;
};

// Live, not yet fired, a reminder that is not blank and whose time
// (note_due_secs: a bare date is 23:59:59 UTC, unreadable text 0) is not
// after `now`. These are the scheduler's note_reminder_items_next.
std::optional<NoteDueItem> note_reminder_due(NoteDueCursor& cursor);
// Live, due not yet fired, not completed, a due text that is not blank and
// not after `now`. The scheduler's note_due_items_next.
std::optional<NoteDueItem> note_todo_due(NoteDueCursor& cursor);

}  // namespace quelby::notes
