#pragma once
// Reading notes without the trash: the one way every feature (assistant,
// MCP tools, boards, meetings) looks notes up.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notes/store/notes_records.h"
#include "notes/store/notes_store.h"

namespace quelby::notes {

// The note with exactly this id unless it is in the trash.
std::optional<Note> notes_get_live_note(const NotesFile& file, std::string_view note_id);
// The note of a meeting: among the live notes with that meeting id (store
// order), the first outside the live "_plans" notebook; the first of them
// when all are in it or there is no such notebook. Reads the store twice.
std::optional<Note> notes_find_plan_note(const NotesFile& file, std::string_view meeting_id);
// Live notebooks in store order.
std::vector<Notebook> notes_list_live_notebooks(const NotesFile& file);
// Live notes (of one notebook when given), most recently updated first.
std::vector<Note> notes_list_live_notes(const NotesFile& file,
                                        std::optional<std::string_view> notebook_id = std::nullopt);
// notes_to_json of the above, written from the store under its lock: only
// the answer is made, no copy of the notes.
std::string notes_list_live_notes_json(const NotesFile& file,
                                       std::optional<std::string_view> notebook_id = std::nullopt);
// Live notes whose title, content or one tag contains the lower-cased query
// (untrimmed); a blank query lists them all. Most recently updated first.
std::vector<Note> notes_search_live_notes(const NotesFile& file, std::string_view query,
                                          std::optional<std::string_view> notebook_id = std::nullopt);
// notes_to_json of the above, written from the store under its lock.
std::string notes_search_live_notes_json(const NotesFile& file, std::string_view query,
                                         std::optional<std::string_view> notebook_id = std::nullopt);

// The same search over every note, those in the trash included (a blank
// query still lists the live notes only); for outside agents.
std::vector<Note> notes_search_notes_and_trash(const NotesFile& file, std::string_view query,
                                               std::optional<std::string_view> notebook_id = std::nullopt);

}  // namespace quelby::notes
