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
// The inverse step: the state of the first stored child of the current
// revision; "Nothing to redo" without a current revision or a child.
core::Result<Note> notes_redo_change(const NotesFile& file, std::string_view note_id);
// Gives the note (trashed ones too, which stay trashed) the state of one of
// its own revisions; "Revision not found" is checked before the note.
core::Result<Note> notes_restore_revision(const NotesFile& file, std::string_view note_id,
                                          std::string_view revision_id);

}  // namespace quelby::notes
