#pragma once
// The one note search over the full-text index, the vector index and, when
// the index cannot answer, the in-memory keyword scan. Never fails.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "notes/store/notes_records.h"

namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::notes {

class NotesFile;
struct NotesState;

inline constexpr std::size_t kSearchDefaultLimit = 24;

// The limit, but at least 20: rows asked of the full-text index and
// neighbours asked of the vector index.
std::size_t fts_candidate_limit(std::size_t limit);

// At most `limit` live notes (of `notebook_id` when given), best first.
// Takes the search-index lock, then the embedder lock.
std::vector<Note> semantic_search_notes(NotesState& state, const NotesFile& file, std::string_view text,
                                        std::optional<std::string_view> notebook_id, std::size_t limit);

// The notes most relevant to a text (a spoken request): the same ranking,
// at most `limit`, none for a blank text.
std::vector<Note> notes_find_relevant(NotesState& state, const NotesFile& file, std::string_view text,
                                      std::optional<std::string_view> notebook_id, std::size_t limit);

// semantic_search_notes {query, notebookId?, limit? = 24} -> [Note].
void register_search_commands(commands::ArmRegistry& registry);

}  // namespace quelby::notes
