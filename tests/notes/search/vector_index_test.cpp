/*
 * Checks the vector index on a real sqlite-vec table and a test embedder: how a note becomes text
 * and then a stored blob, and how rows are written, replaced, deleted and searched. Searches merge
 * a list of candidate ids, passed in by the tests, with the near neighbours from the table, and
 * the expected scores are worked out by rank. Further tests cover the one-time migration, batch
 * writes with failing rows, and embedding notes ahead of their use. Stored blobs are compared with
 * fresh embeddings to tell which text a row was made from.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstring>

#include "notes/search/fts_index.h"
#include "notes/search/vector_index.h"
#include "search_fixture.h"

namespace quelby::notes {
namespace {

using testing::search_note;

// Gives each test an empty vec_notes table in its own folder. The folder is declared before the
// database, so the connection is closed before the folder goes. The word index is not created,
// since these tests pass candidates in by hand.
class VectorIndex : public ::testing::Test {
protected:
  void SetUp() override {
    testing::search_register_vec();
    auto opened = SearchDb::open(dir / "quelby_notes.db");
    ASSERT_TRUE(opened) << opened.error().message;
    db = std::make_unique<SearchDb>(std::move(*opened));
    auto made = vector_create_table(*db);
    ASSERT_TRUE(made) << made.error().message;
    embedder = testing::search_embedder();
    ASSERT_TRUE(embedder);
  }
  // Answers -1 when no row can be read, so a broken query does not pass for an empty table.
  std::int64_t rows() {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db->handle(), "SELECT count(*) FROM vec_notes", -1, &st, nullptr);
    std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
  }
  // A failing ASSERT here leaves this helper only; the test is marked as failed but goes on.
  void put(const Note& n) {
    auto r = vector_upsert_note(*db, *embedder, n);
    ASSERT_TRUE(r) << r.error().message;
  }
  // The stored blob of `id`, empty without a row.
  std::string blob_of(const std::string& id) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db->handle(), "SELECT embedding FROM vec_notes WHERE note_id = ?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW)
      out.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)), static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
    sqlite3_finalize(st);
    return out;
  }
  // Uses EXPECT because ASSERT works only in functions returning void. On failure the caller gets
  // a zero embedding and the test is already failed.
  Embedding embedding_of(const Note& n) {
    auto e = vector_embed_note(*embedder, n);
    EXPECT_TRUE(e) << e.error().message;
    return e ? *e : Embedding{};
  }
  static std::vector<std::string> ids_of(const ScoredIds& s) {
    std::vector<std::string> out;
    for (const auto& [id, score] : s) out.push_back(id);
    return out;
  }

  test::TempDir dir;
  std::unique_ptr<SearchDb> db;
  std::shared_ptr<LocalEmbedder> embedder;
};

TEST_F(VectorIndex, NoteText) {
  // The title goes in twice, then the tags joined by spaces, then the content. An empty title
  // still leaves its two full stops, as the next line shows.
  EXPECT_EQ(vector_note_text("Plan", "Go", {"a", "b"}), "Plan. Plan. a b Go");
  EXPECT_EQ(vector_note_text("", "body", {}), ". . body");
  // The content is 2001 bytes but 2000 characters, so the limit counts bytes. A cut at byte 2000
  // would split the é, so it moves back to 1999. The leading ". . " is not counted.
  std::string content(1999, 'x');
  content += "\xc3\xa9";  // é over bytes 2000-2001
  EXPECT_EQ(vector_note_text("", content, {}), ". . " + std::string(1999, 'x'));
}

TEST_F(VectorIndex, BlobIsLittleEndianFloats) {
  Embedding e{};
  e[0] = 1.0f;
  e[383] = -2.0f;
  const std::string blob = vector_blob(e);
  // 384 floats of 4 bytes each make 1536 bytes, and the last one, index 383, starts at byte 1532.
  ASSERT_EQ(blob.size(), 1536u);
  // 1.0f is 0x3F800000, lowest byte first. The length is given because the literal begins with
  // zero bytes, which would otherwise end the string.
  EXPECT_EQ(blob.substr(0, 4), std::string("\x00\x00\x80\x3f", 4));
  EXPECT_EQ(blob.substr(1532, 4), std::string("\x00\x00\x00\xc0", 4));
}

TEST_F(VectorIndex, UpsertTwiceKeepsOneRowAndDeleteRemovesIt) {
  put(search_note("n1", "budget", "plan"));
  put(search_note("n1", "grocery", "milk"));
  EXPECT_EQ(rows(), 1);
  auto found = vector_search_notes({}, *db, *embedder, "grocery milk", 5);
  ASSERT_EQ(ids_of(found), std::vector<std::string>{"n1"});
  ASSERT_TRUE(vector_delete_note(*db, "n1"));
  // Deleting a note that has no row is a success, not an error.
  ASSERT_TRUE(vector_delete_note(*db, "n1"));
  EXPECT_EQ(rows(), 0);
}

TEST_F(VectorIndex, FusionOfCandidatesAndNeighbours) {
  put(search_note("groceries", "grocery list", "milk bread eggs"));
  put(search_note("budget", "budget plan", "q3 budget"));
  put(search_note("travel", "travel", "paris flight hotel"));
  // Near neighbours of the text count; far ones (distance above 0.6) do not.
  auto only_vectors = vector_search_notes({}, *db, *embedder, "grocery list milk bread eggs", 10);
  ASSERT_EQ(ids_of(only_vectors), std::vector<std::string>{"groceries"});
  // An id earns 1 / (60 + rank) from a list, with ranks counted from 0, so the first neighbour
  // gets 1/60.
  EXPECT_DOUBLE_EQ(only_vectors[0].second, 1.0 / 60);
  // First in both lists beats first in one.
  auto fused = vector_search_notes({"travel", "groceries"}, *db, *embedder, "grocery list milk bread eggs", 10);
  ASSERT_EQ(ids_of(fused), (std::vector<std::string>{"groceries", "travel"}));
  // groceries is second among the candidates (1/61) and first among the neighbours (1/60), about
  // 0.033 in all. travel is the first candidate but no near neighbour, so it keeps 1/60, about
  // 0.017, and falls behind.
  EXPECT_DOUBLE_EQ(fused[0].second, 1.0 / 61 + 1.0 / 60);
  EXPECT_DOUBLE_EQ(fused[1].second, 1.0 / 60);
  // Nothing near: the candidates in their order, cut to the limit.
  auto far = vector_search_notes({"a", "b", "c"}, *db, *embedder, "invoice tax report", 2);
  EXPECT_EQ(ids_of(far), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(vector_search_notes({}, *db, *embedder, "invoice tax report", 5).empty());
  // A limit far above sqlite-vec's maximum k still finds the neighbours.
  auto big = vector_search_notes({}, *db, *embedder, "grocery list milk bread eggs", 100000);
  EXPECT_EQ(ids_of(big), std::vector<std::string>{"groceries"});
}

TEST_F(VectorIndex, BrokenVectorSideLeavesTheCandidates) {
  put(search_note("groceries", "grocery list", "milk bread eggs"));
  // This embedder is set to another width, so its output cannot be used with the table. A search
  // must then fall back on the candidates instead of failing.
  auto narrow = testing::search_embedder({"--width", "100"});
  ASSERT_TRUE(narrow);
  auto r = vector_search_notes({"x", "y", "x"}, *db, *narrow, "grocery", 5);
  EXPECT_EQ(ids_of(r), (std::vector<std::string>{"x", "y"}));
  // A repeated candidate adds up: x stands at ranks 0 and 2 and gets 1/60 + 1/62, ahead of y with
  // 1/61.
  EXPECT_DOUBLE_EQ(r[0].second, 1.0 / 60 + 1.0 / 62);
  EXPECT_FALSE(vector_upsert_note(*db, *narrow, search_note("z", "a", "b")));
  EXPECT_EQ(rows(), 1);
}

TEST_F(VectorIndex, MigrationRunsOnceInBatches) {
  std::vector<Note> notes;
  for (int i = 0; i < 5; ++i) notes.push_back(search_note("n" + std::to_string(i), "grocery", "milk"));
  std::size_t holds = 0;
  // Counts how often the migration asks for the database. Asking once per step, rather than
  // holding it throughout, lets others use it in between.
  WithSearchDb with_db = [&](const std::function<void(const SearchDb&)>& fn) {
    ++holds;
    fn(*db);
    return true;
  };
  auto first = vector_migrate_if_needed(with_db, *embedder, notes, "now", 2);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->kind, VectorMigration::Kind::Migrated);
  EXPECT_EQ(first->migrated, 5u);
  EXPECT_EQ(rows(), 5);
  EXPECT_EQ(holds, 1u + 3u + 1u);  // check, three batches of at most 2, marker
  // The marker written by the first run decides this, so the same notes are not embedded again.
  auto again = vector_migrate_if_needed(*db, *embedder, notes, "now");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, VectorMigration::Kind::AlreadyDone);
}

TEST_F(VectorIndex, BatchWriteKeepsTheOldRowOfANoteWithoutEmbeddingAndWritesTheOthers) {
  const Note old_a = search_note("a", "budget", "plan"), old_b = search_note("b", "travel", "flight");
  put(old_a);
  put(old_b);
  const Note a = search_note("a", "grocery", "milk"), c = search_note("c", "garden", "tomato");
  std::vector<VectorRow> batch;
  batch.push_back({"a", embedding_of(a)});
  // A row can carry the error of its embedding in place of a vector; the writer must hand that
  // error back at the same position.
  batch.push_back({"b", core::fail(core::ErrorKind::Internal, "model broke")});
  batch.push_back({"c", embedding_of(c)});
  const auto written = vector_write_rows(*db, batch);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_TRUE(written[0]);
  ASSERT_FALSE(written[1]);
  EXPECT_EQ(written[1].error().message, "model broke");
  EXPECT_TRUE(written[2]);
  // Two rows were there and c adds one; a is replaced and b left alone.
  EXPECT_EQ(rows(), 3);
  EXPECT_EQ(blob_of("a"), vector_blob(embedding_of(a)));
  EXPECT_EQ(blob_of("b"), vector_blob(embedding_of(old_b)));
  EXPECT_EQ(blob_of("c"), vector_blob(embedding_of(c)));
  // Autocommit is on only while no transaction is open, so this shows that the batch was ended.
  EXPECT_TRUE(sqlite3_get_autocommit(db->handle()));
}

TEST_F(VectorIndex, BatchWriteThatCannotWriteFailsEveryRowAndLeavesNoTransaction) {
  put(search_note("a", "budget", "plan"));
  // Makes SQLite refuse writes while reads go on working, so the first write of the batch fails.
  ASSERT_EQ(sqlite3_exec(db->handle(), "PRAGMA query_only = ON", nullptr, nullptr, nullptr), SQLITE_OK);
  std::vector<VectorRow> batch;
  for (const char* id : {"a", "b"}) batch.push_back({id, embedding_of(search_note(id, "grocery", "milk"))});
  const auto written = vector_write_rows(*db, batch);
  ASSERT_EQ(written.size(), 2u);
  // Each row reports the failure, including b, which had no earlier row to delete.
  for (const auto& st : written) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message.starts_with("DELETE prior vec_notes row: ")) << st.error().message;
  }
  EXPECT_TRUE(sqlite3_get_autocommit(db->handle()));
  ASSERT_EQ(sqlite3_exec(db->handle(), "PRAGMA query_only = OFF", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(blob_of("a"), vector_blob(embedding_of(search_note("a", "budget", "plan"))));
  EXPECT_EQ(rows(), 1);
}

// The notes embedded ahead may have changed by the time they are taken:
// each take answers the embedding of the note as taken.
TEST_F(VectorIndex, EmbedAheadAnswersTheTextAsTaken) {
  const std::vector<Note> ahead_of = {search_note("a", "budget", "plan"), search_note("b", "travel", "flight"),
                                      search_note("c", "garden", "tomato"), search_note("d", "hiring", "review")};
  const Note b_edited = search_note("b", "travel", "hotel");
  // Without a difference between the two embeddings, the edited case below would pass even if the
  // outdated one were handed out.
  ASSERT_NE(embedding_of(b_edited), embedding_of(ahead_of[1]));
  struct Case {
    const char* what;
    Note taken;
  };
  // The order matters, as the takes share one object: taking d skips c, then c is asked for after
  // all, and d is asked for a second time.
  const std::vector<Case> cases = {
      {"unchanged", ahead_of[0]},      {"edited since", b_edited},
      {"new since", search_note("x", "roadmap", "launch")}, {"after one passed over", ahead_of[3]},
      {"passed over", ahead_of[2]},    {"taken twice", ahead_of[3]},
  };
  VectorEmbedAhead ahead(*embedder, ahead_of, 2);
  for (const auto& c : cases) {
    auto got = ahead.take(c.taken);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message;
    EXPECT_EQ(*got, embedding_of(c.taken)) << c.what;
  }
}

TEST_F(VectorIndex, EmbedAheadStoppedEarlyEndsCleanly) {
  std::vector<Note> notes;
  for (int i = 0; i < 50; ++i) notes.push_back(search_note("n" + std::to_string(i), "grocery", "milk " + std::to_string(i)));
  // Only one of 50 notes is taken, so the object is destroyed with work left. The test ends only
  // if the destructor stops that work and returns. Being a local, it goes before the fixture's
  // embedder.
  VectorEmbedAhead ahead(*embedder, notes, 1);
  auto first = ahead.take(notes[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, embedding_of(notes[0]));
}

}  // namespace
}  // namespace quelby::notes
