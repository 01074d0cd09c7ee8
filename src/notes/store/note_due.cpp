/*
 * Turns due texts into seconds and walks a scan's notes for those whose time has come. Both
 * selections share one stepping routine that moves the cursor, so each needs a cursor of its own
 * or one set back to the start. The fired flags are only read here: a new scan yields the same
 * note again until its flag is set elsewhere.
 */
#include "notes/store/note_due.h"

#include "core/text.h"
#include "core/time.h"
#include "notes/store/notes_time.h"

namespace quelby::notes {

namespace {

// A bare date is due at its last second.
std::optional<std::chrono::sys_seconds> date_only_instant(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  const auto num = [&](std::size_t pos, std::size_t n) {
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  const std::chrono::year_month_day date{std::chrono::year(num(0, 4)),
                                         std::chrono::month(static_cast<unsigned>(num(5, 2))),
                                         std::chrono::day(static_cast<unsigned>(num(8, 2)))};
  // Digits alone do not make a date: "2023-02-29" passes the checks above and is refused here.
  if (!date.ok()) return std::nullopt;
  // "1970-01-02" gives 86400 + 86399 = 172799.
  return std::chrono::sys_seconds(std::chrono::sys_days(date).time_since_epoch() + std::chrono::hours(23) +
                                  std::chrono::minutes(59) + std::chrono::seconds(59));
}

}  // namespace

// The scheduler reads every due time each minute: no copy unless a space
// stands for the 'T', and a bare date never goes through the full parser.
std::optional<std::chrono::sys_seconds> due_time_instant(std::string_view text) {
  const std::string_view t = core::text::trim(text);
  if (t.size() == 10) return date_only_instant(t);
  // Index 10 is the place right after the date, so "1970-01-01 00:01:00Z" is parsed with a 'T'
  // there and gives 60.
  if (t.size() > 10 && t[10] == ' ') {
    std::string spaced(t);
    spaced[10] = 'T';
    if (auto instant = core::parse_rfc3339_seconds(spaced)) return *instant;
    return std::nullopt;
  }
  if (auto instant = core::parse_rfc3339_seconds(t)) return *instant;
  return std::nullopt;
}

std::uint64_t note_due_secs(std::string_view text) {
  if (auto instant = due_time_instant(text)) {
    const auto secs = instant->time_since_epoch().count();
    // Times before 1970 are held at 0; cast as they are, they would become huge values and never
    // be due. "1969-12-31" is -1 before this.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  }
  return parse_timestamp_secs(text);
}

namespace {

// Blank text must be ruled out before the time is compared, since unreadable text counts as 0 and
// would be due at once.
bool set_and_not_blank(const std::optional<std::string>& text) {
  return text && !core::text::is_blank(*text);
}

NoteDueItem item_of(const Note& n) { return NoteDueItem{n.id, n.title, n.todo_due}; }

template <class Pred>
std::optional<NoteDueItem> next_matching(NoteDueCursor& cursor, Pred pred) {
  if (cursor.notes == nullptr) return std::nullopt;
  while (cursor.next < cursor.notes->size()) {
    // The cursor moves on before the test, so a yielded note is not seen twice. It holds an index,
    // so the list must not gain or lose notes during a walk.
    const Note& n = (*cursor.notes)[cursor.next++];
    if (pred(n)) return item_of(n);
  }
  return std::nullopt;
}

}  // namespace

std::optional<NoteDueItem> note_reminder_due(NoteDueCursor& cursor) {
  const std::uint64_t now = cursor.now;
  return next_matching(cursor, [now](const Note& n) {
    // The blank test also guards the dereference after it, so it has to stay in front.
    return !n.deleted_at && !n.reminder_fired && set_and_not_blank(n.reminder_at) &&
           note_due_secs(*n.reminder_at) <= now;
  });
}

std::optional<NoteDueItem> note_todo_due(NoteDueCursor& cursor) {
  const std::uint64_t now = cursor.now;
  return next_matching(cursor, [now](const Note& n) {
    return !n.deleted_at && !n.todo_due_fired && !n.todo_completed && set_and_not_blank(n.todo_due) &&
           note_due_secs(*n.todo_due) <= now;
  });
}

}  // namespace quelby::notes
