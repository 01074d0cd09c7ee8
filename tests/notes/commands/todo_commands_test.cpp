// The to-do and reminder commands over the bridge: the store change, the
// index, the calendar entry and the stale inbox notices.
#include "notes/commands/note_commands_fixture.h"
#include "notes/search/live_queries.h"

namespace quelby::notes {
namespace {

using testing::commands_notebook;
using testing::search_note;

// n1 is a to-do whose due notice and 60-minute lead are already marked as fired. Its inbox notices
// stand beside two that look alike but must survive: one for n10, whose id begins with n1, and one
// for a card with the same id.
class TodoCommands : public testing::NoteCommandsFixture {
protected:
  void SetUp() override {
    NotesStore store;
    store.notebooks = {commands_notebook("nb1", "Work")};
    auto todo = search_note("n1", "Taxes", "file them", {}, "nb1");
    todo.is_todo = true;
    todo.todo_due = "2026-04-30T09:00:00Z";
    todo.todo_due_fired = true;
    todo.lead_fired = {60};
    todo.reminder_at = "2026-04-29T09:00:00Z";
    store.notes = {todo, search_note("n2", "Plain", "text", {}, "nb1"),
                   search_note("n10", "Other", "x", {}, "nb1")};
    seed(store);
    start_commands();
    // The n10 key catches a clean-up that matches on "note-lead:n1" without the closing colon, and
    // the card key one that matches on the id alone.
    for (const char* key : {"note-due:n1", "note-rem:n1", "note-lead:n1:60", "note-lead:n1:15", "note-lead:n10:15",
                            "card-due:n1"})
      notice(key);
    // Drops the events of the setup but leaves the six notices in the inbox; later tests count
    // them.
    clear();
  }
  // For live notes only: the result is dereferenced without a check, so the id must exist and not
  // be in the trash.
  Note stored(const std::string& id) { return *notes_get_live_note(file(), id); }
};

TEST_F(TodoCommands, ResettingTheSameDueKeepsTheFiredFlagsButDropsTheNotices) {
  open_db();
  // The due is the one already stored. Since nothing moved, the fired marks stay and the reminder
  // would not be due a second time.
  auto note = ok("set_todo_due", {{"noteId", "n1"}, {"due", "2026-04-30T09:00:00Z"}});
  EXPECT_EQ(note["todo_due_fired"], true);
  EXPECT_EQ(stored("n1").lead_fired, (std::vector<std::uint32_t>{60}));
  // The due notice and both lead notices of n1 go, while the reminder notice stays. Keys compare
  // by character, and "0" sorts before ":", so n10 stands ahead of n1 in such lists.
  EXPECT_EQ(notices(), (std::vector<std::string>{"card-due:n1", "note-lead:n10:15", "note-rem:n1"}));
  EXPECT_EQ(calendar_log(), (std::vector<std::string>{"refresh:n1"}));
  EXPECT_EQ(rows("fts_notes", "n1"), 1);
  // Three notices were dropped, yet one event is expected for the lot.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"notification-received"}));
}

TEST_F(TodoCommands, ClearingTheDueInEveryFormResetsItAndADueMakesATodo) {
  for (const Json& cleared : {Json(nullptr), Json("   ")}) {
    auto note = ok("set_todo_due", {{"noteId", "n1"}, {"due", cleared}});
    EXPECT_TRUE(note["todo_due"].is_null()) << cleared;
    EXPECT_EQ(note["todo_due_fired"], false) << cleared;
    // Sets a due again, so the next form in the loop has something to clear.
    ASSERT_TRUE(ok("set_todo_due", {{"noteId", "n1"}, {"due", "2026-05-01T00:00:00Z"}}).is_object());
  }
  // Leaving the key out is the third way to clear the due, after null and blanks.
  EXPECT_TRUE(ok("set_todo_due", {{"noteId", "n1"}})["todo_due"].is_null());
  // n2 was no to-do before; giving it a due makes it one, and the spaces around the time are
  // trimmed.
  auto made = ok("set_todo_due", {{"noteId", "n2"}, {"due", " 2026-06-01T00:00:00Z "}});
  EXPECT_EQ(made["is_todo"], true);
  EXPECT_EQ(made["todo_due"], "2026-06-01T00:00:00Z");
  // A date, as the reference promises: an all-day due.
  EXPECT_EQ(ok("set_todo_due", {{"noteId", "n2"}, {"due", "2026-12-25"}})["todo_due"], "2026-12-25");
}

TEST_F(TodoCommands, ReminderTouchesOnlyItsOwnNoticeAndNoCalendar) {
  auto note = ok("set_reminder", {{"noteId", "n1"}, {"reminderAt", "2026-04-29T10:00:00Z"}});
  EXPECT_EQ(note["reminder_at"], "2026-04-29T10:00:00Z");
  // Five of the six notices remain; note-rem:n1 is the one removed.
  EXPECT_EQ(notices(), (std::vector<std::string>{"card-due:n1", "note-due:n1", "note-lead:n10:15", "note-lead:n1:15",
                                                 "note-lead:n1:60"}));
  EXPECT_TRUE(calendar_log().empty());
}

TEST_F(TodoCommands, LeadTimesAreStrictUnsignedAndAnEmptyListDiffersFromNone) {
  const auto before = file().load();
  // 4294967296 is one more than 32 unsigned bits can hold and must be refused, not wrapped round
  // to 0. Negative numbers, fractions and a bare string are refused too.
  for (const Json& bad : {Json::array({-5}), Json::array({1.5}), Json::array({4294967296ull}), Json("15")}) {
    EXPECT_FALSE(error("set_note_lead_times", {{"noteId", "n1"}, {"leadTimes", bad}}).empty()) << bad;
  }
  EXPECT_EQ(file().load(), before);
  EXPECT_EQ(notices().size(), 6u);

  auto none = ok("set_note_lead_times", {{"noteId", "n1"}, {"leadTimes", Json::array()}});
  // An empty list is stored as a list with no entries, while null further down stores no value at
  // all; the two must not be merged.
  EXPECT_EQ(stored("n1").lead_times, std::vector<std::uint32_t>{});
  // The seeded mark for 60 is gone, as the new setting starts with nothing fired.
  EXPECT_TRUE(stored("n1").lead_fired.empty());
  EXPECT_EQ(notices(), (std::vector<std::string>{"card-due:n1", "note-due:n1", "note-lead:n10:15", "note-rem:n1"}));
  ASSERT_TRUE(ok("set_note_lead_times", {{"noteId", "n1"}, {"leadTimes", nullptr}}).is_object());
  EXPECT_EQ(stored("n1").lead_times, std::nullopt);
  // Both ends of the allowed range, 4294967295 and 0, are accepted and kept in the order given.
  ASSERT_TRUE(ok("set_note_lead_times", {{"noteId", "n1"}, {"leadTimes", {4294967295u, 0}}}).is_object());
  EXPECT_EQ(stored("n1").lead_times, (std::vector<std::uint32_t>{4294967295u, 0}));
  EXPECT_TRUE(calendar_log().empty());
}

TEST_F(TodoCommands, CompletingDropsTheNoticesAndReopeningKeepsThem) {
  auto done = ok("toggle_todo_complete", {{"noteId", "n1"}});
  EXPECT_TRUE(done["todo_completed"].is_string());
  // Completing removes the due, reminder and lead notices of n1, so the two look-alikes are what
  // is left.
  EXPECT_EQ(notices(), (std::vector<std::string>{"card-due:n1", "note-lead:n10:15"}));
  // Completing removed this notice, so it is put back; without it, reopening would have nothing of
  // n1's to keep.
  notice("note-due:n1");
  auto reopened = ok("toggle_todo_complete", {{"noteId", "n1"}});
  EXPECT_TRUE(reopened["todo_completed"].is_null());
  EXPECT_EQ(notices(), (std::vector<std::string>{"card-due:n1", "note-due:n1", "note-lead:n10:15"}));
  EXPECT_EQ(calendar_log(), (std::vector<std::string>{"refresh:n1", "refresh:n1"}));
}

TEST_F(TodoCommands, ATrashedNoteIsNotFoundAndNothingFollows) {
  ASSERT_TRUE(ok("delete_note", {{"noteId", "n1"}}).is_null());
  // Clears the events of the delete but not the inbox or the calendar log, which is why its
  // "remove:n1" is still expected at the end.
  clear();
  const std::vector<std::pair<std::string, Json>> calls{
      {"set_todo_due", {{"noteId", "n1"}, {"due", "2026-05-01T00:00:00Z"}}},
      {"set_reminder", {{"noteId", "n1"}}},
      {"set_note_lead_times", {{"noteId", "n1"}, {"leadTimes", {5}}}},
      {"toggle_todo_complete", {{"noteId", "n1"}}}};
  for (const auto& [command, args] : calls) EXPECT_EQ(error(command, args), "Note not found: n1") << command;
  // All six notices are still there: neither the move to the trash nor the four refused calls
  // touched the inbox.
  EXPECT_EQ(notices().size(), 6u);
  EXPECT_EQ(calendar_log(), (std::vector<std::string>{"remove:n1"}));
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace quelby::notes
