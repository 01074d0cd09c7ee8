#pragma once
// Reading the resolved wiki links (the note graph, backlinks), the revision
// history of a note, and stepping a note back one revision.
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "notes/store/notes_json.h"
#include "notes/store/notes_records.h"
#include "notes/store/notes_store.h"

namespace quelby::notes {

// Live, non-blank notes (of one notebook when given) and the links between them.
NoteGraph notes_build_graph(const NotesFile& file, std::optional<std::string_view> notebook_id = std::nullopt);
// Live notes other than `note_id` that link to it, most recently updated first.
std::vector<Note> notes_backlinks(const NotesFile& file, std::string_view note_id);
// The note's revisions, newest first.
std::vector<NoteRevision> notes_list_revisions(const NotesFile& file, std::string_view note_id);
// Gives the note its current revision's parent state; "Nothing to undo" at a root.
core::Result<Note> notes_undo_last_change(const NotesFile& file, std::string_view note_id);

}  // namespace quelby::notes
