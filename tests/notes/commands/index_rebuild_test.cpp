// The search index rebuild over the bridge on a real database with
// sqlite-vec and generated models.
#include "notes/commands/index_rebuild.h"

#include "notes/commands/note_commands_fixture.h"
#include "support/log_capture.h"

namespace quelby::notes {
namespace {

using testing::commands_notebook;
using testing::search_note;

// Starts each test with two live notes and one in the trash, and with no database or model, so
// each test opens just what its case needs.
class IndexRebuildCommand : public testing::NoteCommandsFixture {
protected:
  void SetUp() override {
    NotesStore store;
    store.notebooks = {commands_notebook("nb1", "Work")};
    auto trashed = search_note("gone", "Old", "trashed text", {}, "nb1");
    trashed.deleted_at = "1700000001";
    // Note "a" is short enough for the eight-row model used below and "b" is not, so one embedding
    // can fail while the other succeeds.
    store.notes = {search_note("a", "a", ""), search_note("b", "grocery list", "milk bread eggs and more"), trashed};
    seed(store);
    start_commands();
  }
  void exec(const char* sql) {
    std::lock_guard lock(state->search_db.mutex);
    ASSERT_EQ(sqlite3_exec(state->search_db.value->handle(), sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
};

// Empties the full-text table and plants a row for the trashed note, so the rebuild has to restore
// "a" and "b" by itself. The total is 2 of the 3 stored notes. Saving an empty store afterwards
// shows that no notes is a success with zero counts.
TEST_F(IndexRebuildCommand, RewritesBothIndexesFromTheLiveNotesOnly) {
  open_db(true);
  exec("DELETE FROM fts_notes");
  exec("INSERT INTO fts_notes(note_id, title, content, tags) VALUES ('gone', 'Old', 'stale', '')");
  EXPECT_EQ(ok("reindex_vector_store"), Json::parse(R"({"total":2,"indexed":2,"errors":0})"));
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(rows("fts_notes", id), 1) << id;
    EXPECT_EQ(rows("vec_notes", id), 1) << id;
  }
  EXPECT_EQ(indexed("gone"), "stale");  // old rows stay
  EXPECT_EQ(rows("vec_notes", "gone"), 0);
  ASSERT_TRUE(file().save(NotesStore{}));
  EXPECT_EQ(ok("reindex_vector_store"), Json::parse(R"({"total":0,"indexed":0,"errors":0})"));
}

// The full-text table accepts several rows for one note: one from the first rebuild and two
// inserted here make 3. The second rebuild must remove them all before it writes, or stale text
// would stay searchable.
TEST_F(IndexRebuildCommand, EachLiveNoteEndsWithOneRowOfItsCurrentText) {
  open_db(true);
  ASSERT_EQ(ok("reindex_vector_store")["indexed"], 2);
  exec("INSERT INTO fts_notes(note_id, title, content, tags) VALUES ('b', 'old', 'stale one', '')");
  exec("INSERT INTO fts_notes(note_id, title, content, tags) VALUES ('b', 'old', 'stale two', '')");
  ASSERT_EQ(rows("fts_notes", "b"), 3);
  ASSERT_EQ(ok("reindex_vector_store")["indexed"], 2);
  for (const char* table : {"fts_notes", "fts_meta"}) {
    EXPECT_EQ(rows(table, "a"), 1) << table;
    EXPECT_EQ(rows(table, "b"), 1) << table;
  }
  EXPECT_EQ(indexed("b"), "milk bread eggs and more");
}

// The first call has neither database nor model, the second lacks just the model. Both give the
// same error, but the second has already refilled the full-text table, so this error does not mean
// that nothing changed.
TEST_F(IndexRebuildCommand, WithoutTheModelTheFullTextIsStillRebuilt) {
  EXPECT_EQ(error("reindex_vector_store"), "Vector search not available (Qdrant or embedding model not loaded)");
  open_db();
  exec("DELETE FROM fts_notes");
  EXPECT_EQ(error("reindex_vector_store"), "Vector search not available (Qdrant or embedding model not loaded)");
  EXPECT_EQ(indexed("b"), "milk bread eggs and more");
}

TEST_F(IndexRebuildCommand, ANoteThatCannotBeEmbeddedIsCountedAndLogged) {
  open_db();
  // Replaces the model with one too short for "b". The failure is counted in a successful answer
  // and does not end the rebuild.
  state->embedder.put(testing::search_embedder({"--rows", "8"}));
  test::LogCapture log;
  EXPECT_EQ(ok("reindex_vector_store"), Json::parse(R"({"total":2,"indexed":1,"errors":1})"));
  EXPECT_EQ(log.count("[vector-index] Reindex error for b: "), 1u);
}

// More notes than one write batch holds: the counts and the name of the one
// that cannot be embedded stay right across batches.
TEST_F(IndexRebuildCommand, ManyNotesAreCountedAndTheFailingOneIsNamed) {
  NotesStore store;
  store.notebooks = {commands_notebook("nb1", "Work")};
  for (int i = 0; i < 300; ++i) store.notes.push_back(search_note("n" + std::to_string(i), "t", ""));
  // Placed late in the list, so a name looked up by its position within a batch instead of the
  // whole list would be wrong.
  store.notes[280].content = "far too many words for the short model";
  seed(store);
  open_db();
  state->embedder.put(testing::search_embedder({"--rows", "8"}));
  test::LogCapture log;
  EXPECT_EQ(ok("reindex_vector_store"), Json::parse(R"({"total":300,"indexed":299,"errors":1})"));
  EXPECT_EQ(log.count("[vector-index] Reindex error for n280: "), 1u);
  // The bare prefix must also occur once: this catches an extra line blaming another note, which
  // the check for n280 would miss.
  EXPECT_EQ(log.count("[vector-index] Reindex error for "), 1u);
  EXPECT_EQ(rows("vec_notes", "n280"), 0);
  // The first and last notes and the two around position 256 must all be embedded, so none is lost
  // at the edges.
  for (const char* id : {"n0", "n255", "n256", "n299"}) EXPECT_EQ(rows("vec_notes", id), 1) << id;
}

TEST_F(IndexRebuildCommand, FullTextTablesThatCannotBeMadeFailTheRebuild) {
  // Opened directly and not through open_db, which would have created the tables already.
  auto opened = SearchDb::open(config.path() / "bare.db");
  ASSERT_TRUE(opened);
  state->search_db.put(std::make_shared<SearchDb>(std::move(*opened)));
  // A model is present so that the error below cannot be the one for a missing model.
  state->embedder.put(testing::search_embedder());
  // SQLite now refuses writes on this connection, so creating the tables fails. It has to follow
  // the opening, as the setting belongs to the connection.
  exec("PRAGMA query_only = ON");
  test::LogCapture log;
  const auto text = error("reindex_vector_store");
  EXPECT_TRUE(text.starts_with("Failed to ensure full-text tables: ")) << text;
  EXPECT_EQ(log.count("[fts] reindex: ensure_fts_tables failed: "), 1u);
}

}  // namespace
}  // namespace quelby::notes
