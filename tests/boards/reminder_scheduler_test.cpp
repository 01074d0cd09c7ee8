// The reminder scheduler's passes over real notes and board stores, with a
// set clock and a recording delivery.
#include "boards/reminder_scheduler.h"

#include "boards/boards_fixture.h"
#include "notes/store/note_due.h"
#include "notes/store/notes_store.h"
#include "support/log_capture.h"

namespace quelby::boards {
namespace {

using SysTime = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;

// Each fixture test writes a notes or boards store to disk, sets the clock and runs passes, then
// checks which notices were raised and often which fired marks were stored. A pass asks the notify
// callback to deliver each notice, and the callback's answer decides whether the moment is marked
// as fired or offered again. Since marks live in the stores, a second pass shows whether they
// hold. The last test calls due_leads directly to pin down the edges of the lead window.
SysTime utc_at(std::string_view iso) { return *notes::due_time_instant(iso); }

notes::Note sched_note(std::string id, std::string title = "Task") {
  notes::Note n;
  n.id = std::move(id);
  n.title = std::move(title);
  n.notebook_id = "default";
  // Both stamps lie well before the test clock, so a pass that touched updated_at would show.
  n.created_at = n.updated_at = "2025-01-01T00:00:00Z";
  return n;
}

class ReminderPass : public testing::BoardsTest {
protected:
  void SetUp() override {
    BoardsTest::SetUp();
    now = utc_at("2025-03-01T12:00:00Z");
  }
  // One pass; the notices it raised, by dedup key.
  std::vector<std::string> pass() {
    std::vector<std::string> raised;
    ReminderPassOptions o;
    // The callbacks read now and deliver when they are called, so a test changes them between
    // passes without rebuilding anything.
    o.now = [this] { return now; };
    o.notify = [&](const ReminderNotice& n) {
      raised.push_back(n.dedup_key);
      notices.push_back(n);
      return deliver;
    };
    reminder_scheduler_pass(file, settings, o);
    return raised;
  }
  // Replaces the whole notes store, including the "default" notebook that sched_note files its
  // notes under.
  void put_notes(std::vector<notes::Note> list) {
    notes::NotesStore s;
    s.notebooks.push_back({"default", "Notes", "1", "1", std::nullopt});
    s.notes = std::move(list);
    save_notes(s);
  }
  void put_cards(std::vector<Card> cards, std::vector<Board> boards = {board("b1", "Work", {column("c", "To do", 0)})}) {
    BoardStore s;
    s.boards = std::move(boards);
    s.cards = std::move(cards);
    save(s);
  }
  notes::Note stored_note(const std::string& id) {
    for (auto& n : notes::notes_file().load().notes)
      if (n.id == id) return n;
    // An unknown id gives a default note, so a check that a mark is unset does not prove that the
    // note exists.
    return {};
  }
  Card stored_card(const std::string& id) {
    for (auto& c : load().cards)
      if (c.id == id) return c;
    return {};
  }

  SysTime now;
  bool deliver = true;
  ReminderSettings settings;
  std::vector<ReminderNotice> notices;
};

TEST_F(ReminderPass, EachMomentFiresOnceInPassOrder) {
  auto n = sched_note("n1");
  n.reminder_at = "2025-03-01T11:00:00Z";
  n.is_todo = true;
  n.todo_due = "2025-03-01T11:30:00Z";
  auto c = card("k1", "b1", "c", 1, "Ship");
  c.due = "2025-03-01T10:00:00Z";
  c.reminder_at = "2025-03-01T09:00:00Z";
  put_notes({n});
  put_cards({c});

  // The order is by kind, not by time: notes come before cards, and the card's due time at 10:00
  // is raised before its reminder at 09:00.
  EXPECT_EQ(pass(), (std::vector<std::string>{"note-rem:n1", "note-due:n1", "card-due:k1", "card-rem:k1"}));
  EXPECT_TRUE(stored_note("n1").reminder_fired);
  EXPECT_TRUE(stored_note("n1").todo_due_fired);
  EXPECT_EQ(stored_note("n1").updated_at, "2025-01-01T00:00:00Z");  // a mark is no edit
  EXPECT_TRUE(stored_card("k1").reminder_fired);
  EXPECT_TRUE(stored_card("k1").reminder_at_fired);
  EXPECT_TRUE(pass().empty());
}

TEST_F(ReminderPass, DisabledFiresNothingAndSwitchingOnFiresWhatWasMissed) {
  auto n = sched_note("n1");
  n.reminder_at = "2024-01-01T00:00:00Z";
  put_notes({n});
  settings.enabled = false;
  EXPECT_TRUE(pass().empty());
  // A disabled pass leaves no mark, which is why the moment is still open once reminders are
  // switched on, even after more than a year.
  EXPECT_FALSE(stored_note("n1").reminder_fired);
  settings.enabled = true;
  EXPECT_EQ(pass(), std::vector<std::string>{"note-rem:n1"});
}

TEST_F(ReminderPass, TrashBlanksAndCompletedTodos) {
  auto trashed = sched_note("trash");
  trashed.reminder_at = "2025-03-01T11:00:00Z";
  trashed.deleted_at = "2025-03-01T11:00:00Z";
  auto blank = sched_note("blank");
  blank.reminder_at = "   ";
  auto done = sched_note("done");
  done.is_todo = true;
  done.reminder_at = "2025-03-01T11:00:00Z";
  done.todo_due = "2025-03-01T11:00:00Z";
  done.todo_completed = "2025-03-01T10:00:00Z";
  done.lead_times = std::vector<std::uint32_t>{60};
  auto later = sched_note("later");
  later.reminder_at = "2025-03-01T12:00:01Z";
  put_notes({trashed, blank, done, later});
  EXPECT_EQ(pass(), std::vector<std::string>{"note-rem:done"});
}

TEST_F(ReminderPass, CardsOfDeletedOrMissingBoardsAndCompletedCardsNeverFire) {
  auto gone = board("b2", "Old", {column("c", "x", 0)});
  gone.deleted_at = "2025-01-02T00:00:00Z";
  auto on_gone = card("k2", "b2", "c", 1);
  on_gone.due = "2025-01-01T00:00:00Z";
  auto orphan = card("k3", "nowhere", "c", 1);
  orphan.due = "2025-01-01T00:00:00Z";
  auto done = card("k4", "b1", "c", 1);
  done.reminder_at = "2025-01-01T00:00:00Z";
  done.completed = "2025-01-01T00:00:00Z";
  auto garbage = card("k5", "b1", "c", 1);
  // A due text that is no time is skipped and does not stop the pass.
  garbage.due = "soon";
  put_cards({on_gone, orphan, done, garbage}, {board("b1", "Work", {column("c", "x", 0)}), gone});
  EXPECT_TRUE(pass().empty());
  EXPECT_TRUE(pass().empty());
}

TEST_F(ReminderPass, DueTimesWithOffsetsAndBareDates) {
  auto offset = card("k1", "b1", "c", 1);
  // 09:00 at +02:00 is 07:00 UTC, so the passes below sit one second before it and exactly on it.
  offset.due = "2025-03-01T09:00:00+02:00";
  auto bare_card = card("k2", "b1", "c", 1);
  // Blanks around the date are accepted.
  bare_card.due = " 2025-03-01 ";
  auto bare_note = sched_note("n1");
  bare_note.is_todo = true;
  bare_note.todo_due = "2025-03-01";
  bare_note.lead_times = std::vector<std::uint32_t>{60};
  put_notes({bare_note});
  put_cards({offset, bare_card});

  now = utc_at("2025-03-01T06:59:59Z");
  EXPECT_TRUE(pass().empty());
  now = utc_at("2025-03-01T07:00:00Z");
  EXPECT_EQ(pass(), std::vector<std::string>{"card-due:k1"});
  // A bare date is the end of that day, for cards and notes alike: the
  // note's lead hour starts at 22:59:59.
  now = utc_at("2025-03-01T22:59:58Z");
  EXPECT_TRUE(pass().empty());
  now = utc_at("2025-03-01T22:59:59Z");
  EXPECT_EQ(pass(), std::vector<std::string>{"note-lead:n1:60"});
  now = utc_at("2025-03-01T23:59:58Z");
  EXPECT_TRUE(pass().empty());
  now = utc_at("2025-03-01T23:59:59Z");
  // At the due second itself the due notice fires.
  EXPECT_EQ(pass(), (std::vector<std::string>{"note-due:n1", "card-due:k2"}));
}

TEST_F(ReminderPass, LeadListsZeroesRepeatsAndTheGlobalDefault) {
  settings.default_leads = {15};
  auto both = sched_note("both");
  both.todo_due = "2025-03-01T12:30:00Z";
  // With the clock at 12:00 and due at 12:30, the day lead opened yesterday and the hour lead at
  // 11:30, so both are open. Zero is dropped, the repeated 1440 fires once, and the listed order
  // is kept.
  both.lead_times = std::vector<std::uint32_t>{1440, 0, 60, 1440};
  auto empty = sched_note("empty");
  empty.todo_due = "2025-03-01T12:10:00Z";
  // An empty list means no leads at all, whereas a list left unset, as in "fallback", takes the
  // default 15, whose window opened at 11:55.
  empty.lead_times = std::vector<std::uint32_t>{};
  auto fallback = sched_note("fallback");
  fallback.todo_due = "2025-03-01T12:10:00Z";
  auto past = sched_note("past");
  past.todo_due = "2025-03-01T11:59:00Z";
  // The due notice is already marked, so only the lead could fire, and its window closed at 11:59.
  past.todo_due_fired = true;
  past.lead_times = std::vector<std::uint32_t>{60};
  auto c = card("k1", "b1", "c", 1);
  c.due = "2025-03-01T13:00:00Z";
  // Due at 13:00, the 120 lead opened at 11:00 but the 55 lead opens at 12:05, so it waits for the
  // pass at 12:06.
  c.lead_times = std::vector<std::uint32_t>{120, 120, 55};
  put_notes({both, empty, fallback, past});
  put_cards({c});

  EXPECT_EQ(pass(), (std::vector<std::string>{"note-lead:both:1440", "note-lead:both:60", "note-lead:fallback:15",
                                              "card-lead:k1:120"}));
  EXPECT_EQ(stored_note("both").lead_fired, (std::vector<std::uint32_t>{1440, 60}));
  EXPECT_TRUE(stored_note("past").lead_fired.empty());
  EXPECT_EQ(stored_card("k1").lead_fired, std::vector<std::uint32_t>{120});
  EXPECT_TRUE(pass().empty());
  now = utc_at("2025-03-01T12:06:00Z");
  EXPECT_EQ(pass(), std::vector<std::string>{"card-lead:k1:55"});
}

TEST_F(ReminderPass, AnUndeliveredNoticeIsOfferedAgainAndTheOthersStillRun) {
  auto a = sched_note("a");
  a.reminder_at = "2025-03-01T11:00:00Z";
  auto b = sched_note("b");
  b.reminder_at = "2025-03-01T11:00:00Z";
  put_notes({a, b});
  deliver = false;
  EXPECT_EQ(pass(), (std::vector<std::string>{"note-rem:a", "note-rem:b"}));
  // A refused delivery stores no mark, so both notices come again, and the refusal of "a" does not
  // keep "b" from its turn.
  EXPECT_EQ(pass(), (std::vector<std::string>{"note-rem:a", "note-rem:b"}));
  deliver = true;
  EXPECT_EQ(pass().size(), 2u);
  EXPECT_TRUE(pass().empty());
}

TEST_F(ReminderPass, AMarkThatCannotBeSavedIsLoggedAndFiresAgain) {
  auto c = card("k1", "b1", "c", 1, "Ship");
  c.due = "2025-03-01T10:00:00Z";
  put_cards({c});
  std::filesystem::create_directories(root / "boards" / "boards.json.tmp");  // the save's temporary cannot be written
  test::LogCapture log;
  EXPECT_EQ(pass(), std::vector<std::string>{"card-due:k1"});
  EXPECT_EQ(log.count("[reminder] failed to mark card reminder fired for k1: "), 1u);
  // The notice went out but its mark was not stored, so the user is told twice rather than never.
  EXPECT_EQ(pass(), std::vector<std::string>{"card-due:k1"});
}

TEST(ReminderLeads, TheWindowIsDueMinusTheLeadUpToDue) {
  // The arguments are due and now in seconds, the leads in minutes and the leads already fired. 60
  // minutes are 3600 seconds, so the window opens at 10000 - 3600 = 6400, inclusive.
  EXPECT_EQ(due_leads(10000, 6400, {60}, {}), std::vector<std::uint32_t>{60});
  EXPECT_TRUE(due_leads(10000, 6399, {60}, {}).empty());
  // The due second is outside the window; from there on the due notice takes over.
  EXPECT_TRUE(due_leads(10000, 10000, {60}, {}).empty());
  // 100 - 3600 would fall below zero, so the window starts at 0 and a clock of 0 is inside it.
  EXPECT_EQ(due_leads(100, 0, {60}, {}), std::vector<std::uint32_t>{60});  // the start floors at 0
  EXPECT_TRUE(due_leads(10000, 9000, {60}, {60}).empty());
}

}  // namespace
}  // namespace quelby::boards
