#pragma once
// Ranking the live notes of the notes store against a search text without
// any index: the fallback and candidate source of the note searches.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notes/store/notes_records.h"

namespace quelby::notes {

class NotesFile;

// The words of a trimmed search text: runs of letters and digits,
// lower-cased, at least 2 bytes, without stop words; in order, repeats kept.
std::vector<std::string> keyword_query_words(std::string_view trimmed);

// The note's score against the lower-cased phrase, the words and the word
// pairs (neighbouring words joined by one space).
std::int64_t keyword_score_note(const Note& note, std::string_view phrase, const std::vector<std::string>& words,
                                const std::vector<std::string>& pairs);

// At most `limit` live notes (of `notebook_id` when given), best first.
std::vector<Note> notes_keyword_search(const NotesFile& file, std::string_view text,
                                       std::optional<std::string_view> notebook_id, std::size_t limit);
std::vector<Note> notes_keyword_search(std::vector<Note> store_notes, std::string_view text,
                                       std::optional<std::string_view> notebook_id, std::size_t limit);

}  // namespace quelby::notes
