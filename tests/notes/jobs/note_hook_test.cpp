// The note-change hook and create_note on a real search database with the
// sqlite-vec extension and a generated embedding model.
#include "notes/jobs/note_hook.h"

#include <sqlite3.h>

#include "notes/notes_state.h"
#include "notes/search/live_queries.h"
#include "notes/search/fts_index.h"
#include "notes/search/search_db.h"
#include "notes/search/vector_index.h"
#include "notes/store/note_ops.h"
#include "notes/search/search_fixture.h"
#include "support/log_capture.h"

namespace quelby::notes {
namespace {

// Creates notes through create_note and then counts, per search table, the rows that the hook left
// for the new id. SetUp leaves the search database and the embedder out of the state, so each test
// chooses what the hook finds by calling open_db, load_model, both or neither. Helpers that run
// SQL dereference state.search_db.value, so open_db has to come before them.
class NoteHook : public ::testing::Test {
protected:
  void SetUp() override { testing::search_register_vec(); }
  void open_db() {
    auto opened = SearchDb::open(dir.path() / "quelby_notes.db");
    ASSERT_TRUE(opened) << opened.error().message;
    auto db = std::make_shared<SearchDb>(std::move(*opened));
    ASSERT_TRUE(fts_create_schema(*db));
    ASSERT_TRUE(vector_create_table(*db));
    state.search_db.put(std::move(db));
  }
  void load_model() { state.embedder.put(testing::search_embedder()); }
  std::int64_t rows(const std::string& table, const std::string& id) {
    // SQLite cannot bind a table name, so it is joined into the text; the note id is bound as a
    // value.
    const std::string sql = "SELECT count(*) FROM " + table + " WHERE note_id = ?";
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(state.search_db.value->handle(), sql.c_str(), -1, &st, nullptr);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    // A missing table makes the prepare fail and leaves st null, so the step returns no row and
    // the answer is -1. That keeps "no such table" apart from 0, "table without this note".
    std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
  }
  void exec(const char* sql) {
    ASSERT_EQ(sqlite3_exec(state.search_db.value->handle(), sql, nullptr, nullptr, nullptr), SQLITE_OK);
  }
  core::Result<Note> create(std::string source, std::string notebook = "default") {
    return create_note(state, file, {std::move(notebook), "Plan", "Buy milk", std::move(source), {"home"}, std::nullopt});
  }

  test::TempDir dir;
  NotesFile file{dir.path() / "notes.json"};
  NotesState state;
};

TEST_F(NoteHook, WithoutADatabaseTheNoteIsStillCreatedAndNothingLogged) {
  test::LogCapture log;
  auto note = create("Manual");
  ASSERT_TRUE(note) << note.error().message;
  EXPECT_EQ(notes_get_live_note(file, note->id)->title, "Plan");
  EXPECT_EQ(file.load().notebooks.at(0).name, "Notes");  // "default" made on demand
  EXPECT_EQ(log.count("Upsert failed"), 0u);
}

TEST_F(NoteHook, TheDatabaseAloneGetsOnlyTheFullTextRows) {
  open_db();
  auto note = create("dictation");
  ASSERT_TRUE(note);
  EXPECT_EQ(rows("fts_notes", note->id), 1);
  EXPECT_EQ(rows("fts_meta", note->id), 1);
  EXPECT_EQ(rows("vec_notes", note->id), 0);
}

TEST_F(NoteHook, IndexingTwiceLeavesOneRowEach) {
  open_db();
  load_model();
  auto note = create("Agent");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->source, NoteSource::Agent);
  // create_note has already run the hook once, so this is the second indexing of the same note; a
  // plain insert would give a count of 2 below.
  notes_index_note(state, *note);
  for (const char* table : {"fts_notes", "fts_meta", "vec_notes"}) EXPECT_EQ(rows(table, note->id), 1) << table;
}

TEST_F(NoteHook, AFailedVectorWriteIsLoggedAndTheFullTextRowsStand) {
  open_db();
  load_model();
  // The connection and the full-text tables stay usable, so only the vector half of the hook can
  // fail.
  exec("DROP TABLE vec_notes");
  test::LogCapture log;
  auto note = create("meeting");
  ASSERT_TRUE(note);
  EXPECT_EQ(log.count("[vector-index] Upsert failed for note " + note->id), 1u);
  EXPECT_EQ(rows("fts_notes", note->id), 1);
}

TEST_F(NoteHook, SourcesAreTheFourWordsInTwoSpellingsAndTheStoreErrorPassesThrough) {
  EXPECT_EQ(create_note_source("agent"), NoteSource::Agent);
  EXPECT_EQ(create_note_source("Manual"), NoteSource::Manual);
  // Matching is by exact spelling, not by ignoring case: "agent" and "Agent" pass, "AGENT" does
  // not.
  EXPECT_EQ(create_note_source("AGENT"), std::nullopt);
  auto bad = create("AGENT");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Unknown note source: AGENT");
  auto unknown = create("Manual", "nb-missing");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Notebook not found: nb-missing");
  // Covers both refusals above: neither the bad source nor the missing notebook left a note
  // behind.
  EXPECT_TRUE(file.load().notes.empty());
}

}  // namespace
}  // namespace quelby::notes
