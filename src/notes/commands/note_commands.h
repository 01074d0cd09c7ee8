#pragma once
// The note commands: create by quick save, list and search, move, trash,
// restore and purge, the trash, redo, notebooks, editing, undo and revision
// restore, and the vector search status. Each runs one store operation, then
// the follow-ups that keep the search index and the sync in step.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "notes/attachments/attachment_store.h"
#include "notes/store/notes_records.h"
#include "notes/store/notes_store.h"

namespace quelby::commands {
class ArmRegistry;
}
namespace quelby::host {
class AppHandle;
}

namespace quelby::notes {

struct NotesState;

// Both index locks in their order; with the database open removes the
// note's full-text and vector rows (failures logged).
void notes_unindex_note(NotesState& state, std::string_view note_id);

// Trashes the note (the save wakes the notes sync, as every change of the
// store does), then its index rows go (with a state) and its calendar entry
// (with an app). Nothing follows a failed trash. Its attachments stay until
// it is purged or the trash emptied, so a restore brings them back. The one
// road of the delete command, the MCP tool and the voice command.
core::Status notes_trash_note(const host::AppHandle* app, NotesState* state, const NotesFile& file,
                              std::string_view note_id);

// Removes the note for good with its revisions, index rows and attachments.
core::Status notes_purge_note_forever(NotesState& state, const NotesFile& file,
                                      const AttachmentsFolder& attachments, std::string_view note_id);

// Empties the trash (the tombstones stay until sync confirms them; the save
// wakes the sync so the deletions go out) and drops the removed notes'
// attachments.
core::Status notes_empty_trash_now(const NotesFile& file, const AttachmentsFolder& attachments);

inline constexpr std::string_view kQuickSaveNotebook = "Dictations";
inline constexpr std::string_view kQuickSaveEmptyError = "Nothing to save \u2014 text is empty.";

struct QuickSaved {
  std::string note_id;
  std::string notebook_id;
  std::string title;
};

// Files the text into the first live notebook named exactly "Dictations"
// (made when there is none), then indexes the note and wakes the sync.
core::Result<QuickSaved> notes_quick_save(NotesState& state, const NotesFile& file,
                                          std::string_view default_notebook, std::string_view text);

struct VectorSearchStatus {
  bool sqlite_vec_ready = false;
  bool embedding_model_downloaded = false;
  bool embedding_model_loaded = false;
  bool hybrid_search_enabled = false;
};

// The model counts as downloaded when model.onnx and vocab.txt in
// `model_dir` are both regular files.
VectorSearchStatus notes_vector_search_status(NotesState& state, const std::filesystem::path& model_dir);

// Every arm of this file and of the editing commands.
void register_note_commands(commands::ArmRegistry& registry);
// update_note, set_note_todo, undo_note_cmd, restore_note_revision,
// note_exists, create_notebook, delete_notebook, empty_notes_trash.
void register_note_edit_commands(commands::ArmRegistry& registry);
// set_note_lead_times, set_todo_due, set_reminder, toggle_todo_complete.
void register_todo_commands(commands::ArmRegistry& registry);
// filter_notes, get_trashed_notes, get_note_revisions, get_note_backlinks,
// get_note_graph.
void register_note_listing_commands(commands::ArmRegistry& registry);

}  // namespace quelby::notes
