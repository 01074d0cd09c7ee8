#pragma once
// A piece of text (a dictation, a voice command's text) saved as a new note.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "notes/store/notes_records.h"
#include "notes/store/notes_store.h"

namespace quelby::notes {

// "<source label>: <first non-blank line of the content>", the line cut to
// 60 characters; the label alone for blank content.
std::string text_note_title(NoteSource source, std::string_view content);

// Into `notebook_override` when it is not blank, else `notebook`, else
// "default"; without a title (blank) the title is derived from the content.
core::Result<Note> notes_save_text_as_note(const NotesFile& file, std::string_view notebook,
                                           std::optional<std::string> notebook_override,
                                           std::optional<std::string> title, std::string_view content,
                                           NoteSource source, std::vector<std::string> tags,
                                           std::optional<std::string> source_text);

}  // namespace quelby::notes
