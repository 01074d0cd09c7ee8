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

}  // namespace
}  // namespace quelby::boards
