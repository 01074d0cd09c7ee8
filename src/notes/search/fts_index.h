#pragma once
// The full-text note index in the search database: fts_notes (FTS5,
// unicode61 without accents), fts_meta (dates and to-do state) and the
// shared meta table of one-time markers. A derived copy of the live notes;
// losing it loses nothing.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "notes/search/search_db.h"
#include "notes/store/notes_records.h"

namespace quelby::notes {

class NotesFile;

inline constexpr std::string_view kFtsBackfillKey = "fts5_backfill_v1";
// Present once fts_meta.fts_rowid names each note's full-text row (when it
// has exactly one), so an edit finds it without reading the whole table.
inline constexpr std::string_view kFtsRowsLinkedKey = "fts_rows_linked_v1";
// Present once every full-text row is known to have its fts_meta row (a new
// table, or one a catch-up brought in line); the upsert keeps it so by
// writing both rows in one savepoint. A note without a meta row then has no
// full-text row either, and a new note costs no read of the whole table.
inline constexpr std::string_view kFtsRowsPairedKey = "fts_rows_paired_v1";
inline constexpr std::string_view kFtsNoContent = "query has no parseable FTS content — caller should fall back";

// The one-time markers in the meta table: only their presence counts (any
// error reads as absent).
bool search_marker_present(const SearchDb& db, std::string_view key);
core::Status search_marker_write(const SearchDb& db, std::string_view key, std::string_view value,
                                 std::string_view context);

core::Status fts_create_schema(const SearchDb& db);
core::Status fts_ensure_meta_table(const SearchDb& db);
// Adds fts_meta.fts_rowid and fills it, in one transaction, once.
core::Status fts_link_rows(const SearchDb& db);
// Any failure of the query counts as "not done".
bool fts_backfill_is_done(const SearchDb& db);
core::Status fts_mark_backfill_done(const SearchDb& db, std::string_view value);

// Replaces the note's rows in both tables (delete both, insert both).
core::Status fts_upsert_note(const SearchDb& db, std::string_view note_id, std::string_view title,
                             std::string_view content, const std::vector<std::string>& tags,
                             std::string_view notebook_id, std::string_view created_at,
                             std::string_view updated_at, bool is_todo, std::optional<std::string_view> todo_due);
core::Status fts_upsert_note(const SearchDb& db, const Note& note);
// Through the meta row's link when the note has one, else as below.
core::Status fts_delete_note(const SearchDb& db, std::string_view note_id);
// Every row of the id, reading the whole full-text table.
core::Status fts_delete_every_row(const SearchDb& db, std::string_view note_id);
// Replaces the rows of each note, as fts_upsert_note does, in one
// transaction; a note that cannot be written goes to `failed` and the rest
// go on. Fails when the transaction cannot be made or committed.
core::Status fts_rewrite_notes(const SearchDb& db, const std::vector<Note>& notes,
                               const std::function<void(const Note&, const core::Error&)>& failed);

// The outcome of the one-time back-fill.
struct FtsBackfill {
  enum class Kind { AlreadyDone, NoNotes, Indexed } kind = Kind::AlreadyDone;
  std::size_t indexed = 0;
  std::size_t failed = 0;
};
// `notes`: the live notes of all notebooks; `now`: the marker's value.
core::Result<FtsBackfill> fts_backfill_if_needed(const SearchDb& db, const std::vector<Note>& notes,
                                                 std::string_view now);
// The same from the store itself, newest first, a few hundred notes per
// hold of its lock (no copy of the notes is made): a note that leaves the
// store meanwhile is passed over, one that comes in is not seen.
core::Result<FtsBackfill> fts_backfill_if_needed(const SearchDb& db, const NotesFile& file, std::string_view now);

// What catching up with notes.json changed.
struct FtsCatchUp {
  std::size_t upserted = 0;
  std::size_t deleted = 0;
  std::size_t failed = 0;
  // The notes whose title, content or tags changed, that are new, or that
  // left: their vectors no longer match.
  std::vector<std::string> stale_vectors;
};
// Brings both tables in line with `notes` (the live notes) in one
// transaction: a note whose rows differ from what fts_upsert_note would
// write (or that has none) is upserted, the rows of every other id deleted;
// nothing is written when all match.
core::Result<FtsCatchUp> fts_catch_up(const SearchDb& db, const std::vector<Note>& notes);

// A date filter value (2024-05-01, 20240501 or a full timestamp) as seconds.
std::optional<std::uint64_t> fts_date_filter_secs(std::string_view value);

// The MATCH expression and filters a search text turns into.
struct FtsQuery {
  std::string match;  // empty: no MATCH condition
  std::optional<std::string> notebook_id;  // from the text (notebook:...)
  std::optional<std::uint64_t> created_after;
  std::optional<std::uint64_t> updated_after;
  bool todo_only = false;
};
// Error kFtsNoContent when the text gives nothing to search for.
core::Result<FtsQuery> fts_parse_query(std::string_view text);

// Note ids, best first (bm25, or most recently updated for filter-only
// texts); every value is a bound parameter.
core::Result<std::vector<std::string>> fts_search(const SearchDb& db, std::string_view text,
                                                  std::optional<std::string_view> notebook_id, std::size_t limit);

// The current UTC time as RFC 3339 with "+00:00", the value of the markers.
std::string search_marker_now();

}  // namespace quelby::notes
