// Two computers of one account (two configuration folders) on one fake cloud
// that keeps its rows, with a change made while a cycle is in flight: the
// convergence cases of changes saved while a pull waits, and of a notebook
// deleted with more notes than the deletion guard lets through. Every case
// ends with both computers and the cloud holding the same.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "boards/board_ops.h"
#include "boards/boards_cloud_sync.h"
#include "boards/boards_store.h"
#include "boards/card_ops.h"
#include "fakes/fake_cloud.h"
#include "notes/store/note_ops.h"
#include "notes/store/notebook_ops.h"
#include "notes/store/notes_store.h"
#include "notes/sync/notes_cloud_sync.h"
#include "support/test_support.h"

namespace quelby::boards {
namespace {

namespace fs = std::filesystem;
using SharedClock = std::shared_ptr<std::atomic<std::int64_t>>;

std::chrono::system_clock::time_point shared_time(const SharedClock& clock) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(clock->load()));
}

// Item key -> what a user sees of it, for the live items.
using Seen = std::map<std::string, std::string>;

struct InflightComputer {
  InflightComputer(const fs::path& root, const SharedClock& clock)
      : notes(root / "notes.json", notes::NotesFileOptions{[clock] { return shared_time(clock); }}),
        boards(root / "boards.json", BoardsFileOptions{notes}) {}
  Seen seen() const {
    Seen out;
    for (const auto& n : notes.load().notes)
      if (n.live()) out["note:" + n.id] = n.title + "|" + n.content + "|" + n.notebook_id;
    for (const auto& b : notes.load().notebooks)
      if (b.live()) out["notebook:" + b.id] = b.name;
    auto lock = boards_lock(boards);
    const BoardStore store = lock.boards_store_load();
    for (const auto& b : store.boards)
      if (b.live()) out["board:" + b.id] = b.name;
    for (const auto& c : store.cards)
      if (c.live()) out["card:" + c.id] = c.title + "|" + c.column_id;
    return out;
  }

  notes::NotesFile notes;
  BoardsFile boards;
  std::string notes_cursor, boards_cursor;
};

class TwoComputersInFlight : public ::testing::Test {
protected:
  TwoComputersInFlight() {
    cloud.add_session("ada@example.com", "tok-1");
    cloud.keep_records([c = clock] { return shared_time(c); });
    boards_set_clock([c = clock] { return shared_time(c); });
  }
  ~TwoComputersInFlight() override { boards_set_clock({}); }

  notes::CloudSyncEndpoint endpoint() const { return {*core::HttpClient::create(), cloud.base_url(), "tok-1"}; }
  notes::NotesSyncOutcome sync_notes(InflightComputer& c) {
    clock->fetch_add(1);
    auto out = notes::notes_cloud_sync(c.notes, endpoint(), c.notes_cursor);
    EXPECT_TRUE(out) << out.error().message;
    if (!out) return {};
    c.notes_cursor = out->cursor;
    return *out;
  }
  void sync_boards(InflightComputer& c) {
    clock->fetch_add(1);
    auto out = boards_cloud_sync(c.boards, endpoint(), c.boards_cursor);
    ASSERT_TRUE(out) << out.error().message;
    c.boards_cursor = out->cursor;
  }
  // `during` runs once, while the next request to `path` waits for its
  // answer; the service answers it afterwards.
  void while_waiting(const std::string& method, const std::string& path, std::function<void()> during) {
    auto armed = std::make_shared<std::atomic<bool>>(true);
    cloud.on_request(method, path, [armed, during = std::move(during)](const test::CloudRequest&) {
      if (armed->exchange(false)) during();
    });
  }
  // The live rows the cloud keeps, seen as a user would.
  Seen cloud_seen() const {
    Seen out;
    const auto rows = [&](const std::string& kind, const std::string& prefix, auto&& state) {
      for (const auto& text : cloud.kept_rows("ada@example.com", kind)) {
        const auto row = nlohmann::json::parse(text);
        if (!row["deleted_at"].is_null()) continue;
        out[prefix + row["client_id"].get<std::string>()] = state(row);
      }
    };
    const auto text = [](const nlohmann::json& row, const char* key) {
      return row.contains(key) && row[key].is_string() ? row[key].get<std::string>() : std::string("default");
    };
    rows("notes", "note:",
         [&](const nlohmann::json& r) { return text(r, "title") + "|" + text(r, "content") + "|" + text(r, "folder_client_id"); });
    rows("folders", "notebook:", [&](const nlohmann::json& r) { return text(r, "name"); });
    rows("boards", "board:", [&](const nlohmann::json& r) { return text(r, "name"); });
    rows("cards", "card:", [&](const nlohmann::json& r) { return text(r, "title") + "|" + text(r, "column_id"); });
    return out;
  }
  // Rounds until a round moves nothing, then all three must agree.
  void settle_and_compare() {
    for (int round = 0; round < 6; ++round) {
      const Seen before = cloud_seen();
      for (auto* c : {&a, &b}) {
        sync_notes(*c);
        sync_boards(*c);
      }
      if (cloud_seen() == before && a.seen() == b.seen()) break;
    }
    EXPECT_EQ(a.seen(), b.seen());
    EXPECT_EQ(cloud_seen(), a.seen());
  }

  SharedClock clock = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
  test::FakeCloud cloud;
  test::TempDir dir;
  InflightComputer a{dir / "a", clock};
  InflightComputer b{dir / "b", clock};
};

// A's note edited while A's pull waits, and B's change stamped meanwhile:
// the pull takes A's cursor past the edit, which must still go out.
TEST_F(TwoComputersInFlight, ANoteEditedWhileThePullWaitsReachesEveryComputer) {
  auto x = notes::notes_create_note(a.notes, "default", "x", "v0", notes::NoteSource::Manual, {});
  auto y = notes::notes_create_note(a.notes, "default", "y", "y0", notes::NoteSource::Manual, {});
  ASSERT_TRUE(x && y);
  for (auto* c : {&a, &b, &a}) sync_notes(*c);  // both cursors past every row
  clock->fetch_add(5);
  while_waiting("GET", "/api/notes", [&] {
    clock->fetch_add(1);
    ASSERT_TRUE(notes::notes_update_note(a.notes, x->id, std::nullopt, "v1", std::nullopt,
                                         notes::RevisionSource::user_edit()));
    clock->fetch_add(1);
    ASSERT_TRUE(notes::notes_update_note(b.notes, y->id, std::nullopt, "y1", std::nullopt,
                                         notes::RevisionSource::user_edit()));
    sync_notes(b);
  });
  sync_notes(a);
  settle_and_compare();
  EXPECT_EQ(b.seen()["note:" + x->id], "x|v1|default");
  EXPECT_EQ(a.seen()["note:" + y->id], "y|y1|default");
}

TEST_F(TwoComputersInFlight, ACardEditedWhileThePullWaitsReachesEveryComputer) {
  auto board = create_board(a.boards, "Plan");
  ASSERT_TRUE(board);
  auto c1 = create_card(a.boards, board->id, std::nullopt, "c1");
  auto c2 = create_card(a.boards, board->id, std::nullopt, "c2");
  ASSERT_TRUE(c1 && c2);
  for (auto* c : {&a, &b, &a}) sync_boards(*c);
  clock->fetch_add(5);
  while_waiting("GET", "/api/cards", [&] {
    clock->fetch_add(1);
    ASSERT_TRUE(update_card(a.boards, c1->id, "c1 edited on a", std::nullopt));
    clock->fetch_add(1);
    ASSERT_TRUE(update_card(b.boards, c2->id, "c2 edited on b", std::nullopt));
    sync_boards(b);
  });
  sync_boards(a);
  settle_and_compare();
  EXPECT_EQ(b.seen()["card:" + c1->id].substr(0, 14), "c1 edited on a");
  EXPECT_EQ(a.seen()["card:" + c2->id].substr(0, 14), "c2 edited on b");
}

// B pulled before A's deletion reached the cloud and pushes its edit after:
// the cloud holds the note live again, so A takes it back.
TEST_F(TwoComputersInFlight, AnEditPushedAfterADeletionWasConfirmedIsLiveEverywhere) {
  auto x = notes::notes_create_note(a.notes, "default", "x", "v0", notes::NoteSource::Manual, {});
  ASSERT_TRUE(x);
  sync_notes(a);
  sync_notes(b);
  clock->fetch_add(5);
  ASSERT_TRUE(notes::notes_update_note(b.notes, x->id, std::nullopt, "b's edit", std::nullopt,
                                       notes::RevisionSource::user_edit()));
  clock->fetch_add(1);
  ASSERT_TRUE(notes::notes_delete_note(a.notes, x->id));
  while_waiting("POST", "/api/notes", [&] {
    sync_notes(a);
    EXPECT_TRUE(a.notes.load().tombstones.empty()) << "the deletion was confirmed";
  });
  sync_notes(b);
  settle_and_compare();
  EXPECT_EQ(a.seen()["note:" + x->id], "x|b's edit|default");
}

TEST_F(TwoComputersInFlight, ACardEditPushedAfterADeletionWasConfirmedIsLiveEverywhere) {
  auto board = create_board(a.boards, "Plan");
  ASSERT_TRUE(board);
  auto card = create_card(a.boards, board->id, std::nullopt, "c");
  ASSERT_TRUE(card);
  for (auto* c : {&a, &b}) sync_boards(*c);
  clock->fetch_add(5);
  ASSERT_TRUE(update_card(b.boards, card->id, "b's edit", std::nullopt));
  clock->fetch_add(1);
  ASSERT_TRUE(delete_card(a.boards, card->id));
  while_waiting("POST", "/api/cards", [&] {
    sync_boards(a);
    EXPECT_TRUE(boards_lock(a.boards).boards_store_load().tombstones.empty()) << "the deletion was confirmed";
  });
  sync_boards(b);
  settle_and_compare();
  EXPECT_EQ(a.seen()["card:" + card->id].substr(0, 8), "b's edit");
}

// A deletes a notebook holding 12 of 21 notes. B's guard holds the batch:
// the notebook's deletion with its notes', so nothing comes back live, and
// once B's user accepts the deletion all three agree.
TEST_F(TwoComputersInFlight, ANotebookDeletedWithMoreNotesThanTheGuardLetsThroughStaysDeleted) {
  auto book = notes::notes_create_notebook(a.notes, "Project");
  ASSERT_TRUE(book);
  for (int i = 0; i < 21; ++i) {
    ASSERT_TRUE(notes::notes_create_note(a.notes, i < 12 ? book->id : std::string("default"), "n" + std::to_string(i),
                                         "text", notes::NoteSource::Manual, {}));
  }
  sync_notes(a);
  sync_notes(b);
  clock->fetch_add(5);
  ASSERT_TRUE(notes::notes_delete_notebook(a.notes, book->id));
  sync_notes(a);
  const Seen b_before = b.seen();
  const auto held = sync_notes(b);
  ASSERT_FALSE(held.guard_trips.empty());
  EXPECT_EQ(held.held_deletions.size(), 13u);  // the notebook with its 12 notes
  sync_notes(a);
  sync_notes(b);
  // Held, not undone: the cloud and A keep the deletion; B keeps the 12 notes
  // where they were, none of them made a change of B's.
  EXPECT_EQ(cloud_seen(), a.seen());
  EXPECT_FALSE(a.seen().contains("notebook:" + book->id));
  EXPECT_EQ(b.seen(), b_before);
  // B's user accepts it.
  auto applied = notes::notes_apply_held_deletions(b.notes, held.held_deletions);
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(*applied, 13u);
  settle_and_compare();
  EXPECT_FALSE(b.seen().contains("notebook:" + book->id));
}

// B's cycle pulls a record A made, and before B's push goes out A deletes
// it and the cloud confirms that: B never made a change to it, so its push
// must not bring it back. `b_push_first` is a request of B's that comes
// after the pull and before the record's own push.
TEST_F(TwoComputersInFlight, ANotebookPulledAroundItsDeletionIsNotPushedBack) {
  auto p = notes::notes_create_notebook(a.notes, "Project");
  ASSERT_TRUE(p);
  sync_notes(a);
  clock->fetch_add(5);
  while_waiting("GET", "/api/notes", [&] {
    ASSERT_TRUE(notes::notes_delete_notebook(a.notes, p->id));
    sync_notes(a);
    EXPECT_TRUE(a.notes.load().tombstones.empty()) << "the deletion was confirmed";
  });
  sync_notes(b);
  settle_and_compare();
  EXPECT_FALSE(a.seen().contains("notebook:" + p->id));
}

TEST_F(TwoComputersInFlight, ANotePulledAroundItsDeletionIsNotPushedBack) {
  auto n = notes::notes_create_note(a.notes, "default", "n", "from a", notes::NoteSource::Manual, {});
  ASSERT_TRUE(n);
  sync_notes(a);
  clock->fetch_add(5);
  // B's own notebook: its push goes out between B's pulls and its notes push.
  ASSERT_TRUE(notes::notes_create_notebook(b.notes, "B's"));
  while_waiting("POST", "/api/folders", [&] {
    ASSERT_TRUE(notes::notes_delete_note(a.notes, n->id));
    sync_notes(a);
    EXPECT_TRUE(a.notes.load().tombstones.empty()) << "the deletion was confirmed";
  });
  sync_notes(b);
  settle_and_compare();
  EXPECT_FALSE(a.seen().contains("note:" + n->id));
}

TEST_F(TwoComputersInFlight, ACardPulledAroundItsDeletionIsNotPushedBack) {
  auto board = create_board(a.boards, "Plan");
  ASSERT_TRUE(board);
  auto card = create_card(a.boards, board->id, std::nullopt, "c");
  ASSERT_TRUE(card);
  sync_boards(a);
  clock->fetch_add(5);
  // B's own board: its push goes out between B's pulls and its cards push.
  ASSERT_TRUE(create_board(b.boards, "B's"));
  while_waiting("POST", "/api/boards", [&] {
    ASSERT_TRUE(delete_card(a.boards, card->id));
    sync_boards(a);
    EXPECT_TRUE(boards_lock(a.boards).boards_store_load().tombstones.empty()) << "the deletion was confirmed";
  });
  sync_boards(b);
  settle_and_compare();
  EXPECT_FALSE(a.seen().contains("card:" + card->id));
  EXPECT_TRUE(a.seen().contains("board:" + board->id));
}

// The same a cycle later: B took the note in an earlier cycle whose cursor
// is the note's own row, in the note's second, so "changed since the
// cursor" still takes it though B never changed it and no pull brings it
// again.
TEST_F(TwoComputersInFlight, ANoteTakenInAnEarlierCycleOfTheSameSecondIsNotPushedBack) {
  ASSERT_TRUE(notes::notes_create_note(a.notes, "default", "older", "", notes::NoteSource::Manual, {}));
  for (auto* c : {&a, &b, &a, &b}) sync_notes(*c);
  clock->fetch_add(5);
  auto n = notes::notes_create_note(a.notes, "default", "n", "from a", notes::NoteSource::Manual, {});
  ASSERT_TRUE(n);
  // A's push and B's pull in the note's second, the note the only row.
  const auto same_second = [&](InflightComputer& c) {
    auto out = notes::notes_cloud_sync(c.notes, endpoint(), c.notes_cursor);
    ASSERT_TRUE(out) << out.error().message;
    c.notes_cursor = out->cursor;
  };
  same_second(a);
  same_second(b);
  ASSERT_TRUE(b.seen().contains("note:" + n->id));
  ASSERT_EQ(notes::parse_timestamp_secs(b.notes_cursor), static_cast<std::uint64_t>(clock->load()));
  ASSERT_TRUE(notes::notes_create_notebook(b.notes, "B's"));
  while_waiting("POST", "/api/folders", [&] {
    ASSERT_TRUE(notes::notes_delete_note(a.notes, n->id));
    sync_notes(a);
    EXPECT_TRUE(a.notes.load().tombstones.empty()) << "the deletion was confirmed";
  });
  same_second(b);
  settle_and_compare();
  EXPECT_FALSE(a.seen().contains("note:" + n->id));
}

// A deletes a board with 12 cards; B's guard holds the batch, B's user
// edits card k3 and then accepts the deletion. The edit stands: k3 stays
// live, and so does its board (a card is never left on a deleted board),
// everywhere, holding k3 alone.
TEST_F(TwoComputersInFlight, AHeldBoardDeletionAcceptedKeepsACardEditedSinceWithItsBoard) {
  auto board = create_board(a.boards, "Sprint");
  ASSERT_TRUE(board);
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    auto card = create_card(a.boards, board->id, std::nullopt, "k" + std::to_string(i));
    ASSERT_TRUE(card);
    ids.push_back(card->id);
  }
  sync_boards(a);
  sync_boards(b);
  clock->fetch_add(5);
  ASSERT_TRUE(delete_board(a.boards, board->id));
  sync_boards(a);
  clock->fetch_add(1);
  auto held = boards_cloud_sync(b.boards, endpoint(), b.boards_cursor);
  ASSERT_TRUE(held) << held.error().message;
  b.boards_cursor = held->cursor;
  ASSERT_FALSE(held->guard_trips.empty());
  ASSERT_EQ(held->held_deletions.size(), 13u);  // the board with its 12 cards
  clock->fetch_add(5);
  ASSERT_TRUE(update_card(b.boards, ids[3], "k3 edited on b", std::nullopt));
  auto applied = boards_apply_held_deletions(b.boards, held->held_deletions);
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(*applied, 11u);
  settle_and_compare();
  const Seen seen = a.seen();
  EXPECT_EQ(seen.at("board:" + board->id), "Sprint");
  EXPECT_EQ(seen.at("card:" + ids[3]).substr(0, 14), "k3 edited on b");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 3) {
      EXPECT_FALSE(seen.contains("card:" + ids[i])) << i;
    }
  }
}

// No guard in the way: B edits a card after A deleted its board. The edit
// stands, and the board comes back with it rather than leaving the card on
// a board deleted everywhere; the board's other card stays deleted.
TEST_F(TwoComputersInFlight, ACardEditedAfterItsBoardWasDeletedElsewhereKeepsTheBoard) {
  auto board = create_board(a.boards, "Plan");
  ASSERT_TRUE(board);
  auto k1 = create_card(a.boards, board->id, std::nullopt, "k1");
  auto k2 = create_card(a.boards, board->id, std::nullopt, "k2");
  ASSERT_TRUE(k1 && k2);
  for (auto* c : {&a, &b}) sync_boards(*c);
  clock->fetch_add(5);
  ASSERT_TRUE(delete_board(a.boards, board->id));
  sync_boards(a);
  clock->fetch_add(5);
  ASSERT_TRUE(update_card(b.boards, k1->id, "k1 edited on b", std::nullopt));
  settle_and_compare();
  const Seen seen = a.seen();
  EXPECT_EQ(seen.at("board:" + board->id), "Plan");
  EXPECT_EQ(seen.at("card:" + k1->id).substr(0, 14), "k1 edited on b");
  EXPECT_FALSE(seen.contains("card:" + k2->id));
}

// The same for a notebook's notes: a note edited after the deletion stays
// live when the deletion is accepted, and goes to "Notes" (the notebook
// stays deleted), on both computers and in the cloud.
TEST_F(TwoComputersInFlight, AHeldNotebookDeletionAcceptedKeepsANoteEditedSince) {
  auto book = notes::notes_create_notebook(a.notes, "Project");
  ASSERT_TRUE(book);
  std::vector<std::string> ids;
  for (int i = 0; i < 21; ++i) {
    auto n = notes::notes_create_note(a.notes, i < 12 ? book->id : std::string("default"), "n" + std::to_string(i),
                                      "text", notes::NoteSource::Manual, {});
    ASSERT_TRUE(n);
    ids.push_back(n->id);
  }
  sync_notes(a);
  sync_notes(b);
  clock->fetch_add(5);
  ASSERT_TRUE(notes::notes_delete_notebook(a.notes, book->id));
  sync_notes(a);
  const auto held = sync_notes(b);
  ASSERT_EQ(held.held_deletions.size(), 13u);
  clock->fetch_add(5);
  ASSERT_TRUE(notes::notes_update_note(b.notes, ids[3], std::nullopt, "edited on b", std::nullopt,
                                       notes::RevisionSource::user_edit()));
  auto applied = notes::notes_apply_held_deletions(b.notes, held.held_deletions);
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(*applied, 12u);
  settle_and_compare();
  const Seen seen = a.seen();
  EXPECT_EQ(seen.at("note:" + ids[3]), "n3|edited on b|default");
  EXPECT_FALSE(seen.contains("notebook:" + book->id));
  for (std::size_t i = 0; i < 12; ++i) {
    if (i != 3) {
      EXPECT_FALSE(seen.contains("note:" + ids[i])) << i;
    }
  }
}

}  // namespace
}  // namespace quelby::boards
