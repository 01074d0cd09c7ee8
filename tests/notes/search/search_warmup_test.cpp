/*
 * Runs the search start-up directly in the test, against a temporary folder and a fake download
 * host, and checks what came up: the note database, the embedding model, both or one. The start-up
 * fills a word index (fts_notes) and a vector index (vec_notes) from the saved notes and puts the
 * results into a NotesState that the searches use. Log lines tell whether an index was filled,
 * skipped or caught up. Tests that start twice use a fresh NotesState over the same folder, so
 * what the second start knows comes from disk. The last test does the steps by hand to change
 * notes in between.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <map>

#include "core/fs.h"
#include "fakes/download_host.h"
#include "notes/notes_state.h"
#include "notes/search/fts_index.h"
#include "notes/search/index_catch_up.h"
#include "notes/search/live_queries.h"
#include "notes/store/note_ops.h"
#include "notes/store/notes_json.h"
#include "notes/search/note_search.h"
#include "notes/search/search_warmup.h"
#include "notes/search/vector_index.h"
#include "../store/notes_fixture.h"
#include "search_fixture.h"
#include "support/log_capture.h"

namespace quelby::notes {
namespace {

namespace fs = std::filesystem;
using testing::search_ids;
using testing::search_note;

class SearchWarmupTest : public ::testing::Test {
protected:
  void SetUp() override {
    testing::search_register_vec();
    auto model = core::read_file(testing::search_model_dir() / "model.onnx");
    auto vocab = core::read_file(testing::search_model_dir() / "vocab.txt");
    ASSERT_TRUE(model && vocab);
    model_bytes = *model;
    vocab_bytes = *vocab;
  }
  // Registers again because one test unregisters sqlite-vec, and that call is bound to no fixture
  // object, so its effect could outlast the test.
  void TearDown() override { testing::search_register_vec(); }

  // A test that leaves this out is offline: the host is up but has neither file, so the model
  // download fails.
  void serve_model() {
    host.serve(std::string(kEmbeddingModelPath), test::HostedFile::of(model_bytes));
    host.serve(std::string(kEmbeddingVocabPath), test::HostedFile::of(vocab_bytes));
  }
  // Each call builds the same settings over the same folders, so calling it twice in a test stands
  // for two launches of one installation. The retry waits are 1 ms to keep the offline test quick.
  SearchWarmup warmup() const {
    SearchWarmup w{std::nullopt, dir / "models", {}, fx.file(), 2};
    w.local_data_dir = dir / "local";
    w.download.base_url = host.base_url();
    w.download.timeout = std::chrono::seconds(10);
    w.download.retry_waits = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
    return w;
  }
  // Has to follow local_data_dir as set in warmup(): the start-up adds the quelby folder and the
  // file name itself.
  fs::path db_path() const { return dir / "local" / "quelby" / "quelby_notes.db"; }
  // Reads through its own read-only connection, so it sees just what was committed to the file and
  // cannot create the database by looking. The answer is -1 when the query cannot run, for example
  // without the table, which keeps that apart from a count of 0.
  std::int64_t scalar(const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(db_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    std::int64_t n = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    // The statement goes first, since sqlite3_close refuses to close a connection that still has
    // one. Finalizing a null statement does nothing, so a failed prepare needs no branch.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }

  // Declared first and so destroyed last, after the fixture and the host.
  test::TempDir dir;
  testing::NotesFixture fx;
  test::FakeDownloadHost host;
  std::string model_bytes, vocab_bytes;
};

TEST_F(SearchWarmupTest, FirstLaunchOfflineThenOnline) {
  testing::search_save_notes(fx.file(), {search_note("a", "grocery list", "milk bread"), search_note("b", "budget", "q3")});
  {
    test::LogCapture log;
    NotesState state;
    // Nothing is served yet. The database half must come up without the model half.
    startup_warmup_thread(state, warmup());
    ASSERT_TRUE(state.search_db.get());
    EXPECT_FALSE(state.embedder.get());
    EXPECT_EQ(log.count("[fts] backfill: indexed notes into fts_notes"), 1u);
    EXPECT_EQ(log.count("[vector-search] Embedding model load failed: Failed to download MiniLM ONNX model"), 1u);
    // No embedder exists here, so "milk" can be found by its word alone.
    EXPECT_EQ(search_ids(semantic_search_notes(state, fx.file(), "milk", std::nullopt, 5)), std::vector<std::string>{"a"});
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM fts_notes"), 2);
  // The marker must stay away while no vectors were made. With it the next launch would skip the
  // migration and vec_notes would stay empty.
  EXPECT_EQ(scalar("SELECT count(*) FROM meta WHERE key = 'sqlite_vec_migration_completed_at'"), 0);
  EXPECT_FALSE(fs::exists(dir / "models" / "model.onnx"));

  serve_model();
  // A new capture and a new state: the counts below belong to the second launch alone. The words
  // are skipped because the first launch finished them, while the vectors are made now.
  test::LogCapture log;
  NotesState state;
  startup_warmup_thread(state, warmup());
  ASSERT_TRUE(state.search_db.get() && state.embedder.get());
  EXPECT_EQ(log.count("[fts] backfill: already complete (skipping)"), 1u);
  EXPECT_EQ(log.count("[sqlite-vec] migration: re-indexed notes into vec_notes"), 1u);
  EXPECT_EQ(log.count("[vector-search] Ready"), 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM vec_notes"), 2);
  EXPECT_EQ(search_ids(semantic_search_notes(state, fx.file(), "grocery list milk bread", std::nullopt, 1)),
            std::vector<std::string>{"a"});
}

// An empty store still counts as done, so both markers are written with no rows behind them and
// the second launch skips both steps.
TEST_F(SearchWarmupTest, EmptyStoreMarksBothAndSecondLaunchSkips) {
  serve_model();
  {
    test::LogCapture log;
    NotesState state;
    startup_warmup_thread(state, warmup());
    EXPECT_EQ(log.count("[fts] backfill: no notes to index (marked done)"), 1u);
    EXPECT_EQ(log.count("[sqlite-vec] migration: no notes to index (marked done)"), 1u);
  }
  test::LogCapture log;
  NotesState state;
  startup_warmup_thread(state, warmup());
  EXPECT_EQ(log.count("[fts] backfill: already complete (skipping)"), 1u);
  EXPECT_EQ(log.count("[sqlite-vec] migration: already complete (skipping)"), 1u);
  // One request over two launches: the second one loads the model file that the first left in the
  // models folder.
  EXPECT_EQ(host.requests_for(kEmbeddingModelPath), 1u);
}

TEST_F(SearchWarmupTest, WithoutVec0NoDatabaseButTheModelLoads) {
  serve_model();
  testing::search_save_notes(fx.file(), {search_note("a", "grocery list", "milk bread")});
  // Undoes what SetUp registered, so creating vec_notes fails when the start-up opens the
  // database.
  sqlite_vec_unregister();
  test::LogCapture log;
  NotesState state;
  startup_warmup_thread(state, warmup());
  // The database is given up as a whole, word index included, yet the model loads independently of
  // it. The search below then has to find the note without any index.
  EXPECT_FALSE(state.search_db.get());
  EXPECT_TRUE(state.embedder.get());
  EXPECT_EQ(log.count("[sqlite-vec] vec_notes CREATE failed: "), 1u);
  EXPECT_EQ(search_ids(semantic_search_notes(state, fx.file(), "milk", std::nullopt, 5)), std::vector<std::string>{"a"});
}

TEST_F(SearchWarmupTest, MissingOrForeignLibraryIsRefused) {
  EXPECT_FALSE(sqlite_vec_register(dir / "nothing.so"));
  // An ELF header of another machine (aarch64).
  std::string elf("\x7f" "ELF\x02\x01\x01", 7);
  // 64 bytes is the size of a 64-bit ELF header, so the file is a whole header with nothing after
  // it.
  elf.resize(64, '\0');
  elf[16] = 3;
  // 183 does not fit a signed char, hence the cast; the stored byte is the same.
  elf[18] = static_cast<char>(183);
  ASSERT_TRUE(core::write_file_atomic(dir / "arm.so", elf));
  EXPECT_FALSE(sqlite_vec_register(dir / "arm.so"));
}

TEST_F(SearchWarmupTest, CorruptDatabaseIsRebuiltFromTheNotes) {
  serve_model();
  testing::search_save_notes(fx.file(), {search_note("a", "grocery list", "milk bread")});
  // The folder is normally made by the start-up, which has not run yet.
  fs::create_directories(db_path().parent_path());
  // A file of z bytes lacks the SQLite header, so it cannot be read as a database.
  ASSERT_TRUE(core::write_file_atomic(db_path(), std::string(8192, 'z')));
  test::LogCapture log;
  NotesState state;
  startup_warmup_thread(state, warmup());
  ASSERT_TRUE(state.search_db.get());
  EXPECT_EQ(log.count("was damaged"), 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM fts_notes"), 1);
  // The rebuild reads the notes and must leave them as they were.
  EXPECT_EQ(fx.file().load().notes.size(), 1u);
  bool aside = false;
  // The damaged file is kept under a name whose ending varies, so only the beginning is compared.
  for (const auto& e : fs::directory_iterator(db_path().parent_path()))
    aside = aside || e.path().filename().string().starts_with("quelby_notes.db.corrupt-");
  EXPECT_TRUE(aside);
}

TEST_F(SearchWarmupTest, ModelPathThatIsAFolderFailsTheLoad) {
  serve_model();
  // A folder stands where the model file belongs, so the load fails although the host could serve
  // the file. The database half must not be affected.
  fs::create_directories(dir / "models" / "model.onnx");
  test::LogCapture log;
  NotesState state;
  startup_warmup_thread(state, warmup());
  EXPECT_TRUE(state.search_db.get());
  EXPECT_FALSE(state.embedder.get());
  EXPECT_EQ(log.count("[vector-search] Embedding model load failed: "), 1u);
}

// A note whose every word is its own, so its vector lies close to a search
// for those words and far from any other.
Note wcatch_note(std::string id, std::string words) { return search_note(std::move(id), words, words); }

// notes.json as another process writes it: straight to the disk.
void wcatch_write_outside(const testing::NotesFixture& fx, std::vector<Note> notes) {
  NotesStore store;
  store.notes = std::move(notes);
  fx.write_disk(notes_store_to_json(store));
}

// Both indexes are already marked as filled when the second launch starts, so the backfill alone
// would leave them stale. The launch has to compare them with the file: a is written anew, c
// removed, d added.
TEST_F(SearchWarmupTest, IndexCatchesUpWithAFileChangedBetweenRuns) {
  serve_model();
  testing::search_save_notes(fx.file(), {wcatch_note("a", "paris flight hotel"), wcatch_note("b", "budget plan"),
                                         wcatch_note("c", "grocery list")});
  {
    NotesState state;
    startup_warmup_thread(state, warmup());
    ASSERT_TRUE(state.embedder.get());
    EXPECT_EQ(search_ids(semantic_search_notes(state, fx.file(), "paris flight hotel", std::nullopt, 5)),
              std::vector<std::string>{"a"});
  }
  // While the program is not running: a is rewritten, c leaves, d arrives.
  wcatch_write_outside(fx, {wcatch_note("a", "garden tomato"), wcatch_note("b", "budget plan"),
                            wcatch_note("d", "invoice tax report")});
  test::LogCapture log;
  NotesState state;
  startup_warmup_thread(state, warmup());
  auto find = [&](std::string_view text) { return search_ids(semantic_search_notes(state, fx.file(), text, std::nullopt, 5)); };
  EXPECT_EQ(find("garden tomato"), std::vector<std::string>{"a"});
  // An old row for a in either index could still bring it up here, so the empty answer covers
  // words and vectors together.
  EXPECT_TRUE(find("paris flight hotel").empty());
  EXPECT_EQ(find("invoice tax report"), std::vector<std::string>{"d"});
  EXPECT_TRUE(find("grocery list").empty());
  EXPECT_EQ(log.count("[fts] catch-up: brought fts_notes in line with notes.json"), 1u);
  EXPECT_EQ(log.count("[sqlite-vec] catch-up: brought vec_notes in line with notes.json"), 1u);
  // Three rows were also there before the change (a, b, c), so the counts prove nothing alone.
  // With the searches above they show that no row was left over for c.
  EXPECT_EQ(scalar("SELECT count(*) FROM fts_notes"), 3);
  EXPECT_EQ(scalar("SELECT count(*) FROM fts_meta"), 3);
  EXPECT_EQ(scalar("SELECT count(*) FROM vec_notes"), 3);
}

// No second launch happens here. The search itself reads the notes file, and that read has to
// notice the new content and bring the indexes up to date before answering.
TEST_F(SearchWarmupTest, IndexCatchesUpWhenTheStoreReadsAChangedFile) {
  serve_model();
  testing::search_save_notes(fx.file(), {wcatch_note("a", "paris flight hotel"), wcatch_note("b", "budget plan")});
  test::LogCapture log;
  NotesState state;
  startup_warmup_thread(state, warmup());
  ASSERT_TRUE(state.embedder.get());
  auto find = [&](std::string_view text) { return search_ids(semantic_search_notes(state, fx.file(), text, std::nullopt, 5)); };
  EXPECT_EQ(find("paris flight hotel"), std::vector<std::string>{"a"});
  // Another process rewrites the file while this one runs.
  wcatch_write_outside(fx, {wcatch_note("a", "garden tomato"), wcatch_note("b", "budget plan")});
  EXPECT_TRUE(find("paris flight hotel").empty());
  EXPECT_EQ(find("garden tomato"), std::vector<std::string>{"a"});
  EXPECT_EQ(find("budget plan"), std::vector<std::string>{"b"});
  // Only the changed note was written again, once.
  EXPECT_EQ(log.count("[fts] catch-up: brought fts_notes in line with notes.json"), 1u);
  // The capture began before the warm-up, so a count of one also shows that the warm-up logged no
  // catch-up, and that the three searches after the change share a single one.
  EXPECT_EQ(log.count("[sqlite-vec] catch-up: brought vec_notes in line with notes.json"), 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM fts_notes"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM vec_notes"), 2);
}

// What changes while the index is filled reaches no index (the note hooks
// find no connection, then no embedder): publishing brings it in.
TEST_F(SearchWarmupTest, ChangesMadeWhileTheIndexFilledAreCaughtUpAtPublishing) {
  testing::search_save_notes(fx.file(), {wcatch_note("a", "paris flight hotel"), wcatch_note("b", "budget plan")});
  auto opened = SearchDb::open(dir / "fill.db");
  ASSERT_TRUE(opened);
  auto db = std::make_shared<SearchDb>(std::move(*opened));
  ASSERT_TRUE(vector_create_table(*db) && fts_create_schema(*db));
  // Both marks are taken before the backfill reads the notes. Taken later, they would cover
  // changes that the index never saw, and publishing could not tell that it is behind.
  const std::uint64_t read = fx.file().read_version();
  const std::uint64_t changes = fx.file().change_count();
  ASSERT_TRUE(fts_backfill_if_needed(*db, fx.file(), "now"));
  // Meanwhile: a is rewritten, c arrives, b goes to the trash.
  ASSERT_TRUE(notes_update_note(fx.file(), "a", std::string("garden tomato"), std::string("garden tomato"),
                                std::nullopt, RevisionSource::user_edit()));
  ASSERT_TRUE(notes_create_note(fx.file(), "default", "invoice tax report", "invoice tax report", NoteSource::Manual, {},
                                std::nullopt));
  ASSERT_TRUE(notes_delete_note(fx.file(), "b"));
  NotesState state;
  search_publish_db(state, fx.file(), db, read, changes);
  // Asks the index directly. This search gets no notes file, so it cannot catch up by itself and a
  // hit must come from publishing.
  auto words = [&](std::string_view text) {
    auto r = fts_search(*db, text, std::nullopt, 5);
    EXPECT_TRUE(r);
    return r ? r->size() : 0u;
  };
  EXPECT_EQ(words("garden tomato"), 1u);
  EXPECT_EQ(words("paris"), 0u);
  EXPECT_EQ(words("invoice"), 1u);
  EXPECT_EQ(words("budget"), 0u);

  // The vectors were made from the notes as they were; then a changes again.
  const std::vector<Note> embedded = notes_list_live_notes(fx.file());
  const std::uint64_t embedded_at = fx.file().change_count();
  auto e = testing::search_embedder();
  ASSERT_TRUE(vector_migrate_if_needed(*db, *e, embedded, "now"));
  ASSERT_TRUE(notes_update_note(fx.file(), "a", std::string("grocery list"), std::string("grocery list"),
                                std::nullopt, RevisionSource::user_edit()));
  ASSERT_TRUE(notes_create_note(fx.file(), "default", "hiring offsite", "hiring offsite", NoteSource::Manual, {},
                                std::nullopt));
  // Brings the words of a up to date by hand, so only its vector is stale. Publishing must notice
  // that although the word index already has the new text.
  ASSERT_TRUE(fts_upsert_note(*db, *notes_get_live_note(fx.file(), "a")));
  search_publish_embedder(state, fx.file(), e, embedded, embedded_at);
  ASSERT_EQ(state.embedder.get(), e);
  EXPECT_EQ(search_ids(semantic_search_notes(state, fx.file(), "grocery list", std::nullopt, 1)),
            std::vector<std::string>{"a"});
  // Collects the stored bytes by note id for an exact comparison, which a search by nearness could
  // not give.
  const auto vectors = [&] {
    std::map<std::string, std::string> out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db->handle(), "SELECT note_id, embedding FROM vec_notes", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
      out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
          std::string(static_cast<const char*>(sqlite3_column_blob(st, 1)), sqlite3_column_bytes(st, 1));
    sqlite3_finalize(st);
    return out;
  }();
  const std::vector<Note> live = notes_list_live_notes(fx.file());
  // Equal sizes plus every live id found below mean that the trashed b has no vector left.
  ASSERT_EQ(vectors.size(), live.size());
  for (const auto& n : live) {
    SCOPED_TRACE(n.title);
    ASSERT_TRUE(vectors.contains(n.id));
    // Each row must equal a fresh embedding of the note as it is now, so a vector made from the
    // older text of a fails here.
    EXPECT_EQ(vectors.at(n.id), vector_blob(*vector_embed_note(*e, n)));
  }
}

}  // namespace
}  // namespace quelby::notes
