#include "notes/commands/index_rebuild.h"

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

// The full-text pass; the error when its tables cannot be made.
core::Status rebuild_full_text(const SearchDb& db, const NotesFile& file) {
  if (auto st = fts_create_schema(db); !st) {
    core::log::error(kIndexRebuildLog, "[fts] reindex: ensure_fts_tables failed: {}", st.error().message);
    return core::fail(core::ErrorKind::Io, "Failed to ensure full-text tables: " + st.error().message);
  }
  auto written = fts_rewrite_notes(db, notes_list_live_notes(file), [](const Note& note, const core::Error& e) {
    core::log::error(kIndexRebuildLog, "[fts] reindex error for {}: {}", note.id, e.message);
  });
  if (!written) {
    core::log::error(kIndexRebuildLog, "[fts] reindex failed: {}", written.error().message);
    return written;
  }
  return {};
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
  if (db) {
    if (auto st = rebuild_full_text(*db, file); !st) full_text_failed = st.error();
  }
  core::Result<IndexRebuild> answer = core::fail(core::ErrorKind::Unavailable, std::string(kVectorSearchUnavailable));
  if (db && embedder) {
    if (!vector_create_table(*db)) {
      answer = core::fail(core::ErrorKind::Io, "Failed to ensure collection: create vec_notes virtual table");
    } else {
      IndexRebuild counts;
      const auto notes = notes_list_live_notes(file);
      counts.total = notes.size();
      for (const auto& note : notes) {
        // Each upsert is its own transaction.
        if (auto st = vector_upsert_note(*db, *embedder, note); st) {
          ++counts.indexed;
        } else {
          ++counts.errors;
          core::log::error(kIndexRebuildLog, "[vector-index] Reindex error for {}: {}", note.id, st.error().message);
        }
      }
      answer = counts;
    }
  }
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
