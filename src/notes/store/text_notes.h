#pragma once
// A piece of free text (a dictation, a quick save, the scratch pad, an
// assistant conversation, a transcript) saved as a new note without asking
// for a title or a notebook.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "notes/store/notes_records.h"
#include "notes/store/notes_store.h"

namespace quelby::notes {

inline constexpr std::size_t kTextNoteTitleChars = 64;

// "Dictation", "Assistant", "Meeting" (Manual: "Note").
std::string_view text_note_label(NoteSource source);

// The explicit id trimmed when it is not blank, else the default trimmed when
// it is not blank, else "default".
std::string notes_resolve_notebook_id(const std::optional<std::string>& explicit_id, std::string_view default_id);

// "<label>: <first non-blank line, trimmed>", the line cut after 64
// characters (Unicode scalar values) with "..." appended when it was longer;
// the label alone when every line is blank.
std::string text_note_title(NoteSource source, std::string_view content);

// Creates the note: notebook by notes_resolve_notebook_id(notebook_id,
// default_notebook_id), the title trimmed when given and not blank (else
// derived from the text), the text as content unchanged. Only creates: no
// index refresh, no sync wake, no event. The store's error otherwise.
core::Result<Note> notes_save_text_as_note(const NotesFile& file, std::string_view default_notebook_id,
                                           std::optional<std::string> notebook_id, std::optional<std::string> title,
                                           std::string_view text, NoteSource source, std::vector<std::string> tags,
                                           std::optional<std::string> raw_transcription);

}  // namespace quelby::notes
