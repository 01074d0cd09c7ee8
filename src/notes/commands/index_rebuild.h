#pragma once
// The whole search index written again from the live notes: the full-text
// rows, then the vector rows, with both index locks held throughout.
#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "notes/store/notes_store.h"

namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::notes {

struct NotesState;

inline constexpr std::string_view kVectorSearchUnavailable =
    "Vector search not available (Qdrant or embedding model not loaded)";

struct IndexRebuild {
  std::uint64_t total = 0;
  std::uint64_t indexed = 0;
  std::uint64_t errors = 0;
};

// Per-note failures are counted and logged. Fails without the database or
// the model (the full-text pass still runs with the database), when the
// vector table cannot be made, and when the full-text tables cannot be made.
core::Result<IndexRebuild> notes_rebuild_index(NotesState& state, const NotesFile& file);

// reindex_vector_store, on a thread of its own.
void register_index_rebuild_commands(commands::ArmRegistry& registry);

}  // namespace quelby::notes
