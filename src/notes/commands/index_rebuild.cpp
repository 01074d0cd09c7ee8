#include "notes/commands/index_rebuild.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/log.h"
#include "notes/notes_state.h"
#include "notes/search/embeddings.h"
#include "notes/search/fts_index.h"
#include "notes/search/live_queries.h"
#include "notes/search/search_db.h"
#include "notes/search/vector_index.h"

namespace quelby::notes {
namespace {

constexpr std::string_view kIndexRebuildLog = "quelby";

// Vector rows written per transaction.
constexpr std::size_t kVectorBatch = 256;
// Embeddings made before the writer takes them: enough to keep the model
// busy through a batch's writes.
constexpr std::size_t kEmbedAhead = 1024;

// Writes `notes` into the full-text tables; the error when that cannot be
// committed.
core::Status rebuild_full_text(const SearchDb& db, const std::vector<Note>& notes) {
  auto written = fts_rewrite_notes(db, notes, [](const Note& note, const core::Error& e) {
    core::log::error(kIndexRebuildLog, "[fts] reindex error for {}: {}", note.id, e.message);
  });
  if (!written) {
    core::log::error(kIndexRebuildLog, "[fts] reindex failed: {}", written.error().message);
    return written;
  }
  return {};
}

// The vector pass over `notes`, in order, embedding through `ahead` when
// there is one.
IndexRebuild rebuild_vectors(const SearchDb& db, const LocalEmbedder& embedder, const std::vector<Note>& notes,
                             VectorEmbedAhead* ahead) {
  IndexRebuild counts;
  counts.total = notes.size();
  std::vector<VectorRow> rows;
  rows.reserve(kVectorBatch);
  for (std::size_t from = 0; from < notes.size(); from += kVectorBatch) {
    const std::size_t to = std::min(notes.size(), from + kVectorBatch);
    rows.clear();
    for (std::size_t i = from; i < to; ++i)
      rows.push_back({notes[i].id, ahead ? ahead->take(notes[i]) : vector_embed_note(embedder, notes[i])});
    const auto written = vector_write_rows(db, rows);
    for (std::size_t i = from; i < to; ++i) {
      if (const auto& st = written[i - from]; st) {
        ++counts.indexed;
      } else {
        ++counts.errors;
        core::log::error(kIndexRebuildLog, "[vector-index] Reindex error for {}: {}", notes[i].id, st.error().message);
      }
    }
  }
  return counts;
}

void reindex_vector_store_arm(commands::CommandCall call) {
  auto state = call.state<NotesState>();
  if (!state) return call.reject(state.error());
  // Every note is embedded under both locks: off the calling thread.
  (void)call.start_thread(
      [reply = call.share_responder(), notes = *state]() {
        auto rebuilt = notes_rebuild_index(*notes, notes_file());
        if (!rebuilt) return reply->reject(rebuilt.error().message);
        nlohmann::ordered_json out;
        out["total"] = rebuilt->total;
        out["indexed"] = rebuilt->indexed;
        out["errors"] = rebuilt->errors;
        reply->resolve(out.dump());
      },
      "reindex-notes");
}

}  // namespace

core::Result<IndexRebuild> notes_rebuild_index(NotesState& state, const NotesFile& file) {
  std::unique_lock db_lock(state.search_db.mutex);
  std::unique_lock embedder_lock(state.embedder.mutex);
  const SearchDb* db = state.search_db.value.get();
  const LocalEmbedder* embedder = state.embedder.value.get();
  std::optional<core::Error> full_text_failed;
  std::vector<Note> full_text_notes;
  // Embeds the full-text pass's notes while that pass writes; the vector
  // pass reads the store anew and takes those that are still the same.
  std::optional<VectorEmbedAhead> ahead;
  if (db) {
    if (auto st = fts_create_schema(*db); !st) {
      core::log::error(kIndexRebuildLog, "[fts] reindex: ensure_fts_tables failed: {}", st.error().message);
      full_text_failed =
          core::Error{core::ErrorKind::Io, "Failed to ensure full-text tables: " + st.error().message};
    } else {
      full_text_notes = notes_list_live_notes(file);
      if (embedder) ahead.emplace(*embedder, full_text_notes, kEmbedAhead);
      if (auto written = rebuild_full_text(*db, full_text_notes); !written) full_text_failed = written.error();
    }
  }
  core::Result<IndexRebuild> answer = core::fail(core::ErrorKind::Unavailable, std::string(kVectorSearchUnavailable));
  if (db && embedder) {
    if (!vector_create_table(*db)) {
      answer = core::fail(core::ErrorKind::Io, "Failed to ensure collection: create vec_notes virtual table");
    } else {
      answer = rebuild_vectors(*db, *embedder, notes_list_live_notes(file), ahead ? &*ahead : nullptr);
    }
  }
  ahead.reset();
  embedder_lock.unlock();
  db_lock.unlock();
  // A full-text index that could not be rebuilt is no success.
  if (full_text_failed) return core::fail(*full_text_failed);
  return answer;
}

void register_index_rebuild_commands(commands::ArmRegistry& registry) {
  (void)registry.add("reindex_vector_store", reindex_vector_store_arm);
}

}  // namespace quelby::notes
