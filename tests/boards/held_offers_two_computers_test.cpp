// Two guards trip in one cycle on this computer (the program's notes and
// boards syncs): another computer of the account, with its own
// configuration folder, deleted a notebook with its notes and a board with
// its cards through the same cloud. The user accepts one offer; the other
// must stay true while it waits for the answer, however few its batch
// counts later, and "Delete them here" then deletes that batch too.
#include "boards/board_ops.h"
#include "boards/boards_cloud_sync.h"
#include "boards/boards_store.h"
#include "boards/boards_sync.h"
#include "boards/card_ops.h"
#include "notes/jobs/held_deletions.h"
#include "notes/jobs/sync_cycle.h"
#include "notes/jobs/sync_jobs_fixture.h"
#include "notes/jobs/sync_kinds.h"
#include "notes/store/note_ops.h"
#include "notes/store/notebook_ops.h"
#include "notes/sync/notes_cloud_sync.h"

namespace quelby::boards {
namespace {

using notes::testing::kEmail;
using notes::testing::kToken;

class HeldOffersTwoGuards : public notes::testing::SyncJobsFixture {
protected:
  void SetUp() override {
    start_jobs([this](notes::SyncServices& s) {
      s.boards.engine = boards_sync_engine(here, notes::held_offers(notes, {"boards:pull", "cards:pull"}));
      s.boards.apply_held = [this](const std::vector<notes::HeldDeletion>& held) {
        return boards_apply_held_deletions(here, held);
      };
    });
    set([](settings::AppSettings& s) { s.boards_sync_enabled = true; });
    cloud.keep_records();
  }
  // This computer's cycles, as the program runs them.
  void sync_here() {
    auto c = ctx();
    ASSERT_TRUE(notes::run_sync_cycle(c, notes::notes_cycle_kind(c), kEmail, kToken,
                                      notes::sync_cursor_read(c, &settings::AppSettings::notes_last_sync_at)));
    ASSERT_TRUE(notes::run_sync_cycle(c, notes::boards_cycle_kind(c), kEmail, kToken,
                                      notes::sync_cursor_read(c, &settings::AppSettings::boards_last_sync_at)));
  }
  void sync_there() {
    const notes::CloudSyncEndpoint to{*core::HttpClient::create(), cloud.base_url(), kToken};
    auto n = notes::notes_cloud_sync(there_notes, to, there_notes_cursor);
    ASSERT_TRUE(n) << n.error().message;
    there_notes_cursor = n->cursor;
    auto b = boards_cloud_sync(there_boards, to, there_boards_cursor);
    ASSERT_TRUE(b) << b.error().message;
    there_boards_cursor = b->cursor;
  }
  std::vector<std::string> offers() {
    std::vector<std::string> out;
    for (const auto& item : notifications->inbox.load().items)
      if (item.action_kind == "apply-held-deletions") out.push_back(item.action_url.value_or(""));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t live_cards() {
    auto lock = boards_lock(here);
    std::size_t n = 0;
    for (const auto& c : lock.boards_store_load().cards) n += c.live() ? 1 : 0;
    return n;
  }
  std::size_t live_notes() {
    std::size_t n = 0;
    for (const auto& note : notes::notes_file().load().notes) n += note.live() ? 1 : 0;
    return n;
  }

  BoardsFile here{dir / "boards.json", BoardsFileOptions{notes::notes_file()}};
  test::TempDir elsewhere;
  notes::NotesFile there_notes{elsewhere / "notes.json"};
  BoardsFile there_boards{elsewhere / "boards.json", BoardsFileOptions{there_notes}};
  std::string there_notes_cursor, there_boards_cursor;
};

TEST_F(HeldOffersTwoGuards, AcceptingOneOfferLeavesTheOtherTrue) {
  auto book = notes::notes_create_notebook(notes::notes_file(), "Project");
  auto board = create_board(here, "Plan");
  ASSERT_TRUE(book && board);
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(notes::notes_create_note(notes::notes_file(), book->id, "n", "", notes::NoteSource::Manual, {}));
    ASSERT_TRUE(create_card(here, board->id, std::nullopt, "c" + std::to_string(i)));
  }
  sync_here();
  sync_there();
  ASSERT_TRUE(notes::notes_delete_notebook(there_notes, book->id));
  ASSERT_TRUE(delete_board(there_boards, board->id));
  sync_there();
  sync_here();  // both pull guards trip in this one round
  ASSERT_EQ(offers(), (std::vector<std::string>{"cards:pull", "notes:pull"}));

  auto notes_applied = notes::sync_apply_held_deletions(ctx(), "notes:pull");
  ASSERT_TRUE(notes_applied) << notes_applied.error().message;
  EXPECT_EQ(*notes_applied, 13u);
  EXPECT_EQ(live_notes(), 0u);
  EXPECT_EQ(offers(), (std::vector<std::string>{"cards:pull"}));

  // Cards made here meanwhile: the held batch alone would no longer trip
  // the guard (12 of 33), and must not be applied without the user's word.
  auto other = create_board(here, "Other");
  ASSERT_TRUE(other);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(create_card(here, other->id, std::nullopt, "new " + std::to_string(i)));
  for (int cycle = 0; cycle < 2; ++cycle) sync_here();
  EXPECT_EQ(live_cards(), 32u);
  EXPECT_EQ(offers(), (std::vector<std::string>{"cards:pull"}));
  auto cards_applied = notes::sync_apply_held_deletions(ctx(), "cards:pull");
  ASSERT_TRUE(cards_applied) << cards_applied.error().message;
  EXPECT_EQ(*cards_applied, 13u);  // the board and its 12 cards
  EXPECT_EQ(live_cards(), 20u);
  EXPECT_TRUE(offers().empty());
}

}  // namespace
}  // namespace quelby::boards
