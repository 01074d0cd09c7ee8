/*
 * Keeps one embedding per note in vec_notes and ranks search results with it. A note's title, tags
 * and content become one text, the embedder turns that into floats, and those are stored as a blob
 * under the note's id. The bulk paths read the ids or marker under the caller's lock, then write
 * in batches so the lock is released in between. Searching embeds the query, asks for its nearest
 * rows and merges them with the keyword candidates by rank. Functions that open a transaction must
 * be called with none open, since SQLite refuses a nested BEGIN.
 */
#include "notes/search/vector_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/log.h"
#include "core/thread.h"
#include "core/text.h"
#include "notes/search/fts_index.h"
#include "notes/search/search_sql.h"

namespace quelby::notes {
namespace {

constexpr std::string_view kVectorIndexLog = "quelby::notes";
constexpr std::size_t kContentBytes = 2000;

// A small limit still asks for 20 neighbours, since some may be too distant to count; a limit of 5
// asks for 20 and vector_search_notes cuts the merged list to 5.
std::size_t candidate_limit(std::size_t limit) { return std::max<std::size_t>(limit, 20); }

// Answers the error that led here, not the outcome of the ROLLBACK, which can itself fail when
// SQLite has already ended the transaction.
core::Status rollback(const SearchDb& db, core::Error error) {
  (void)db.exec("ROLLBACK", "rollback vec_notes upsert tx");
  return core::fail(std::move(error));
}

// Embeds `notes` `batch` at a time, each batch under one hold of the lock;
// a failed note is logged under `phase` and counted.
void embed_in_batches(const WithSearchDb& with_db, const LocalEmbedder& embedder, const std::vector<const Note*>& notes,
                      std::size_t batch, std::string_view phase, std::size_t& done, std::size_t& failed) {
  // A batch of 0 would never advance the loop. The overload taking a plain connection passes
  // notes.size(), which is 0 for an empty list.
  const std::size_t step = std::max<std::size_t>(batch, 1);
  for (std::size_t from = 0; from < notes.size(); from += step) {
    // The last batch may be short: 70 notes in batches of 32 run as 0-31, 32-63 and 64-69.
    const std::size_t to = std::min(notes.size(), from + step);
    (void)with_db([&](const SearchDb& db) {
      for (std::size_t i = from; i < to; ++i) {
        // Each note has its own transaction, so a failure here leaves the notes before it written
        // and the loop goes on.
        if (auto r = vector_upsert_note(db, embedder, *notes[i]); r) {
          ++done;
        } else {
          ++failed;
          core::log::error(kVectorIndexLog, "[sqlite-vec] {}: failed to index note {}: {}", phase, notes[i]->id,
                           r.error().message);
        }
      }
    });
  }
}

core::Result<std::unordered_set<std::string>> vector_note_ids(const SearchDb& db) {
  constexpr std::string_view kContext = "read vec_notes ids";
  auto st = sql::Stmt::prepare(db, "SELECT note_id FROM vec_notes", kContext);
  if (!st) return core::fail(st.error());
  std::unordered_set<std::string> out;
  if (auto read = st->each_row(kContext, [&](const sql::Stmt& row) { out.insert(row.text(0)); }); !read)
    return core::fail(read.error());
  return out;
}

}  // namespace

// The width of 384 is fixed when the table is first created; IF NOT EXISTS leaves an existing
// table as it is, so another embedding size needs the table rebuilt.
core::Status vector_create_table(const SearchDb& db) {
  return db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS vec_notes USING vec0(note_id TEXT PRIMARY KEY, embedding float[384])",
                 "create vec_notes");
}

// Title "A", tags x and y and content "c" give "A. A. x y c". Stored vectors depend on this exact
// layout, so changing it makes old rows incomparable with new ones until they are embedded again.
std::string vector_note_text(std::string_view title, std::string_view content, const std::vector<std::string>& tags) {
  std::string tag_part;
  for (const auto& t : tags) {
    tag_part += ' ';
    tag_part += t;
  }
  std::string out;
  // The 4 covers the fixed punctuation and spaces: ". ", "." and " ".
  out.reserve(title.size() * 2 + tag_part.size() + kContentBytes + 4);
  out.append(title).append(". ").append(title).append(".").append(tag_part).append(" ");
  out.append(core::text::truncate_bytes(content, kContentBytes));
  return out;
}

std::string vector_blob(const Embedding& e) {
  std::string out(e.size() * 4, '\0');
  for (std::size_t i = 0; i < e.size(); ++i) {
    // Shifting the bits out lowest byte first gives the same blob on any host byte order: 1.0f is
    // 0x3F800000 and becomes 00 00 80 3F.
    auto bits = std::bit_cast<std::uint32_t>(e[i]);
    for (int b = 0; b < 4; ++b) out[i * 4 + static_cast<std::size_t>(b)] = static_cast<char>((bits >> (8 * b)) & 0xff);
  }
  return out;
}

namespace {

// The two statements that replace a note's row (vec0 has no upsert).
struct VectorRowWriter {
  static constexpr std::string_view kDelete = "DELETE prior vec_notes row";
  static constexpr std::string_view kInsert = "INSERT INTO vec_notes";

  // Prepares both statements once so that a run of rows can reuse them.
  static core::Result<VectorRowWriter> prepare(const SearchDb& db) {
    auto del = sql::Stmt::prepare(db, "DELETE FROM vec_notes WHERE note_id = ?", kDelete);
    if (!del) return core::fail(del.error());
    auto ins = sql::Stmt::prepare(db, "INSERT INTO vec_notes(note_id, embedding) VALUES (?, ?)", kInsert);
    if (!ins) return core::fail(ins.error());
    return VectorRowWriter{std::move(*del), std::move(*ins)};
  }

  // Opens no transaction itself. The caller must hold one or a savepoint, or a failed insert would
  // leave the note without its old row.
  core::Status write(std::string_view note_id, const Embedding& embedding) {
    // Named so that it outlives the run below; bind_blob is handed a bare pointer into it.
    const std::string blob = vector_blob(embedding);
    // SQLite refuses new bindings on a statement that has been stepped and not reset, which is the
    // case from the second row on.
    del.reset();
    del.bind(1, note_id);
    if (auto r = del.run(kDelete); !r) return r;
    ins.reset();
    ins.bind(1, note_id);
    ins.bind_blob(2, blob.data(), blob.size());
    return ins.run(kInsert);
  }

  sql::Stmt del;
  sql::Stmt ins;
};

// Compares the fields vector_note_text reads, and must follow it if that set changes. Content is
// compared in full although only its start is embedded, so a difference further on merely costs a
// fresh embedding.
bool same_vector_text(const Note& a, const Note& b) {
  return a.title == b.title && a.content == b.content && a.tags == b.tags;
}

}  // namespace

core::Result<Embedding> vector_embed_note(const LocalEmbedder& embedder, std::string_view title,
                                          std::string_view content, const std::vector<std::string>& tags) {
  return local_embed_text(embedder, vector_note_text(title, content, tags));
}

core::Result<Embedding> vector_embed_note(const LocalEmbedder& embedder, const Note& note) {
  return vector_embed_note(embedder, note.title, note.content, note.tags);
}

core::Status vector_upsert_note(const SearchDb& db, const LocalEmbedder& embedder, std::string_view note_id,
                                std::string_view title, std::string_view content, const std::vector<std::string>& tags) {
  // Embedding comes before BEGIN, so a failure keeps the old row and the slow work holds no
  // transaction open.
  auto embedding = vector_embed_note(embedder, title, content, tags);
  if (!embedding) return core::fail(embedding.error());
  // Delete and insert in one transaction.
  if (auto b = db.exec("BEGIN DEFERRED", "begin vec_notes upsert tx"); !b) return b;
  auto writer = VectorRowWriter::prepare(db);
  if (!writer) return rollback(db, writer.error());
  if (auto r = writer->write(note_id, *embedding); !r) return rollback(db, r.error());
  // A COMMIT that fails, for example because the database is busy, can leave the transaction open;
  // the rollback keeps the connection usable for the next BEGIN.
  if (auto c = db.exec("COMMIT", "commit vec_notes upsert tx"); !c) return rollback(db, c.error());
  return core::ok();
}

std::vector<core::Status> vector_write_rows(const SearchDb& db, const std::vector<VectorRow>& rows) {
  std::vector<core::Status> out;
  out.reserve(rows.size());
  // Rows with an embedding start as ok and are overwritten below only if something goes wrong.
  for (const auto& row : rows) out.push_back(row.embedding ? core::ok() : core::fail(row.embedding.error()));
  // The rows written since the transaction began: an error that ends the
  // transaction takes them with it.
  std::vector<std::size_t> pending;
  auto lose_pending = [&](const core::Error& e) {
    for (std::size_t i : pending) out[i] = core::fail(e);
    pending.clear();
  };
  // The transaction begins at the first row that has an embedding, so a list of nothing but errors
  // never touches the database.
  bool open = false;
  std::optional<VectorRowWriter> writer;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].embedding) continue;
    if (!open) {
      if (auto b = db.exec("BEGIN DEFERRED", "begin vec_notes upsert tx"); !b) {
        // Only this row is charged with the failure; the next one tries BEGIN again.
        out[i] = b;
        continue;
      }
      open = true;
    }
    // Prepared at the first need and kept, even across a transaction that was lost and begun anew.
    if (!writer) {
      auto prepared = VectorRowWriter::prepare(db);
      if (!prepared) {
        out[i] = core::fail(prepared.error());
        continue;
      }
      writer.emplace(std::move(*prepared));
    }
    if (auto sp = db.exec("SAVEPOINT vec_row", "savepoint vec_notes row"); !sp) {
      out[i] = sp;
    } else if (auto w = writer->write(rows[i].note_id, *rows[i].embedding); !w) {
      // Going back to the savepoint restores the old row the delete had removed. ROLLBACK TO
      // leaves the savepoint on the stack, hence the RELEASE after it.
      out[i] = w;
      (void)db.exec("ROLLBACK TO vec_row", "roll back vec_notes row");
      (void)db.exec("RELEASE vec_row", "release vec_notes row");
    } else if (auto rel = db.exec("RELEASE vec_row", "release vec_notes row"); !rel) {
      out[i] = rel;
    } else {
      pending.push_back(i);
    }
    // Autocommit is on only outside a transaction. If rows 0 and 1 were written and row 2 hits an
    // error such as a full disk that makes SQLite roll back everything, all three answer that
    // error and row 3 begins a new transaction.
    if (!out[i] && sqlite3_get_autocommit(db.handle())) {
      // The failure rolled the whole transaction back.
      open = false;
      lose_pending(out[i].error());
    }
  }
  // Until this commit succeeds, the ok outcomes of the pending rows are provisional.
  if (open) {
    if (auto c = db.exec("COMMIT", "commit vec_notes upsert tx"); !c) {
      (void)db.exec("ROLLBACK", "rollback vec_notes upsert tx");
      lose_pending(c.error());
    }
  }
  return out;
}

VectorEmbedAhead::VectorEmbedAhead(const LocalEmbedder& embedder, const std::vector<Note>& notes, std::size_t ahead)
    : embedder_(embedder), notes_(notes), ready_(std::max<std::size_t>(ahead, 1)) {
  // For a repeated id the first position wins. The keys are views into the notes' own ids, so the
  // list must not be changed while this object lives.
  for (std::size_t i = 0; i < notes_.size(); ++i) first_.try_emplace(notes_[i].id, i);
  auto started = core::try_spawn_named("embed-ahead", [this](std::stop_token stop) {
    for (const auto& note : notes_) {
      // The stop token also goes to send, so a thread waiting for room in a full channel can be
      // stopped.
      if (stop.stop_requested() || !ready_.send(vector_embed_note(embedder_, note), stop)) break;
    }
    // Closing lets a take that waits for more come back empty instead of blocking for good.
    ready_.close();
  });
  if (started) {
    thread_ = std::move(*started);
  } else {
    // Everything is embedded when asked for.
    ready_.close();
  }
}

VectorEmbedAhead::~VectorEmbedAhead() {
  // Stopping first matters, because the thread may be waiting in send with nobody left to receive.
  // If it never started, thread_ is empty and both lines do nothing.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

// taken_ is the index of the next result in the channel. With taken_ at 0, asking for note 2 drops
// two results, returns the third and leaves taken_ at 3; asking for note 1 after that embeds it on
// the spot. taken_ has no lock, so calls must come from one thread at a time.
core::Result<Embedding> VectorEmbedAhead::take(const Note& note) {
  const auto it = first_.find(note.id);
  if (it != first_.end() && it->second >= taken_ && same_vector_text(notes_[it->second], note)) {
    // The ones passed over belong to notes gone or changed since.
    for (; taken_ < it->second; ++taken_)
      if (!ready_.recv()) break;
    // Not equal when the channel closed early; the note is then embedded below.
    if (taken_ == it->second) {
      ++taken_;
      // A result made ahead may be an error, and it is returned as such without a second attempt.
      if (auto ready = ready_.recv()) return std::move(*ready);
    }
  }
  return vector_embed_note(embedder_, note);
}

core::Status vector_upsert_note(const SearchDb& db, const LocalEmbedder& embedder, const Note& note) {
  return vector_upsert_note(db, embedder, note.id, note.title, note.content, note.tags);
}

// An id without a row is no error: the DELETE simply matches nothing.
core::Status vector_delete_note(const SearchDb& db, std::string_view note_id) {
  auto st = sql::Stmt::prepare(db, "DELETE FROM vec_notes WHERE note_id = ?", "DELETE FROM vec_notes");
  if (!st) return core::fail(st.error());
  st->bind(1, note_id);
  return st->run("DELETE FROM vec_notes");
}

bool vector_migration_is_done(const SearchDb& db) { return search_marker_present(db, kVectorMigrationKey); }

core::Status vector_mark_migration_done(const SearchDb& db, std::string_view value) {
  return search_marker_write(db, kVectorMigrationKey, value, "INSERT meta migration sentinel");
}

core::Result<VectorMigration> vector_migrate_if_needed(const WithSearchDb& with_db, const LocalEmbedder& embedder,
                                                       const std::vector<Note>& notes, std::string_view now,
                                                       std::size_t batch) {
  // Stays unset when with_db finds no connection; the early return below keeps it from being read
  // in that case.
  std::optional<core::Status> prepared;
  bool done = false;
  if (!with_db([&](const SearchDb& db) {
        prepared = fts_ensure_meta_table(db);
        // The marker is looked up only once the meta table is known to exist.
        done = *prepared && vector_migration_is_done(db);
      }))
    return core::fail(core::ErrorKind::Unavailable, "no search database");
  if (!*prepared) return core::fail(prepared->error());
  if (done) return VectorMigration{};
  VectorMigration out{VectorMigration::Kind::Migrated, 0, 0};
  std::vector<const Note*> all;
  for (const auto& n : notes) all.push_back(&n);
  embed_in_batches(with_db, embedder, all, batch, "migration", out.migrated, out.failed);
  // The marker comes last, so a fill cut short runs again in full, which is harmless because each
  // upsert replaces its row. It is written even if some notes failed; those stay without a vector
  // until vector_catch_up finds them missing.
  core::Status marked = core::ok();
  (void)with_db([&](const SearchDb& db) { marked = vector_mark_migration_done(db, now); });
  if (!marked) return core::fail(marked.error());
  // An empty list is marked as done too, so notes added later are not picked up by this fill.
  if (notes.empty()) out.kind = VectorMigration::Kind::NoNotes;
  return out;
}

// All or nothing: the first id that fails brings back the ones deleted before it.
core::Status vector_delete_notes(const SearchDb& db, const std::vector<std::string>& ids) {
  if (ids.empty()) return core::ok();
  if (auto b = db.exec("BEGIN", "begin vec_notes delete tx"); !b) return b;
  for (const auto& id : ids)
    if (auto d = vector_delete_note(db, id); !d) return rollback(db, d.error());
  if (auto c = db.exec("COMMIT", "commit vec_notes delete tx"); !c) return rollback(db, c.error());
  return core::ok();
}

core::Result<VectorCatchUp> vector_catch_up(const WithSearchDb& with_db, const LocalEmbedder& embedder,
                                            const std::vector<Note>& notes, std::size_t batch) {
  std::optional<core::Result<std::unordered_set<std::string>>> held;
  if (!with_db([&](const SearchDb& db) { held = vector_note_ids(db); }))
    return core::fail(core::ErrorKind::Unavailable, "no search database");
  if (!*held) return core::fail(held->error());
  // Ids are struck out as their notes are met. With rows a, b, x and notes b, c, note c is missing
  // and a and x are left over to delete.
  std::unordered_set<std::string>& indexed = **held;
  std::vector<const Note*> missing;
  std::unordered_set<std::string_view> seen;
  for (const auto& n : notes) {
    // Without this check, a second note with the same id would find it already struck out and be
    // embedded needlessly.
    if (!seen.insert(n.id).second) continue;
    if (!indexed.erase(n.id)) missing.push_back(&n);
  }
  // What is left belongs to no live note.
  std::vector<std::string> gone(indexed.begin(), indexed.end());
  // The set has no defined order; sorting makes the deletions run the same way each time.
  std::sort(gone.begin(), gone.end());
  core::Status deleted = core::ok();
  (void)with_db([&](const SearchDb& db) { deleted = vector_delete_notes(db, gone); });
  if (!deleted) return core::fail(deleted.error());
  VectorCatchUp out;
  out.deleted = gone.size();
  embed_in_batches(with_db, embedder, missing, batch, "catch-up", out.embedded, out.failed);
  return out;
}

core::Result<VectorMigration> vector_migrate_if_needed(const SearchDb& db, const LocalEmbedder& embedder,
                                                       const std::vector<Note>& notes, std::string_view now) {
  // The caller already holds the connection, so fn runs directly and all the notes form a single
  // batch.
  return vector_migrate_if_needed(
      [&](const std::function<void(const SearchDb&)>& fn) {
        fn(db);
        return true;
      },
      embedder, notes, now, notes.size());
}

core::Result<Neighbours> vector_nearest(const SearchDb& db, const LocalEmbedder& embedder, std::string_view text,
                                       std::size_t neighbours) {
  auto query = local_embed_text(embedder, text);
  if (!query) return core::fail(query.error());
  const std::string blob = vector_blob(*query);
  auto st = sql::Stmt::prepare(db, "SELECT note_id, distance FROM vec_notes WHERE embedding MATCH ? AND k = ? ORDER BY distance",
                               "prepare vec_notes search");
  if (!st) return core::fail(st.error());
  st->bind_blob(1, blob.data(), blob.size());
  st->bind(2, static_cast<std::int64_t>(std::min(neighbours, kVecMaxK)));
  Neighbours rows;
  for (;;) {
    auto row = st->step("query vec_notes");
    if (!row) return core::fail(row.error());
    if (!*row) break;
    // Reading a NULL as a real gives 0.0 in SQLite, which would pass for a perfect match, so the
    // type is checked first.
    const int type = st->column_type(1);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
      return core::fail(core::ErrorKind::Parse, "decode vec_notes row: distance is not a number");
    rows.emplace_back(st->text(0), st->real(1));
  }
  return rows;
}

// An id gains 1 / (60 + position) from each list, counting from 0. One that is first among the
// candidates and second among the neighbours gets 1/60 + 1/61, about 0.033, and beats one that is
// only first in a single list, at about 0.017.
ScoredIds vector_fuse(const std::vector<std::string>& candidates, const core::Result<Neighbours>& nearest) {
  std::unordered_map<std::string, double> scores;
  std::vector<std::string> order;  // first appearance, for a stable answer among equal scores
  auto add = [&](const std::string& id, std::size_t position) {
    auto [it, fresh] = scores.try_emplace(id, 0.0);
    if (fresh) order.push_back(id);
    it->second += 1.0 / (kRankConstant + static_cast<double>(position));
  };
  for (std::size_t i = 0; i < candidates.size(); ++i) add(candidates[i], i);
  if (nearest) {
    std::size_t j = 0;
    for (const auto& [id, distance] : *nearest) {
      // Skipped rows use up no position, because j advances only when a neighbour is added.
      if (distance > kVectorMaxDistance) continue;
      add(id, j++);
    }
  } else {
    core::log::error(kVectorIndexLog, "[vector-index] Vector search failed, using FTS only: {}", nearest.error().message);
  }
  ScoredIds out;
  out.reserve(order.size());
  for (auto& id : order) out.emplace_back(id, scores[id]);
  // Stability keeps equal scores in order of first appearance, which puts keyword candidates ahead
  // of ids found only by vector.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

ScoredIds vector_fuse_ranking(const std::vector<std::string>& candidates, const SearchDb& db,
                              const LocalEmbedder& embedder, std::string_view text, std::size_t neighbours) {
  return vector_fuse(candidates, vector_nearest(db, embedder, text, neighbours));
}

ScoredIds vector_search_notes(const std::vector<std::string>& candidates, const SearchDb& db,
                              const LocalEmbedder& embedder, std::string_view text, std::size_t limit) {
  ScoredIds out = vector_fuse_ranking(candidates, db, embedder, text, candidate_limit(limit));
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace quelby::notes
