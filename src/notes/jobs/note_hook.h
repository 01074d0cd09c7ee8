#pragma once
// The note-change hook: whoever has just created or changed a note hands it
// here, and its rows in the full-text index and (with the embedding model
// loaded) the vector index are replaced. Index trouble is logged; the store
// change stands. Also the body of create_note, its plainest user.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "notes/store/notes_records.h"
#include "notes/store/notes_store.h"

namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::notes {

struct NotesState;

// Locks the search database, then the embedder (released in the reverse
// order); with the database open upserts the full-text rows, and with the
// model loaded too the vector row. Never fails its caller.
void notes_index_note(NotesState& state, const Note& note);

// "Dictation"/"dictation", "Agent"/"agent", "Meeting"/"meeting",
// "Manual"/"manual"; nothing else.
std::optional<NoteSource> create_note_source(std::string_view text);

struct CreateNoteRequest {
  std::string notebook_id;
  std::string title;
  std::string content;
  std::string source;
  std::vector<std::string> tags;
  std::optional<std::string> raw_transcription;
};

// Maps the source ("Unknown note source: {}"), creates the note (the store's
// error), runs the hook, then wakes the notes sync worker.
core::Result<Note> create_note(NotesState& state, const NotesFile& file, const CreateNoteRequest& request);

// create_note.
void register_note_hook_commands(commands::ArmRegistry& registry);

}  // namespace quelby::notes
