// The boards store on real files: location, unreadable files kept, legacy
// placements, the temporary file and the lock.
#include "boards/boards_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include "boards/board_ops.h"
#include "boards_fixture.h"
#include "support/store_reports.h"

namespace quelby::boards {
namespace {

using testing::BoardsTest;

// Sets raw text, saves and board operations against each other on one real boards.json: a test
// writes bytes with write_disk and reads them back through load, or saves through the store and
// inspects the bytes with disk and the neighbouring files with siblings. A load is not a pure
// read, since it can set an unusable file aside or rewrite one that still holds placements, so
// several tests look at the folder after loading. The threaded tests join their threads before
// counting cards, because a lost update shows only in the final count.
class BoardsStoreTest : public BoardsTest {};

TEST_F(BoardsStoreTest, AMissingFileLoadsEmptyAndTheFirstSaveCreatesIt) {
  EXPECT_EQ(load(), BoardStore{});
  // Loading a missing file leaves no trace on disk; even the folder is made only by the save
  // below.
  EXPECT_FALSE(std::filesystem::exists(boards_path().parent_path()));
  BoardStore store;
  store.boards.push_back(testing::board("b1", "B", {testing::column("c1", "C", 0)}));
  save(store);
  EXPECT_EQ(load(), store);
  EXPECT_TRUE(siblings("boards.json.tmp").empty());
  EXPECT_FALSE(disk().ends_with("\n"));
}

// Start-up reads the folder once; the store made then keeps its file when
// the environment changes later.
TEST_F(BoardsStoreTest, StartUpTakesTheFolderFromTheEnvironment) {
  ::setenv("QUELBY_BOARDS_DIR", (root / "boards").c_str(), 1);
  const BoardsFile started = boards_file_from_environment();
  EXPECT_EQ(started.path(), root.path() / "boards" / "boards.json");
  ::setenv("QUELBY_BOARDS_DIR", "   ", 1);
  // A value of blanks alone counts as unset and falls back to the config folder.
  EXPECT_EQ(boards_path_from_environment(), root.path() / "config" / "boards.json");
  // The leading space makes this a different, relative path to std::filesystem, and it is expected
  // back unchanged: blanks decide whether the value counts, but are not trimmed from it.
  const std::string spaced = " " + (root.path() / "x").string();
  ::setenv("QUELBY_BOARDS_DIR", spaced.c_str(), 1);
  EXPECT_EQ(boards_path_from_environment(), std::filesystem::path(spaced) / "boards.json");
  ::unsetenv("QUELBY_BOARDS_DIR");
  EXPECT_EQ(boards_path_from_environment(), root.path() / "config" / "boards.json");

  // The variable is unset by now, while started was built when it named the boards folder. If the
  // path were looked up again on use, the board would land in config, which the last check rules
  // out.
  ASSERT_TRUE(create_board(started, "Kept"));
  EXPECT_EQ(load().boards.at(0).name, "Kept");
  EXPECT_FALSE(std::filesystem::exists(root.path() / "config" / "boards.json"));
}

// Two store objects of one file share its lock (no change is lost between
// them) and its cached store.
TEST_F(BoardsStoreTest, StoresOfOneFileShareItsLockAndCache) {
  auto b = create_board(file, "B");
  ASSERT_TRUE(b);
  // A second object made from the path alone, so whatever the two share has to live outside both
  // of them.
  const BoardsFile again(root / "boards" / "boards.json");
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Even threads use one object and odd threads the other. With a lock per object, two threads
      // could read the same store and the later save would drop the earlier card, leaving fewer
      // than 40.
      const BoardsFile& mine = t % 2 == 0 ? file : again;
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(create_card(mine, b->id, std::nullopt, std::to_string(t * 100 + i)));
    });
  // Destroying a jthread joins it, so all 4 x 10 creations have ended before the count.
  threads.clear();
  EXPECT_EQ(load().cards.size(), 40u);

  // Only the address is compared, and it is not dereferenced once its lock is gone. The inner
  // block releases the first lock before the same thread asks for the shared one again.
  const BoardStore* first = nullptr;
  {
    auto lock = boards_lock(again);
    first = &lock.boards_store_view();
  }
  auto lock = boards_lock(file);
  EXPECT_EQ(&lock.boards_store_view(), first) << "the unchanged file is read once for both";
}

// The fault this store mends: an unreadable file loaded as empty and the
// next save wrote every board away.
// The load that finds the file unusable keeps it aside and tells it: the
// store reads as empty, and the next save has nothing left to set aside.
TEST_F(BoardsStoreTest, AnUnreadableFileIsKeptAsideAndToldByTheLoadThatFindsIt) {
  // Each text is unusable in its own way: empty, blanks only, a byte order mark before valid JSON,
  // a repeated key, broken syntax, a number where a card's id should be text, and very deep
  // nesting. The repeated key matters because many parsers accept it and quietly keep one of the
  // values.
  const std::string unreadable[] = {"", "  \n", "\xEF\xBB\xBF{}", "{\"boards\": [], \"boards\": []}", "{oops",
                                    R"({"cards": [{"id": 1}]})",
                                    "{\"boards\": " + quelby::test::nested_arrays(quelby::test::kCrashDepth) + "}"};
  for (const auto& text : unreadable) {
    // Cut to 40 characters because the nested text would flood the failure message.
    SCOPED_TRACE(text.substr(0, 40));
    // Clears the copies set aside by earlier cases; otherwise the count of one below would grow
    // with each round.
    std::filesystem::remove_all(boards_path().parent_path());
    write_disk(text);
    // Made after the write and before the load, so the report it catches can only come from this
    // load.
    quelby::test::SetAsideRecorder told(boards_path().parent_path());
    EXPECT_EQ(load(), BoardStore{});
    EXPECT_FALSE(std::filesystem::exists(boards_path())) << "set aside by the load";
    auto aside = siblings("boards.json.corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    auto kept = core::read_file(boards_path().parent_path() / aside[0]);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, text);
    const auto reports = told.got();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].copy, boards_path().parent_path() / aside[0]);
    auto made = create_board(file, "New");
    ASSERT_TRUE(made) << made.error().message;
    // Still one copy and one report: create_board met a missing file, not a damaged one, and
    // started from an empty store.
    EXPECT_EQ(siblings("boards.json.corrupt-").size(), 1u);
    EXPECT_EQ(told.got().size(), 1u);
    EXPECT_EQ(load().boards.size(), 1u);
  }
}

TEST_F(BoardsStoreTest, ALargeFileIsReadWhole) {
  // 50u << 20 is 52,428,800 bytes. A read that stopped early would lose the closing quote and
  // brackets, so the card itself would be missing, not just the end of its description.
  const std::string big(50u << 20, 'x');
  write_disk(R"({"cards": [{"id": "k", "board_id": "b", "column_id": "c", "order": 1, "title": "t",
    "created_at": "c", "updated_at": "u", "description": ")" + big + "\"}]}");
  BoardStore store = load();
  ASSERT_EQ(store.cards.size(), 1u);
  EXPECT_EQ(store.cards[0].description.size(), big.size());
}

TEST_F(BoardsStoreTest, AFileThatCannotBeReadIsNeverWrittenOver) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write_disk(R"({"boards": [], "cards": [], "tombstones": []})");
  ::chmod(boards_path().c_str(), 0);
  // Mode 0 leaves the file in place but unreadable. The load answers with an empty store, yet
  // create_board has to fail: saving that empty store plus one board would replace content nobody
  // managed to read.
  EXPECT_EQ(load(), BoardStore{});
  EXPECT_FALSE(create_board(file, "New"));
  ::chmod(boards_path().c_str(), 0600);
  EXPECT_EQ(disk(), R"({"boards": [], "cards": [], "tombstones": []})");
}

TEST_F(BoardsStoreTest, AFailedSaveLeavesTheFileAsItWas) {
  save(BoardStore{});
  const std::string before = disk();
  // A folder in the temporary file's place: the write cannot happen.
  std::filesystem::create_directories(boards_path().parent_path() / "boards.json.tmp" / "x");
  // The folder contains x, so a plain remove of the temporary name cannot clear the way either.
  // The operation must report the failure, and the unchanged bytes show that nothing was written
  // straight into boards.json.
  EXPECT_FALSE(create_board(file, "Lost"));
  EXPECT_EQ(disk(), before);
}

TEST_F(BoardsStoreTest, PlacementsAreDroppedWhenCardsExist) {
  write_disk(R"({"boards": [], "cards": [{"id": "k", "board_id": "b", "column_id": "c", "order": 1, "title": "t",
    "created_at": "c", "updated_at": "u"}], "placements": [["p", "b", "n", "c", 1, "c", "u"]]})");
  BoardStore store = load();
  ASSERT_EQ(store.cards.size(), 1u);
  EXPECT_TRUE(store.placements.empty());
  // No save is called in this test, so the load itself rewrote the file without the placements.
  EXPECT_EQ(disk().find("placements"), std::string::npos);
  EXPECT_NE(disk().find("\"id\": \"k\""), std::string::npos);
}

TEST_F(BoardsStoreTest, LivePlacementsBecomeCardsFromTheirNotes) {
  notes::NotesStore notes;
  notes.notebooks = {{"plans", "_plans", "1", "1", std::nullopt}, {"nb", "Work", "1", "1", std::nullopt}};
  notes::Note placed;
  placed.id = "n1";
  placed.notebook_id = "plans";
  placed.title = "Placed";
  placed.content = "Body";
  placed.tags = {"a", "b"};
  placed.todo_due = "2025-05-01";
  placed.todo_completed = "2025-05-02T00:00:00Z";
  placed.meeting_id = "m1";
  // Shares the meeting m1 with the placed note but sits in another notebook, which makes it the
  // one the card should link to.
  notes::Note meeting_note = placed;
  meeting_note.id = "n2";
  meeting_note.notebook_id = "nb";
  notes::Note trashed = placed;
  trashed.id = "n3";
  trashed.deleted_at = "5";
  notes.notes = {placed, meeting_note, trashed};
  save_notes(notes);
  // p1 is live with a live note, p2 is live with a trashed note and p3 is itself deleted, so three
  // placements give two cards.
  write_disk(R"({"placements": [
    {"id": "p1", "board_id": "b", "note_id": "n1", "column_id": "c", "order": 2.5, "created_at": "c1", "updated_at": "u"},
    {"id": "p2", "board_id": "b", "note_id": "n3", "column_id": "c", "order": 1, "created_at": "c2", "updated_at": "u"},
    {"id": "p3", "board_id": "b", "note_id": "n1", "column_id": "c", "order": 3, "created_at": "c3", "updated_at": "u",
     "deleted_at": "d"}]})");
  BoardStore store = load();
  ASSERT_EQ(store.cards.size(), 2u);
  // Cards follow the sequence of the placements, not their order values: p1 with 2.5 comes before
  // p2 with 1.
  const Card& a = store.cards[0];
  EXPECT_EQ(a.title, "Placed");
  EXPECT_EQ(a.description, "Body");
  EXPECT_EQ(a.order, 2.5);
  EXPECT_EQ(a.labels, (std::vector<Label>{{"a", std::nullopt}, {"b", std::nullopt}}));
  EXPECT_EQ(a.due, "2025-05-01");
  EXPECT_EQ(a.completed, "2025-05-02T00:00:00Z");
  EXPECT_EQ(a.source_meeting_id, "m1");
  EXPECT_EQ(a.linked_note_id, "n2") << "the meeting's note outside _plans";
  EXPECT_EQ(a.created_at, "c1");
  ASSERT_EQ(a.activity.size(), 1u);
  EXPECT_EQ(a.activity[0].kind, "created");
  EXPECT_EQ(a.activity[0].summary, "Card created");
  // Both the card and its first activity take the placement's time, not the time of the
  // conversion.
  EXPECT_EQ(a.activity[0].created_at, "c1");
  const Card& b = store.cards[1];
  // A trashed note does not cost the placement its card, but n3 passes on neither title, tags nor
  // meeting link, though it holds the same ones as n1.
  EXPECT_EQ(b.title, "");
  EXPECT_TRUE(b.labels.empty());
  EXPECT_FALSE(b.linked_note_id);
  EXPECT_EQ(disk().find("placements"), std::string::npos);
  EXPECT_EQ(load(), store) << "converted once, then read as saved";
}

TEST_F(BoardsStoreTest, AChangeOnDiskIsSeenAtTheNextLoad) {
  BoardStore store;
  store.boards.push_back(testing::board("b1", "One", {}));
  save(store);
  ASSERT_EQ(load().boards[0].name, "One");
  std::string text = disk();
  // The quoted name grows from 5 to 7 bytes, so the file's size changes even if both writes fall
  // within one tick of its modification time.
  text.replace(text.find("\"One\""), 5, "\"Three\"");
  {
    // The stream is closed at the end of this block, which flushes the text before the next load.
    std::ofstream in_place(boards_path(), std::ios::binary | std::ios::trunc);  // same file, same inode
    in_place << text;
  }
  EXPECT_EQ(load().boards[0].name, "Three");
  // A file that turns bad after a good load must not be answered from the cached store.
  write_disk("{oops");
  EXPECT_EQ(load(), BoardStore{});
}

TEST_F(BoardsStoreTest, TheTimeStampHasWholeSecondsAndAZ) {
  // regex_match has to cover the whole string, so a fraction such as 10:00:00.5Z or an offset such
  // as +00:00 would fail.
  const std::string now = utc_now_iso8601();
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << now;
}

TEST_F(BoardsStoreTest, ConcurrentChangesAreAllKept) {
  auto b = create_board(file, "B");
  ASSERT_TRUE(b);
  const std::string board_id = b->id;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each call is a full read, change and save on the same object. A failed ASSERT here returns
      // only from the lambda, so the other threads carry on.
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(create_card(file, board_id, std::nullopt, std::to_string(t * 100 + i)));
    });
  threads.clear();
  EXPECT_EQ(load().cards.size(), 40u);
}

// Reads see the store as last saved or read without copying it; a view
// saved as it stands stays whole until the write, and a change on disk or a
// file gone shows at the next view.
TEST_F(BoardsStoreTest, AViewShowsTheStoreAsLoadedAndMaySaveItself) {
  BoardStore store;
  store.boards.push_back(testing::board("b1", "One", {testing::column("c1", "C", 0)}));
  save(store);
  {
    auto lock = boards_lock(file);
    const BoardStore& view = lock.boards_store_view();
    EXPECT_EQ(view, store);
    EXPECT_EQ(&lock.boards_store_view(), &view) << "the unchanged file is not read again";
    // The argument refers to the held store itself. A save that cleared or replaced it before
    // writing would write out the wrong content.
    ASSERT_TRUE(lock.boards_store_save(view));
  }
  EXPECT_EQ(load(), store);
  EXPECT_TRUE(siblings("boards.json.tmp").empty());

  std::string text = disk();
  text.replace(text.find("\"One\""), 5, "\"Three\"");
  write_disk(text);
  // The temporary lock lives until the end of the full expression, so the view is valid for the
  // comparison and the lock is free again at the next statement.
  EXPECT_EQ(boards_lock(file).boards_store_view().boards.at(0).name, "Three");
  std::filesystem::remove(boards_path());
  EXPECT_EQ(boards_lock(file).boards_store_view(), BoardStore{});
}

}  // namespace
}  // namespace quelby::boards
