#pragma once
// The vector table vec_notes (sqlite-vec, 384 floats per note) and the
// hybrid ranking that fuses keyword candidates with the nearest vectors of
// the search text by reciprocal rank.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/result.h"
#include "notes/search/embeddings.h"
#include "notes/search/search_db.h"
#include "notes/store/notes_records.h"

namespace quelby::notes {

inline constexpr std::string_view kVectorMigrationKey = "sqlite_vec_migration_completed_at";
inline constexpr double kVectorMaxDistance = 0.6;
inline constexpr double kRankConstant = 60.0;
// sqlite-vec refuses a k above this; a larger one would lose the vector side.
inline constexpr std::size_t kVecMaxK = 4096;

core::Status vector_create_table(const SearchDb& db);

// "Title. Title. tags content" with the content cut to 2000 bytes on a
// character boundary.
std::string vector_note_text(std::string_view title, std::string_view content, const std::vector<std::string>& tags);

// The blob sqlite-vec stores: the floats in order, little-endian (1536 bytes).
std::string vector_blob(const Embedding& e);

// The embedding of the note's vector text.
core::Result<Embedding> vector_embed_note(const LocalEmbedder& embedder, std::string_view title,
                                          std::string_view content, const std::vector<std::string>& tags);
core::Result<Embedding> vector_embed_note(const LocalEmbedder& embedder, const Note& note);

// Embeds the note and replaces its row, in a transaction of its own.
core::Status vector_upsert_note(const SearchDb& db, const LocalEmbedder& embedder, std::string_view note_id,
                                std::string_view title, std::string_view content, const std::vector<std::string>& tags);
core::Status vector_upsert_note(const SearchDb& db, const LocalEmbedder& embedder, const Note& note);
core::Status vector_delete_note(const SearchDb& db, std::string_view note_id);

// One note's row to write: its id and its embedding, or the error that kept
// it from one.
struct VectorRow {
  std::string_view note_id;
  core::Result<Embedding> embedding;
};
// Replaces each row as vector_upsert_note does, in one transaction with a
// savepoint per row: a row that fails leaves the others written. Answers
// each row's outcome in order; a row without an embedding answers its
// error, and when the transaction cannot commit (or a failure ends it)
// the rows it held answer that error.
std::vector<core::Status> vector_write_rows(const SearchDb& db, const std::vector<VectorRow>& rows);

// Embeds `notes` in order on a thread of its own, at most `ahead` before
// the caller takes them, so the embedding runs beside the caller's database
// writes. `embedder` and `notes` must outlive it; destroying it stops the
// thread.
class VectorEmbedAhead {
public:
  VectorEmbedAhead(const LocalEmbedder& embedder, const std::vector<Note>& notes, std::size_t ahead);
  ~VectorEmbedAhead();
  VectorEmbedAhead(const VectorEmbedAhead&) = delete;
  VectorEmbedAhead& operator=(const VectorEmbedAhead&) = delete;

  // The embedding of `note`'s vector text: the one made ahead when a note
  // of `notes` not yet passed has its id and the same text, else made now.
  // Taking a later note passes over (drops) the ones before it.
  core::Result<Embedding> take(const Note& note);

private:
  const LocalEmbedder& embedder_;
  const std::vector<Note>& notes_;
  std::unordered_map<std::string_view, std::size_t> first_;
  core::Channel<core::Result<Embedding>> ready_;
  std::size_t taken_ = 0;
  std::jthread thread_;  // last: stopped before the rest goes
};

struct VectorMigration {
  enum class Kind { AlreadyDone, NoNotes, Migrated } kind = Kind::AlreadyDone;
  std::size_t migrated = 0;
  std::size_t failed = 0;
};
bool vector_migration_is_done(const SearchDb& db);
core::Status vector_mark_migration_done(const SearchDb& db, std::string_view value);
// Runs `fn` on the connection under the search-index lock; false when
// there is no connection.
using WithSearchDb = std::function<bool(const std::function<void(const SearchDb&)>& fn)>;
// The one-time fill: the notes are embedded `batch` at a time, each batch
// under the lock, so searches are not held up for the whole first fill.
core::Result<VectorMigration> vector_migrate_if_needed(const WithSearchDb& with_db, const LocalEmbedder& embedder,
                                                       const std::vector<Note>& notes, std::string_view now,
                                                       std::size_t batch = 32);
core::Result<VectorMigration> vector_migrate_if_needed(const SearchDb& db, const LocalEmbedder& embedder,
                                                       const std::vector<Note>& notes, std::string_view now);

// Deletes the vectors of `ids` in one transaction.
core::Status vector_delete_notes(const SearchDb& db, const std::vector<std::string>& ids);

struct VectorCatchUp {
  std::size_t embedded = 0;
  std::size_t deleted = 0;
  std::size_t failed = 0;
};
// Brings vec_notes in line with `notes` (the live notes): embeds those
// without a vector, `batch` per hold of the lock, and deletes the vectors of
// every other id. A note whose text changed must have lost its vector first
// (fts_catch_up names them).
core::Result<VectorCatchUp> vector_catch_up(const WithSearchDb& with_db, const LocalEmbedder& embedder,
                                            const std::vector<Note>& notes, std::size_t batch);

using ScoredIds = std::vector<std::pair<std::string, double>>;
// (note id, distance), nearest first.
using Neighbours = std::vector<std::pair<std::string, double>>;
// The `neighbours` nearest vectors to the embedding of `text`.
core::Result<Neighbours> vector_nearest(const SearchDb& db, const LocalEmbedder& embedder, std::string_view text,
                                       std::size_t neighbours);
// The candidates fused with the neighbours within kVectorMaxDistance by
// reciprocal rank: every (id, score), best first, not cut. A failed
// neighbour query is logged and leaves the candidates' scores.
ScoredIds vector_fuse(const std::vector<std::string>& candidates, const core::Result<Neighbours>& nearest);
// vector_fuse of vector_nearest; never fails.
ScoredIds vector_fuse_ranking(const std::vector<std::string>& candidates, const SearchDb& db,
                              const LocalEmbedder& embedder, std::string_view text, std::size_t neighbours);
// The first `limit` of the fused ranking, with `limit` neighbours asked
// (at least 20).
ScoredIds vector_search_notes(const std::vector<std::string>& candidates, const SearchDb& db,
                              const LocalEmbedder& embedder, std::string_view text, std::size_t limit);

}  // namespace quelby::notes
