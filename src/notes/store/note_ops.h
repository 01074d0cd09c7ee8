#pragma once
// Changes to one note: create, edit with a revision history, trash and
// restore, reminders, due times and the to-do flag. Each is one
// load-change-save of notes.json under the notes lock; errors are the texts
// the front end shows.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "notes/store/notes_records.h"
#include "notes/store/notes_store.h"

namespace quelby::notes {

inline constexpr std::size_t kMaxRevisionsPerNote = 100;

// Into notebook `notebook_id` (live or trashed); "default" and "unfiled" are
// made on demand ("Notes", "Unfiled"), any other unknown id is
// "Notebook not found: {}".
core::Result<Note> notes_create_note(const NotesFile& file, std::string_view notebook_id, std::string_view title,
                                     std::string_view content, NoteSource source, std::vector<std::string> tags,
                                     std::optional<std::string> raw_transcription = std::nullopt);

// The same, with the note's meeting set in the same save.
core::Result<Note> notes_create_note_in(const NotesFile& file, std::string_view notebook_id, std::string_view title,
                                        std::string_view content, NoteSource source, std::vector<std::string> tags,
                                        std::optional<std::string> raw_transcription,
                                        std::optional<std::string> meeting_id);

// Unset values keep the note's. An edit that changes nothing saves nothing.
// The first real edit records a baseline revision of the old state too.
core::Result<Note> notes_update_note(const NotesFile& file, std::string_view note_id,
                                     std::optional<std::string> title, std::optional<std::string> content,
                                     std::optional<std::vector<std::string>> tags, const RevisionSource& source);

// Refused edits of notes_update_note_if.
inline constexpr std::string_view kNoteChangedMeanwhileError =
    "The note changed while the AI was working on it; nothing was saved. Try again.";

// notes_update_note, but only while `still_as_read` holds for the stored
// note (checked inside the same locked load-change-save); otherwise
// kNoteChangedMeanwhileError and nothing is saved.
core::Result<Note> notes_update_note_if(const NotesFile& file, std::string_view note_id,
                                        const std::function<bool(const Note&)>& still_as_read,
                                        std::optional<std::string> title, std::optional<std::string> content,
                                        std::optional<std::vector<std::string>> tags, const RevisionSource& source);

core::Status notes_delete_note(const NotesFile& file, std::string_view note_id);
core::Result<Note> notes_restore_note(const NotesFile& file, std::string_view note_id);

// Times are ISO-8601 UTC texts, stored trimmed; blank clears. Only live notes.
core::Result<Note> notes_set_reminder(const NotesFile& file, std::string_view note_id,
                                      std::optional<std::string_view> reminder_at);
core::Result<Note> notes_set_todo_due(const NotesFile& file, std::string_view note_id,
                                      std::optional<std::string_view> due);
core::Result<Note> notes_set_todo(const NotesFile& file, std::string_view note_id, bool is_todo);

// Runs `change` on the first live note with the id, sets its updated_at and
// saves; "Note not found: {}" when there is none.
core::Result<Note> notes_change_live_note(const NotesFile& file, std::string_view note_id,
                                          const std::function<void(Note&)>& change);

// One meeting-note section's text (line feeds around it removed), or
// nullopt for an unknown id or a missing heading.
std::optional<std::string> notes_extract_section(std::string_view content, std::string_view section_id);

}  // namespace quelby::notes
