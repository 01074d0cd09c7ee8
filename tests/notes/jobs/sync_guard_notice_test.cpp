// A deletion guard that trips tells the user once, not every cycle; a mass
// deletion held back from the cloud is offered, and accepting it deletes the
// batch here.
#include <nlohmann/json.hpp>

#include "notes/jobs/held_deletions.h"
#include "notes/jobs/sync_cycle.h"
#include "notes/jobs/sync_jobs_fixture.h"
#include "notes/jobs/sync_kinds.h"
#include "notes/store/note_ops.h"
#include "notes/store/notebook_ops.h"
#include "notes/sync/notes_cloud_sync.h"

namespace quelby::notes {
namespace {

using testing::kEmail;
using testing::kToken;

class GuardNotices : public testing::SyncJobsFixture {
protected:
  static SyncOutcome tripped(bool trip) {
    SyncOutcome o{"cursor-1"};
    o.guarded_kinds = {"boards", "cards", "boards+cards"};
    if (trip) o.guard_trips = {GuardTrip{"cards", GuardSide::Pull, 14, 16}};
    return o;
  }
  void cycle() { ASSERT_TRUE(run_sync_cycle(ctx(), boards_cycle_kind(ctx()), kEmail, kToken, "")); }
  std::size_t notices() { return events_named("notification-received").size(); }
  // Another computer deleted a notebook with its 12 notes; the cloud says so.
  void notebook_deleted_elsewhere() {
    auto book = notes_create_notebook(notes_file(), "Project");
    ASSERT_TRUE(book);
    nlohmann::json rows = nlohmann::json::array();
    for (int i = 0; i < 12; ++i) {
      auto n = notes_create_note(notes_file(), book->id, "n" + std::to_string(i), "", NoteSource::Manual, {});
      ASSERT_TRUE(n);
      rows.push_back({{"client_id", n->id}, {"title", "t"}, {"content", ""}, {"updated_at", "2030-01-01T00:00:00Z"},
                      {"deleted_at", "2030-01-01T00:00:00Z"}});
    }
    cloud.set_reply("GET", "/api/notes", test::FakeResponse::json(rows.dump()));
    cloud.set_reply("GET", "/api/folders",
                    test::FakeResponse::json(nlohmann::json::array({{{"client_id", book->id}, {"name", "Project"},
                                                                      {"updated_at", "2030-01-01T00:00:00Z"},
                                                                      {"deleted_at", "2030-01-01T00:00:00Z"}}})
                                                 .dump()));
  }
  static std::int64_t live() {
    const NotesStore s = notes_file().load();
    return std::count_if(s.notes.begin(), s.notes.end(), [](const Note& n) { return n.live(); }) +
           std::count_if(s.notebooks.begin(), s.notebooks.end(), [](const Notebook& b) { return b.live(); });
  }
  // What a new run of the program starts from: nothing in memory.
  void restart() {
    notes->held_deletions.value.clear();
    notes->guard_notices.value.clear();
    held_deletions_restore(h(), dir.path());
  }
};

TEST_F(GuardNotices, OnceWhileItKeepsTrippingAndAgainAfterItCleared) {
  for (bool trip : {true, true, true, false, true}) boards.answer(tripped(trip));
  cycle();
  ASSERT_EQ(notices(), 1u);
  const auto items = notifications->inbox.load().items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].category, "sync");
  EXPECT_EQ(items[0].title, "Deletions from the cloud held back");
  EXPECT_EQ(items[0].body,
            "The cloud asked to delete 14 of the 16 cards on this computer at once. None of them was deleted here; "
            "they are asked for again at every sync until fewer would go.");
  cycle();
  cycle();
  EXPECT_EQ(notices(), 1u);
  cycle();  // cleared
  EXPECT_EQ(notices(), 1u);
  cycle();  // and tripped anew
  EXPECT_EQ(notices(), 2u);
  EXPECT_EQ(notifications->inbox.load().items.size(), 1u);  // the newer notice replaced the older
}

// Another computer deleted a notebook with its 12 notes: the guard holds the
// batch, the notice offers it, and the user's yes deletes it here.
TEST_F(GuardNotices, AHeldMassDeletionIsOfferedAndAcceptingItDeletesTheBatchHere) {
  notebook_deleted_elsewhere();
  ASSERT_TRUE(run_sync_cycle(ctx(), notes_cycle_kind(ctx()), kEmail, kToken, ""));
  const auto items = notifications->inbox.load().items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].action_kind, "apply-held-deletions");
  EXPECT_EQ(items[0].action_label, "Delete them here");
  EXPECT_EQ(items[0].action_url, "notes:pull");
  ASSERT_EQ(live(), 13);  // nothing deleted yet, the notebook kept with its notes

  auto unknown = sync_apply_held_deletions(ctx(), "anything:pull");
  ASSERT_FALSE(unknown) << "applied " << *unknown;
  EXPECT_EQ(unknown.error().message, "Unknown deletion guard: anything:pull");
  auto applied = sync_apply_held_deletions(ctx(), "notes:pull");
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(*applied, 13u);
  EXPECT_EQ(live(), 0);
  EXPECT_TRUE(notifications->inbox.load().items.empty());
  auto again = sync_apply_held_deletions(ctx(), "notes:pull");
  ASSERT_FALSE(again) << "applied " << *again;
  EXPECT_EQ(again.error().message, "Nothing is held back for notes:pull");
  // The next cycle finds nothing to hold and moves on.
  auto next = run_sync_cycle(ctx(), notes_cycle_kind(ctx()), kEmail, kToken, "");
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->guard_trips.empty());
  EXPECT_EQ(next->cursor, "2030-01-01T00:00:00Z");
}

// A restart forgets nothing the guard held: the notice it left in the inbox
// still deletes the batch, and is not told again while the guard holds it.
TEST_F(GuardNotices, AHeldDeletionIsStillOfferedAfterARestart) {
  notebook_deleted_elsewhere();
  ASSERT_TRUE(run_sync_cycle(ctx(), notes_cycle_kind(ctx()), kEmail, kToken, ""));
  ASSERT_EQ(notices(), 1u);
  restart();
  ASSERT_EQ(notifications->inbox.load().items.size(), 1u);
  ASSERT_TRUE(run_sync_cycle(ctx(), notes_cycle_kind(ctx()), kEmail, kToken, ""));
  EXPECT_EQ(notices(), 1u);
  restart();
  auto applied = sync_apply_held_deletions(ctx(), "notes:pull");
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(*applied, 13u);
  EXPECT_EQ(live(), 0);
  EXPECT_TRUE(notifications->inbox.load().items.empty());
  // Accepted, nothing is kept for the next run.
  restart();
  auto again = sync_apply_held_deletions(ctx(), "notes:pull");
  ASSERT_FALSE(again) << "applied " << *again;
  EXPECT_EQ(again.error().message, "Nothing is held back for notes:pull");
}

// A notice whose deletions no file keeps (lost, or left by a run that kept
// them only in memory) leaves the inbox at start rather than offering
// nothing.
TEST_F(GuardNotices, ANoticeOfDeletionsNothingHoldsLeavesTheInboxAtStart) {
  notebook_deleted_elsewhere();
  ASSERT_TRUE(run_sync_cycle(ctx(), notes_cycle_kind(ctx()), kEmail, kToken, ""));
  ASSERT_EQ(notifications->inbox.load().items.size(), 1u);
  std::filesystem::remove(dir.path() / std::string(kHeldDeletionsFileName));
  restart();
  EXPECT_TRUE(notifications->inbox.load().items.empty());
  EXPECT_EQ(live(), 13);
}

// A second computer of the account (its own configuration folder) deletes a
// notebook with its 12 notes through the same cloud, which keeps the rows;
// this computer runs its notes cycles as the program does.
class HeldOfferTwoComputers : public GuardNotices {
protected:
  void SetUp() override {
    GuardNotices::SetUp();
    cloud.keep_records();
  }
  void sync_here() { ASSERT_TRUE(run_sync_cycle(ctx(), notes_cycle_kind(ctx()), kEmail, kToken, sync_cursor())); }
  std::string sync_cursor() { return sync_cursor_read(ctx(), &settings::AppSettings::notes_last_sync_at); }
  void sync_there() {
    auto out = notes_cloud_sync(there, {*core::HttpClient::create(), cloud.base_url(), kToken}, there_cursor);
    ASSERT_TRUE(out) << out.error().message;
    there_cursor = out->cursor;
  }
  // The notebook and its notes made here, synced to both computers, then
  // deleted there.
  void deleted_there() {
    auto book = notes_create_notebook(notes_file(), "Project");
    ASSERT_TRUE(book);
    book_id = book->id;
    for (int i = 0; i < 12; ++i) {
      auto n = notes_create_note(notes_file(), book_id, "n" + std::to_string(i), "", NoteSource::Manual, {});
      ASSERT_TRUE(n);
      note_ids.push_back(n->id);
    }
    sync_here();
    sync_there();
    ASSERT_TRUE(notes_delete_notebook(there, book_id));
    sync_there();
    sync_here();
    ASSERT_EQ(offer().action_url, "notes:pull");
  }
  notifications::Notification offer() {
    for (const auto& item : notifications->inbox.load().items)
      if (item.action_kind == "apply-held-deletions") return item;
    return {};
  }
  std::vector<notifications::Notification> inbox() { return notifications->inbox.load().items; }

  test::TempDir elsewhere;
  NotesFile there{elsewhere / "notes.json"};
  std::string there_cursor, book_id;
  std::vector<std::string> note_ids;
};

// The batch offered stays held although the next cycles count too few to
// trip the guard (13 more notes made here): nothing is deleted without the
// user's word, and "Delete them here" then deletes the batch.
TEST_F(HeldOfferTwoComputers, AnOfferedBatchWaitsForTheAnswerWhenFewerWouldTripTheGuard) {
  deleted_there();
  for (int i = 0; i < 13; ++i) ASSERT_TRUE(notes_create_note(notes_file(), "default", "more", "", NoteSource::Manual, {}));
  for (int cycle = 0; cycle < 2; ++cycle) sync_here();
  ASSERT_EQ(live(), 13 + 13 + 1) << "nothing deleted without the user's word";
  EXPECT_EQ(offer().action_url, "notes:pull");
  EXPECT_NE(offer().body.find("they wait for your answer"), std::string::npos) << offer().body;
  auto applied = sync_apply_held_deletions(ctx(), "notes:pull");
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(*applied, 13u);
  EXPECT_EQ(live(), 13 + 1);  // the 13 notes made since, and "Notes"
  sync_here();
  sync_there();
  std::set<std::string> here_ids, there_ids;
  for (const auto& n : notes_file().load().notes)
    if (n.live()) here_ids.insert(n.id);
  for (const auto& n : there.load().notes)
    if (n.live()) there_ids.insert(n.id);
  EXPECT_EQ(here_ids, there_ids);
  EXPECT_EQ(here_ids.size(), 13u);
}

// The other computer brings the notes back before the user answers: the
// batch no longer stands, its offer leaves the inbox with a word, and no note
// is deleted here.
TEST_F(HeldOfferTwoComputers, AnOfferWhoseBatchNoLongerStandsIsWithdrawnWithAWord) {
  deleted_there();
  for (const auto& id : note_ids) ASSERT_TRUE(notes_restore_note(there, id));
  sync_there();
  sync_here();
  EXPECT_EQ(live(), 13);
  const auto items = inbox();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].action_kind.value_or("").empty()) << "no offer is left to press";
  EXPECT_EQ(items[0].title, "Held deletions no longer asked for");
  EXPECT_EQ(items[0].body,
            "The cloud no longer asks to delete the 13 notes and notebooks held back on this computer: they were "
            "changed or brought back since, here or on another computer. None of them was deleted here.");
  EXPECT_EQ(sync_apply_held_deletions(ctx(), "notes:pull").error().message, "Nothing is held back for notes:pull");
}

}  // namespace
}  // namespace quelby::notes
