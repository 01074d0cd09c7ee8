// The scheduler's note selections and the due reader shared with cards.
#include "notes/store/note_due.h"

#include <gtest/gtest.h>

#include "core/time.h"

namespace quelby::notes {
namespace {

// The title differs from the id, "t0" for "0", so a test can tell which of the two a due item
// carries.
Note due_note(std::string id) {
  Note n;
  n.id = id;
  n.title = "t" + id;
  return n;
}

// Calls one selection with the same cursor until it returns nothing, so the loop ends only because
// the cursor moves on. The notes are not marked as fired: a fresh cursor over the same list finds
// them again.
std::vector<std::string> drain(std::vector<Note>& notes, std::uint64_t now, bool reminders) {
  NoteDueCursor cursor{&notes, now};
  std::vector<std::string> out;
  while (auto item = reminders ? note_reminder_due(cursor) : note_todo_due(cursor)) out.push_back(item->id);
  return out;
}

constexpr std::uint64_t kNow = 1'740'830'400;  // 2025-03-01T12:00:00Z

TEST(NoteDue, RemindersAreDueUpToNowAndOnlyOnce) {
  std::vector<Note> notes(8, Note{});
  for (int i = 0; i < 8; ++i) notes[static_cast<std::size_t>(i)] = due_note(std::to_string(i));
  notes[0].reminder_at = "2025-03-01T12:00:00Z";   // equal: due
  notes[1].reminder_at = "2025-03-01T12:00:01Z";   // a second later: not yet
  notes[2].reminder_at = "2025-03-01";             // bare date: 23:59:59
  notes[3].reminder_at = "2025-02-28";             // bare date, passed
  notes[4].reminder_at = "word";                   // unreadable: time 0
  notes[5].reminder_at = "   ";                    // blank: never
  notes[6].reminder_at = "2025-03-01T13:30:00+02:00";  // 11:30 UTC
  notes[7].reminder_at = "2025-01-01T00:00:00Z";
  notes[7].reminder_fired = true;
  EXPECT_EQ(drain(notes, kNow, true), (std::vector<std::string>{"0", "3", "4", "6"}));
  // A new cursor starts from the beginning and yields note 0 once more, this time to look at the
  // item's other fields.
  NoteDueCursor cursor{&notes, kNow};
  auto first = note_reminder_due(cursor);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->title, "t0");
  EXPECT_FALSE(first->todo_due);
}

TEST(NoteDue, ToDosNeedAnOpenLiveNote) {
  std::vector<Note> notes(5, Note{});
  for (int i = 0; i < 5; ++i) notes[static_cast<std::size_t>(i)] = due_note(std::to_string(i));
  for (auto& n : notes) n.todo_due = "2025-02-01";
  // Any text here counts as completed; it need not be a time.
  notes[1].todo_completed = "x";
  notes[2].todo_due_fired = true;
  notes[3].deleted_at = "1";
  notes[4].todo_due = "2025-03-01";
  notes[4].reminder_at = "2025-01-01T00:00:00Z";
  EXPECT_EQ(drain(notes, kNow, false), (std::vector<std::string>{"0"}));
  // Note 4 is due on a bare date, which means 23:59:59 that day. At noon it is still open, and
  // twelve hours later, at midnight, it is one second past due.
  EXPECT_EQ(drain(notes, kNow + 12 * 3600, false), (std::vector<std::string>{"0", "4"}));
  // The reminder selection ignores the to-do dates, so only note 4, the one with a reminder, comes
  // out.
  EXPECT_EQ(drain(notes, kNow, true), (std::vector<std::string>{"4"}));
  NoteDueCursor cursor{&notes, kNow};
  EXPECT_EQ(note_todo_due(cursor)->todo_due, "2025-02-01");
}

TEST(NoteDue, TheDueReaderTakesDateTimesWithOffsetsAndBareDates) {
  const auto secs = [](std::string_view text) { return note_due_secs(text); };
  EXPECT_EQ(secs("2025-03-01T12:00:00Z"), kNow);
  // Outer spaces and a space in place of the T are accepted, and 14:00 at +02:00 is 12:00 UTC.
  EXPECT_EQ(secs(" 2025-03-01 14:00:00+02:00 "), kNow);
  EXPECT_EQ(secs("2025-03-01t12:00:00.999z"), kNow);
  // From noon, twelve hours less one second gives 23:59:59.
  EXPECT_EQ(secs("2025-03-01"), kNow + 12 * 3600 - 1);
  EXPECT_EQ(secs("1740830400"), kNow);
  EXPECT_EQ(secs("garbage"), 0u);
  // A well-formed but impossible date reads as 0, the same as garbage.
  EXPECT_EQ(secs("2025-02-30"), 0u);
  EXPECT_FALSE(due_time_instant("2025-3-01"));
  EXPECT_EQ(*due_time_instant("2025-03-01"), *core::parse_rfc3339("2025-03-01T23:59:59Z"));
}

}  // namespace
}  // namespace quelby::notes
