#pragma once
// Bringing the search index in line with notes.json when the file changed
// without this program's note operations (a restored backup, another
// process): at start-up, and whenever the store has read a changed file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "notes/search/embeddings.h"
#include "notes/search/search_db.h"
#include "notes/search/vector_index.h"
#include "notes/store/notes_records.h"

namespace quelby::notes {

class NotesFile;
struct NotesState;

// The full-text tables, and the vectors of the notes whose text changed or
// that left; the outcome is logged. False when it failed.
bool search_fts_catch_up(const SearchDb& db, const std::vector<Note>& live);
// The vector table (missing vectors embedded); the outcome is logged.
void search_vector_catch_up(const WithSearchDb& with_db, const LocalEmbedder& embedder, const std::vector<Note>& live,
                            std::size_t batch);

// Publishes the search connection, first bringing the full text in line
// with the store when it changed after its change count stood at `changes`
// (what changed meanwhile reached no index: the note hooks found no
// connection). `read`: the store's read version taken before `changes`.
// Takes the search-index lock.
void search_publish_db(NotesState& state, const NotesFile& file, std::shared_ptr<SearchDb> db, std::uint64_t read,
                       std::uint64_t changes);
// Publishes the embedder, first bringing the vectors in line with the store
// when it changed after its change count stood at `changes`, the count when
// `embedded` (the notes the vectors were made from) was taken: the vectors
// of notes whose text changed are made anew, notes that came get theirs.
// Takes the search-index lock, then the embedder lock.
void search_publish_embedder(NotesState& state, const NotesFile& file, std::shared_ptr<LocalEmbedder> embedder,
                             const std::vector<Note>& embedded, std::uint64_t changes);

// When `file` has been read anew since the index last caught up with it,
// both of the above with its live notes (the vectors only once an embedder
// is loaded). The caller holds the search-index lock, then the embedder lock.
void search_index_catch_up_locked(NotesState& state, const NotesFile& file);

}  // namespace quelby::notes
