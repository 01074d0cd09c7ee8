#pragma once
// Searches over the notes that answer outside agents: the substring search
// that also looks into the trash, and the ranked word search the semantic
// search starts from.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "notes/notes_records.h"
#include "notes/notes_store.h"

namespace quelby::notes {

// A blank query lists the live notes (of the notebook when given). Otherwise
// every note, those in the trash included, whose lower-cased title, content
// or a tag contains the lower-cased query; most recently updated first.
std::vector<Note> notes_search_notes_and_trash(const NotesFile& file, std::string_view query,
                                               std::optional<std::string_view> notebook_id = std::nullopt);

// At most `limit` live notes (of the notebook when given), best first: words
// of the query (stop words and one-byte pieces dropped) scored against
// title, tags and content, phrase and pair bonuses, a small recency term.
std::vector<Note> notes_rank_search(const NotesFile& file, std::string_view query,
                                    std::optional<std::string_view> notebook_id, std::size_t limit);

// The words the ranking scores: lower-cased, split at every character that
// is not a letter or digit, stop words and pieces of one byte dropped.
std::vector<std::string> notes_rank_query_words(std::string_view lowered_query);

}  // namespace quelby::notes
