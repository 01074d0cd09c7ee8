#pragma once
// The AI sections of a meeting's note ("## Summary", "## Action Items", ...):
// inserting or replacing one in place, and creating the meeting's note.
#include <string>
#include <string_view>

#include "core/result.h"
#include "notes/store/notes_records.h"
#include "notes/store/notes_store.h"

namespace quelby::notes {

std::optional<std::string_view> meeting_section_heading(std::string_view section_id);
std::size_t meeting_section_end(std::string_view text, std::size_t start);

// The content with section `section_id` holding `body`: replaced where the
// heading stands, else put before "## Notes" (or "# Notes"), else appended.
// Section markers are removed and runs of four or more line feeds become
// three. Heading lines inside `body` are demoted to "###" so they cannot
// split the section. An unknown id gives the content unchanged.
std::string notes_upsert_section(std::string_view content, std::string_view section_id, std::string_view body);

// A Meeting note with `meeting_id` set, in one save.
core::Result<Note> notes_create_note_for_meeting(const NotesFile& file, std::string_view notebook_id,
                                                 std::string_view title, std::string_view content,
                                                 std::string_view meeting_id);

}  // namespace quelby::notes
