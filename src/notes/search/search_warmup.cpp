/*
 * Brings note search up at start: it opens the database, creates and fills its tables, loads the
 * embedding model and embeds the notes. The database is published before the model is loaded, so
 * full-text search need not wait for the model files. The embedder is published last, once the
 * stored vectors have been migrated or caught up. Failures are logged rather than returned, and
 * each one switches off only the steps that depend on it.
 */
#include "notes/search/search_warmup.h"

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/log.h"
#include "core/time.h"
#include "host/folders.h"
#include "notes/notes_state.h"
#include "notes/search/fts_index.h"
#include "notes/search/index_catch_up.h"
#include "notes/search/live_queries.h"
#include "notes/search/search_db.h"
#include "notes/search/vector_index.h"

namespace quelby::notes {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSearchWarmupLog = "quelby::notes";

// A damaged file is only derived data: it moves aside and the index is
// rebuilt from the notes.
core::Result<SearchDb> reopen_fresh(SearchDb db, const core::Error& why) {
  // Copied because db is moved away next. The inner scope then closes the connection, so SQLite no
  // longer has the file open when it is renamed.
  const fs::path path = db.path();
  { SearchDb closing = std::move(db); }
  // The time in the name keeps damaged files of different runs apart, each as
  // "quelby_notes.db.corrupt-" and the time.
  const fs::path aside =
      fs::path(path.string() + ".corrupt-" + core::compact_utc_text(std::chrono::system_clock::now()));
  std::error_code ec;
  fs::rename(path, aside, ec);
  // If the file stayed in place, opening the path would only find the damage again, so the caller
  // gets both reasons and goes without a database.
  if (ec) return core::fail(core::ErrorKind::Io, fmt::format("{} (and moving it aside failed: {})", why.message, ec.message()));
  core::narrow_to_owner(aside);
  // SQLite finds these files by the database's name, and a log left from the old file must not
  // meet the new one. A missing file is no error for fs::remove.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) fs::remove(path.string() + suffix, ec);
  core::log::warn(kSearchWarmupLog, "[sqlite-vec] {} was damaged ({}); moved to {}, rebuilding the index from the notes",
                  path.string(), why.message, aside.string());
  return SearchDb::open(path);
}

// Steps up to the published connection; nothing when search has no database.
std::shared_ptr<SearchDb> open_search_db(const SearchWarmup& w) {
  fs::path base;
  if (w.local_data_dir) {
    base = *w.local_data_dir;
  } else if (auto dir = host::local_app_data_dir()) {
    base = *dir;
  } else {
    core::log::error(kSearchWarmupLog, "[sqlite-vec] the local data folder cannot be determined ({}) — semantic search disabled",
                     dir.error().message);
    return nullptr;
  }
  const fs::path folder = base / "quelby";
  std::error_code ec;
  core::create_private_dirs(folder, ec);
  if (ec) core::log::error(kSearchWarmupLog, "[sqlite-vec] mkdir {} failed: {} — semantic search disabled", folder.string(), ec.message());
  const fs::path path = folder / kSearchDbFile;
  auto db = SearchDb::open(path);
  if (!db) {
    core::log::error(kSearchWarmupLog, "[sqlite-vec] open {} failed: {} — semantic search disabled", path.string(), db.error().message);
    return nullptr;
  }
  // This is the first statement whose failure counts: open passes over failing settings, so a
  // damaged file can get this far.
  auto created = vector_create_table(*db);
  // Only damage has the file replaced. Any other failure, such as an extension that is not loaded,
  // leaves it untouched and ends at the check below. The test reads the connection's latest error,
  // so no other statement may come between.
  if (!created && search_db_is_corrupt(*db)) {
    auto fresh = reopen_fresh(std::move(*db), created.error());
    if (!fresh) {
      core::log::error(kSearchWarmupLog, "[sqlite-vec] open {} failed: {} — semantic search disabled", path.string(),
                       fresh.error().message);
      return nullptr;
    }
    db = std::move(fresh);
    // There is one retry: if the new file fails too, the next check gives up.
    created = vector_create_table(*db);
  }
  if (!created) {
    core::log::error(kSearchWarmupLog,
                     "[sqlite-vec] vec_notes CREATE failed: {} — semantic search disabled. Issue likely sqlite-vec "
                     "extension not loaded; check sqlite3_auto_extension registration at top of main().",
                     created.error().message);
    return nullptr;
  }
  core::log::info(kSearchWarmupLog, "[sqlite-vec] Opened {}, vec_notes ready", path.string());

  // From here on a failure costs only the full-text part, and the connection is still returned for
  // vec_notes. Each branch runs only when the step before it succeeded: the schema, then the
  // backfill, then its outcome.
  if (auto schema = fts_create_schema(*db); !schema) {
    core::log::error(kSearchWarmupLog,
                     "[fts] ensure_fts_tables failed: {} — FTS5 may not be compiled in; keyword search uses the "
                     "in-memory scan",
                     schema.error().message);
  } else if (auto filled = fts_backfill_if_needed(*db, w.notes, search_marker_now()); !filled) {
    core::log::error(kSearchWarmupLog, "[fts] backfill failed: {} — keyword search degrades to in-memory scan",
                     filled.error().message);
  } else if (filled->kind == FtsBackfill::Kind::AlreadyDone) {
    // A backfill finished in an earlier run does not cover notes changed since then, so this
    // branch alone goes on to catch up.
    core::log::info(kSearchWarmupLog, "[fts] backfill: already complete (skipping)");
    (void)search_fts_catch_up(*db, notes_list_live_notes(w.notes));
  } else if (filled->kind == FtsBackfill::Kind::NoNotes) {
    core::log::info(kSearchWarmupLog, "[fts] backfill: no notes to index (marked done)");
  } else {
    core::log::write(core::log::Level::Info, kSearchWarmupLog, "[fts] backfill: indexed notes into fts_notes",
                     {{"indexed", std::to_string(filled->indexed)}, {"failed", std::to_string(filled->failed)}});
  }
  // open sized the cache for the file as it was then; the backfill may have added many pages.
  db->fit_cache();
  return std::make_shared<SearchDb>(std::move(*db));
}

}  // namespace

// Runs each step on the calling thread, file download included. When the model cannot be loaded it
// returns early, and a database already published goes on serving full-text search.
void startup_warmup_thread(NotesState& state, const SearchWarmup& w) {
  // Taken before the notes are read: a change after them is caught up with.
  const std::uint64_t read = w.notes.read_version();
  const std::uint64_t changes = w.notes.change_count();
  // A null result skips the publishing only; the model is still loaded below.
  if (auto db = open_search_db(w)) search_publish_db(state, w.notes, std::move(db), read, changes);

  auto loaded = [&]() -> core::Result<LocalEmbedder> {
    // Loading starts only once the model files are in place; either failure ends in the same log
    // line.
    if (auto files = embedding_model_ensure_files(w.model_dir, w.download); !files) return core::fail(files.error());
    return local_embedder_load(w.model_dir);
  }();
  if (!loaded) {
    core::log::error(kSearchWarmupLog, "[vector-search] Embedding model load failed: {}", loaded.error().message);
    return;
  }
  core::log::info(kSearchWarmupLog, "[vector-search] Embedding model loaded");
  auto embedder = std::make_shared<LocalEmbedder>(std::move(*loaded));

  // The lock lasts for one call of fn, so searches, which need the same mutex, can run between two
  // calls. The database is looked up anew each time, and false tells the caller that there is
  // none.
  const WithSearchDb with_db = [&](const std::function<void(const SearchDb&)>& fn) {
    std::lock_guard lock(state.search_db.mutex);
    if (!state.search_db.value) return false;
    fn(*state.search_db.value);
    return true;
  };
  // Read before the notes are listed. If the count is 7 and a note changes before the listing, 7
  // is still reported and that note at worst counts as changed again; in the other order a change
  // could go unnoticed.
  const std::uint64_t embedded_at = w.notes.change_count();
  std::vector<Note> live;
  // Without a database there is nowhere to store vectors: live stays empty and the embedder is
  // published all the same.
  if (state.search_db.get()) {
    live = notes_list_live_notes(w.notes);
    auto migrated = vector_migrate_if_needed(with_db, *embedder, live, search_marker_now(), w.vector_batch);
    if (!migrated) {
      core::log::error(kSearchWarmupLog, "[sqlite-vec] migration: failed: {} — semantic search will degrade until next launch",
                       migrated.error().message);
    } else if (migrated->kind == VectorMigration::Kind::AlreadyDone) {
      core::log::info(kSearchWarmupLog, "[sqlite-vec] migration: already complete (skipping)");
      // As with the full-text index, a migration from an earlier run leaves out later changes, so
      // the live notes are gone through again.
      search_vector_catch_up(with_db, *embedder, live, w.vector_batch);
    } else if (migrated->kind == VectorMigration::Kind::NoNotes) {
      core::log::info(kSearchWarmupLog, "[sqlite-vec] migration: no notes to index (marked done)");
    } else {
      core::log::write(core::log::Level::Info, kSearchWarmupLog, "[sqlite-vec] migration: re-indexed notes into vec_notes",
                       {{"migrated", std::to_string(migrated->migrated)}, {"failed", std::to_string(migrated->failed)}});
    }
    (void)with_db([](const SearchDb& db) { db.fit_cache(); });
  }
  // semantic_search_notes asks for neighbours only when it finds an embedder, so publishing it
  // after the migration keeps searches off a half-filled vec_notes. A failed migration does not
  // prevent this step. The embedder pointer is moved away here and must not be used afterwards.
  search_publish_embedder(state, w.notes, std::move(embedder), live, embedded_at);
  core::log::info(kSearchWarmupLog, "[vector-search] Ready — hybrid search enabled");
}

}  // namespace quelby::notes
