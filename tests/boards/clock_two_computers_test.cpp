// Two computers of one account (two configuration folders) on one fake cloud
// that keeps its rows and stamps them by its own clock; each computer has a
// clock of its own, ahead of the cloud's, behind it, or put right. A change
// made after its computer saw another one wins over it wherever it was made,
// for notes, notebooks, boards and cards; an edit made in the second of its
// own push is not undone when that push comes back; a deletion made after
// the other computer's edit stands; and the cards deleted here leave
// boards.json once the cloud holds their deletion.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "boards/board_ops.h"
#include "boards/boards_cloud_sync.h"
#include "boards/boards_store.h"
#include "boards/card_ops.h"
#include "core/fs.h"
#include "fakes/fake_cloud.h"
#include "notes/store/note_ops.h"
#include "notes/store/notebook_ops.h"
#include "notes/store/notes_store.h"
#include "notes/sync/notes_cloud_sync.h"
#include "support/sync_oracle.h"
#include "support/test_support.h"

namespace quelby::boards {
namespace {

namespace fs = std::filesystem;
using Secs = std::shared_ptr<std::atomic<std::int64_t>>;

std::chrono::system_clock::time_point at_secs(std::int64_t secs) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

// One computer: its notes.json and boards.json, its clock `off` seconds off
// the cloud's (the true time).
struct ClockedComputer {
  ClockedComputer(const fs::path& root, Secs truth)
      : truth(truth),
        notes(root / "notes.json", notes::NotesFileOptions{[truth, off = off] { return at_secs(*truth + *off); }}),
        boards(root / "boards.json", BoardsFileOptions{notes}) {}

  // The boards read one clock: this computer's, while it works.
  void work() const {
    boards_set_clock([truth = truth, off = off] { return at_secs(*truth + *off); });
  }
  std::string note(const std::string& id) const {
    for (const auto& n : notes.load().notes)
      if (n.id == id && n.live()) return n.title + "|" + n.content + "|" + n.todo_due.value_or("-");
    return "(none)";
  }
  std::string notebook(const std::string& id) const {
    for (const auto& b : notes.load().notebooks)
      if (b.id == id && b.live()) return b.name;
    return "(none)";
  }
  BoardStore store() const {
    auto lock = boards_lock(boards);
    return lock.boards_store_load();
  }
  std::string board(const std::string& id) const {
    for (const auto& b : store().boards)
      if (b.id == id && b.live()) return b.name;
    return "(none)";
  }
  std::string card(const std::string& id) const {
    for (const auto& c : store().cards)
      if (c.id == id && c.live()) return c.title;
    return "(none)";
  }

  Secs truth;
  Secs off = std::make_shared<std::atomic<std::int64_t>>(0);
  notes::NotesFile notes;
  BoardsFile boards;
  std::string notes_cursor, boards_cursor;
};

class ClockTwoComputers : public ::testing::Test {
protected:
  ClockTwoComputers() {
    cloud.add_session("ada@example.com", "tok-1");
    cloud.keep_records([t = truth] { return at_secs(*t); });
  }
  ~ClockTwoComputers() override { boards_set_clock({}); }

  notes::CloudSyncEndpoint endpoint() const { return {*core::HttpClient::create(), cloud.base_url(), "tok-1"}; }
  void sync(ClockedComputer& c) {
    c.work();
    auto n = notes::notes_cloud_sync(c.notes, endpoint(), c.notes_cursor);
    ASSERT_TRUE(n) << n.error().message;
    c.notes_cursor = n->cursor;
    auto b = boards_cloud_sync(c.boards, endpoint(), c.boards_cursor);
    ASSERT_TRUE(b) << b.error().message;
    c.boards_cursor = b->cursor;
  }
  void settle() {
    for (int round = 0; round < 3; ++round)
      for (auto* c : {&a, &b}) sync(*c);
  }
  // The live row the cloud keeps of `id` in `kind`, as `field` reads.
  std::string cloud_field(const std::string& kind, const std::string& id, const std::string& field) const {
    for (const auto& text : cloud.kept_rows("ada@example.com", kind)) {
      const auto row = nlohmann::json::parse(text);
      if (row["client_id"] != id || !row["deleted_at"].is_null()) continue;
      return row[field].is_string() ? row[field].get<std::string>() : "-";
    }
    return "(none)";
  }

  Secs truth = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
  test::FakeCloud cloud;
  test::TempDir dir;
  ClockedComputer a{dir / "a", truth};
  ClockedComputer b{dir / "b", truth};
};

// The first computer saves, the second pulls it and saves 20 s later: the
// second's save wins everywhere, whichever clock is off and which computer
// syncs first afterwards. The last case puts the first computer's clock
// right between its two saves: its own new save must win over its old one.
TEST_F(ClockTwoComputers, TheLaterChangeWinsWhateverTheClocks) {
  for (const test::LaterChangeClockCase& c : test::kLaterChangeClockCases) {
    SCOPED_TRACE(c.name);
    for (const bool second_syncs_first : {true, false}) {
      *truth += 1000;
      ClockedComputer& first = a;
      ClockedComputer& second = c.first_edits_again ? a : b;
      *first.off = c.first_off;
      *b.off = c.first_edits_again ? 0 : c.second_off;
      first.work();
      auto note = notes::notes_create_note(first.notes, "default", "plan", "v1", notes::NoteSource::Manual, {});
      auto book = notes::notes_create_notebook(first.notes, "Book v1");
      auto board = create_board(first.boards, "Board v1");
      ASSERT_TRUE(note && book && board);
      auto card = create_card(first.boards, board->id, std::nullopt, "Card v1");
      ASSERT_TRUE(card);
      sync(first);
      sync(b);
      *truth += 20;
      if (c.first_edits_again) *a.off = 0;  // put right
      second.work();
      ASSERT_TRUE(notes::notes_update_note(second.notes, note->id, std::nullopt, "v2", std::nullopt,
                                           notes::RevisionSource::user_edit()));
      ASSERT_TRUE(notes::notes_rename_notebook(second.notes, book->id, "Book v2"));
      ASSERT_TRUE(rename_board(second.boards, board->id, "Board v2"));
      ASSERT_TRUE(update_card(second.boards, card->id, "Card v2", std::nullopt));
      *truth += 5;
      if (second_syncs_first) sync(second);
      settle();
      for (const ClockedComputer* seen : {&a, &b}) {
        EXPECT_EQ(seen->note(note->id), "plan|v2|-");
        EXPECT_EQ(seen->notebook(book->id), "Book v2");
        EXPECT_EQ(seen->board(board->id), "Board v2");
        EXPECT_EQ(seen->card(card->id), "Card v2");
      }
      EXPECT_EQ(cloud_field("notes", note->id, "content"), "v2");
      EXPECT_EQ(cloud_field("folders", book->id, "name"), "Book v2");
      EXPECT_EQ(cloud_field("boards", board->id, "name"), "Board v2");
      EXPECT_EQ(cloud_field("cards", card->id, "title"), "Card v2");
    }
  }
}

// A computer an hour behind the cloud makes a note, a notebook, a board and
// a card: its stamps lie before the cursor, and they reach the other
// computer all the same.
TEST_F(ClockTwoComputers, WhatAComputerBehindMakesReachesTheOther) {
  // Both cursors at the cloud's time of A's records.
  a.work();
  ASSERT_TRUE(notes::notes_create_note(a.notes, "default", "first", "", notes::NoteSource::Manual, {}));
  ASSERT_TRUE(create_board(a.boards, "First"));
  sync(a);
  sync(b);
  *truth += 60;
  *b.off = -3600;
  b.work();
  auto note = notes::notes_create_note(b.notes, "default", "late", "made behind", notes::NoteSource::Manual, {});
  auto book = notes::notes_create_notebook(b.notes, "Behind");
  auto board = create_board(b.boards, "Behind board");
  ASSERT_TRUE(note && book && board);
  auto card = create_card(b.boards, board->id, std::nullopt, "Behind card");
  ASSERT_TRUE(card);
  settle();
  EXPECT_EQ(a.note(note->id), "late|made behind|-");
  EXPECT_EQ(a.notebook(book->id), "Behind");
  EXPECT_EQ(a.board(board->id), "Behind board");
  EXPECT_EQ(a.card(card->id), "Behind card");
}

// Edited, synced, and edited again in the same second (the due date and the
// text): the next pull brings the first push back, which must not undo the
// second edit, here or anywhere. The first versions are the greater rows, so
// a same-second tie settled by the rows alone would take them.
TEST_F(ClockTwoComputers, AnEditInTheSecondOfItsOwnPushStands) {
  auto note = notes::notes_create_note(a.notes, "default", "todo", "seed", notes::NoteSource::Manual, {});
  auto book = notes::notes_create_notebook(a.notes, "seed");
  a.work();
  auto board = create_board(a.boards, "seed");
  ASSERT_TRUE(note && book && board);
  auto card = create_card(a.boards, board->id, std::nullopt, "seed");
  ASSERT_TRUE(card);
  sync(a);
  sync(b);
  *truth += 10;
  a.work();
  ASSERT_TRUE(notes::notes_update_note(a.notes, note->id, std::nullopt, "zz first", std::nullopt,
                                       notes::RevisionSource::user_edit()));
  ASSERT_TRUE(notes::notes_set_todo_due(a.notes, note->id, "2030-09-09"));
  ASSERT_TRUE(notes::notes_rename_notebook(a.notes, book->id, "zz first"));
  ASSERT_TRUE(rename_board(a.boards, board->id, "zz first"));
  ASSERT_TRUE(update_card(a.boards, card->id, "zz first", std::nullopt));
  sync(a);  // pushes the first versions
  ASSERT_TRUE(notes::notes_update_note(a.notes, note->id, std::nullopt, "aa second", std::nullopt,
                                       notes::RevisionSource::user_edit()));
  ASSERT_TRUE(notes::notes_set_todo_due(a.notes, note->id, "2030-01-01"));
  ASSERT_TRUE(notes::notes_rename_notebook(a.notes, book->id, "aa second"));
  ASSERT_TRUE(rename_board(a.boards, board->id, "aa second"));
  ASSERT_TRUE(update_card(a.boards, card->id, "aa second", std::nullopt));
  sync(a);  // the same second: its pull answers the first push
  settle();
  for (const ClockedComputer* seen : {&a, &b}) {
    EXPECT_EQ(seen->note(note->id), "todo|aa second|2030-01-01");
    EXPECT_EQ(seen->notebook(book->id), "aa second");
    EXPECT_EQ(seen->board(board->id), "aa second");
    EXPECT_EQ(seen->card(card->id), "aa second");
  }
  EXPECT_EQ(cloud_field("notes", note->id, "content"), "aa second");
}

// A's clock is five minutes ahead: its edit, pushed, is stamped later than
// the cloud's time of B's deletion made after B pulled it. The deletion is
// the later change and stands.
TEST_F(ClockTwoComputers, ADeletionMadeAfterSeeingAnEditFromAClockAheadStands) {
  *a.off = 300;
  a.work();
  auto note = notes::notes_create_note(a.notes, "default", "doomed", "v1", notes::NoteSource::Manual, {});
  auto board = create_board(a.boards, "Plan");
  ASSERT_TRUE(note && board);
  auto card = create_card(a.boards, board->id, std::nullopt, "doomed");
  ASSERT_TRUE(card);
  sync(a);
  sync(b);
  *truth += 10;
  a.work();
  ASSERT_TRUE(notes::notes_update_note(a.notes, note->id, std::nullopt, "v2", std::nullopt,
                                       notes::RevisionSource::user_edit()));
  ASSERT_TRUE(update_card(a.boards, card->id, "edited ahead", std::nullopt));
  sync(a);
  *truth += 10;
  sync(b);
  ASSERT_EQ(b.card(card->id), "edited ahead");
  b.work();
  ASSERT_TRUE(notes::notes_delete_note(b.notes, note->id));
  ASSERT_TRUE(delete_card(b.boards, card->id));
  *truth += 10;
  sync(b);
  settle();
  for (const ClockedComputer* seen : {&a, &b}) {
    EXPECT_EQ(seen->note(note->id), "(none)");
    EXPECT_EQ(seen->card(card->id), "(none)");
  }
  EXPECT_EQ(cloud_field("notes", note->id, "content"), "(none)");
  EXPECT_EQ(cloud_field("cards", card->id, "title"), "(none)");
}

// Cards deleted on A, one by one (fewer than the pull guard holds back):
// once the cloud holds the deletions, neither computer keeps them in
// boards.json, which shrinks back. A card B edited after its deletion,
// before it pulled it, still comes back on A.
TEST_F(ClockTwoComputers, DeletedCardsLeaveBoardsJsonOnceTheCloudHoldsTheirDeletion) {
  a.work();
  auto board = create_board(a.boards, "Plan");
  ASSERT_TRUE(board);
  sync(a);
  const auto bare = fs::file_size(a.boards.path());
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) {
    auto card = create_card(a.boards, board->id, std::nullopt, "card " + std::to_string(i));
    ASSERT_TRUE(card);
    ids.push_back(card->id);
  }
  sync(a);
  sync(b);
  const auto full = fs::file_size(a.boards.path());
  const auto per_card = (full - bare) / ids.size();
  *truth += 10;
  a.work();
  for (const auto& id : ids) ASSERT_TRUE(delete_card(a.boards, id));
  *truth += 1;
  sync(a);
  EXPECT_TRUE(a.store().tombstones.empty()) << "the deletions were confirmed";
  EXPECT_TRUE(a.store().cards.empty());
  EXPECT_LT(fs::file_size(a.boards.path()), bare + per_card / 2);
  // B edits one of them after the deletion, before it pulls it.
  *truth += 5;
  b.work();
  ASSERT_TRUE(update_card(b.boards, ids[7], "kept on b", std::nullopt));
  *truth += 1;
  sync(b);
  settle();
  for (const ClockedComputer* seen : {&a, &b}) {
    ASSERT_EQ(seen->store().cards.size(), 1u) << "only the card edited after its deletion";
    EXPECT_EQ(seen->card(ids[7]), "kept on b");
    EXPECT_EQ(seen->board(board->id), "Plan");
  }
  for (const ClockedComputer* seen : {&a, &b}) EXPECT_LT(fs::file_size(seen->boards.path()), bare + 2 * per_card);
}

}  // namespace
}  // namespace quelby::boards
