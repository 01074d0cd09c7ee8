#include "notes/search/vector_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "notes/search/fts_index.h"
#include "notes/search/search_sql.h"

namespace quelby::notes {
namespace {

constexpr std::string_view kVectorIndexLog = "quelby::notes";
constexpr std::size_t kContentBytes = 2000;

std::size_t candidate_limit(std::size_t limit) { return std::max<std::size_t>(limit, 20); }

core::Status rollback(const SearchDb& db, core::Error error) {
  (void)db.exec("ROLLBACK", "rollback vec_notes upsert tx");
  return core::fail(std::move(error));
}

// Embeds `notes` `batch` at a time, each batch under one hold of the lock;
// a failed note is logged under `phase` and counted.
void embed_in_batches(const WithSearchDb& with_db, const LocalEmbedder& embedder, const std::vector<const Note*>& notes,
                      std::size_t batch, std::string_view phase, std::size_t& done, std::size_t& failed) {
  const std::size_t step = std::max<std::size_t>(batch, 1);
  for (std::size_t from = 0; from < notes.size(); from += step) {
    const std::size_t to = std::min(notes.size(), from + step);
    (void)with_db([&](const SearchDb& db) {
      for (std::size_t i = from; i < to; ++i) {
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

core::Status vector_create_table(const SearchDb& db) {
  return db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS vec_notes USING vec0(note_id TEXT PRIMARY KEY, embedding float[384])",
                 "create vec_notes");
}

std::string vector_note_text(std::string_view title, std::string_view content, const std::vector<std::string>& tags) {
  std::string tag_part;
  for (const auto& t : tags) {
    tag_part += ' ';
    tag_part += t;
  }
  std::string out;
  out.reserve(title.size() * 2 + tag_part.size() + kContentBytes + 4);
  out.append(title).append(". ").append(title).append(".").append(tag_part).append(" ");
  out.append(core::text::truncate_bytes(content, kContentBytes));
  return out;
}

std::string vector_blob(const Embedding& e) {
  std::string out(e.size() * 4, '\0');
  for (std::size_t i = 0; i < e.size(); ++i) {
    auto bits = std::bit_cast<std::uint32_t>(e[i]);
    for (int b = 0; b < 4; ++b) out[i * 4 + static_cast<std::size_t>(b)] = static_cast<char>((bits >> (8 * b)) & 0xff);
  }
  return out;
}

core::Status vector_upsert_note(const SearchDb& db, const LocalEmbedder& embedder, std::string_view note_id,
                                std::string_view title, std::string_view content, const std::vector<std::string>& tags) {
  auto embedding = local_embed_text(embedder, vector_note_text(title, content, tags));
  if (!embedding) return core::fail(embedding.error());
  const std::string blob = vector_blob(*embedding);
  // vec0 has no upsert: delete and insert in one transaction.
  if (auto b = db.exec("BEGIN DEFERRED", "begin vec_notes upsert tx"); !b) return b;
  {
    auto st = sql::Stmt::prepare(db, "DELETE FROM vec_notes WHERE note_id = ?", "DELETE prior vec_notes row");
    if (!st) return rollback(db, st.error());
    st->bind(1, note_id);
    if (auto r = st->run("DELETE prior vec_notes row"); !r) return rollback(db, r.error());
  }
  {
    auto st = sql::Stmt::prepare(db, "INSERT INTO vec_notes(note_id, embedding) VALUES (?, ?)", "INSERT INTO vec_notes");
    if (!st) return rollback(db, st.error());
    st->bind(1, note_id);
    st->bind_blob(2, blob.data(), blob.size());
    if (auto r = st->run("INSERT INTO vec_notes"); !r) return rollback(db, r.error());
  }
  if (auto c = db.exec("COMMIT", "commit vec_notes upsert tx"); !c) return rollback(db, c.error());
  return core::ok();
}

core::Status vector_upsert_note(const SearchDb& db, const LocalEmbedder& embedder, const Note& note) {
  return vector_upsert_note(db, embedder, note.id, note.title, note.content, note.tags);
}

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
  std::optional<core::Status> prepared;
  bool done = false;
  if (!with_db([&](const SearchDb& db) {
        prepared = fts_ensure_meta_table(db);
        done = *prepared && vector_migration_is_done(db);
      }))
    return core::fail(core::ErrorKind::Unavailable, "no search database");
  if (!*prepared) return core::fail(prepared->error());
  if (done) return VectorMigration{};
  VectorMigration out{VectorMigration::Kind::Migrated, 0, 0};
  std::vector<const Note*> all;
  for (const auto& n : notes) all.push_back(&n);
  embed_in_batches(with_db, embedder, all, batch, "migration", out.migrated, out.failed);
  core::Status marked = core::ok();
  (void)with_db([&](const SearchDb& db) { marked = vector_mark_migration_done(db, now); });
  if (!marked) return core::fail(marked.error());
  if (notes.empty()) out.kind = VectorMigration::Kind::NoNotes;
  return out;
}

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
  std::unordered_set<std::string>& indexed = **held;
  std::vector<const Note*> missing;
  std::unordered_set<std::string_view> seen;
  for (const auto& n : notes) {
    if (!seen.insert(n.id).second) continue;
    if (!indexed.erase(n.id)) missing.push_back(&n);
  }
  // What is left belongs to no live note.
  std::vector<std::string> gone(indexed.begin(), indexed.end());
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
  return vector_migrate_if_needed(
      [&](const std::function<void(const SearchDb&)>& fn) {
        fn(db);
        return true;
      },
      embedder, notes, now, notes.size());
}

ScoredIds vector_fuse_ranking(const std::vector<std::string>& candidates, const SearchDb& db,
                              const LocalEmbedder& embedder, std::string_view text, std::size_t neighbours) {
  std::unordered_map<std::string, double> scores;
  std::vector<std::string> order;  // first appearance, for a stable answer among equal scores
  auto add = [&](const std::string& id, std::size_t position) {
    auto [it, fresh] = scores.try_emplace(id, 0.0);
    if (fresh) order.push_back(id);
    it->second += 1.0 / (kRankConstant + static_cast<double>(position));
  };
  for (std::size_t i = 0; i < candidates.size(); ++i) add(candidates[i], i);

  auto nearest = [&]() -> core::Result<std::vector<std::pair<std::string, double>>> {
    auto query = local_embed_text(embedder, text);
    if (!query) return core::fail(query.error());
    const std::string blob = vector_blob(*query);
    auto st = sql::Stmt::prepare(db, "SELECT note_id, distance FROM vec_notes WHERE embedding MATCH ? AND k = ? ORDER BY distance",
                                 "prepare vec_notes search");
    if (!st) return core::fail(st.error());
    st->bind_blob(1, blob.data(), blob.size());
    st->bind(2, static_cast<std::int64_t>(std::min(neighbours, kVecMaxK)));
    std::vector<std::pair<std::string, double>> rows;
    for (;;) {
      auto row = st->step("query vec_notes");
      if (!row) return core::fail(row.error());
      if (!*row) break;
      const int type = st->column_type(1);
      if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
        return core::fail(core::ErrorKind::Parse, "decode vec_notes row: distance is not a number");
      rows.emplace_back(st->text(0), st->real(1));
    }
    return rows;
  }();
  if (nearest) {
    std::size_t j = 0;
    for (const auto& [id, distance] : *nearest) {
      if (distance > kVectorMaxDistance) continue;
      add(id, j++);
    }
  } else {
    core::log::error(kVectorIndexLog, "[vector-index] Vector search failed, using FTS only: {}", nearest.error().message);
  }
  ScoredIds out;
  out.reserve(order.size());
  for (auto& id : order) out.emplace_back(id, scores[id]);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

ScoredIds vector_search_notes(const std::vector<std::string>& candidates, const SearchDb& db,
                              const LocalEmbedder& embedder, std::string_view text, std::size_t limit) {
  ScoredIds out = vector_fuse_ranking(candidates, db, embedder, text, candidate_limit(limit));
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace quelby::notes
