#pragma once
// Notebooks, the trash and to-do state: each one load-change-save of
// notes.json under the notes lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "notes/store/notes_records.h"
#include "notes/store/notes_store.h"

namespace quelby::notes {

// The name as given: not trimmed, empty and duplicate names allowed.
core::Result<Notebook> notes_create_notebook(const NotesFile& file, std::string_view name);
// The id of the first live notebook named exactly `name` (store order), or
// of a new one with that name: a role's name (role_notebook_id) makes or
// takes back the role's notebook while that id is free or trashed.
core::Result<std::string> notes_notebook_named_or_new(const NotesFile& file, std::string_view name);
core::Result<Notebook> notes_rename_notebook(const NotesFile& file, std::string_view notebook_id,
                                             std::string_view name);
// Trashes the notebook and every note in it, with a tombstone each.
core::Status notes_delete_notebook(const NotesFile& file, std::string_view notebook_id);

// Trashed notes, most recently deleted first (times read as times, so
// the cloud's ISO texts and local second counts order together).
std::vector<Note> notes_list_trashed(const NotesFile& file);
// Removes every trashed note and notebook with their revisions. The
// tombstones stay until the cloud sync has confirmed them.
core::Status notes_empty_trash(const NotesFile& file);
// Removes a note for good, trashed or not, with its revisions, and records a
// "note" tombstone unless one for the id is there. "Note not found: {}" saves
// nothing.
core::Status notes_purge_note(const NotesFile& file, std::string_view note_id);
// Removes what was trashed more than `days` days ago (0 counts as 1), with
// the removed notes' revisions; answers how many notes and notebooks went.
core::Result<std::uint64_t> notes_purge_old_trash(const NotesFile& file, std::uint32_t days);

// Into a live notebook; only live notes move.
core::Result<Note> notes_move_note(const NotesFile& file, std::string_view note_id, std::string_view notebook_id);
core::Result<Note> notes_toggle_todo_complete(const NotesFile& file, std::string_view note_id);
// Unset: the global default; a changed list lets its alerts fire again.
core::Result<Note> notes_set_lead_times(const NotesFile& file, std::string_view note_id,
                                        std::optional<std::vector<std::uint32_t>> lead_times);
// Notes of one source name ("Dictation", "Agent", "Meeting", "Manual"),
// trashed ones included, most recently updated first.
std::vector<Note> notes_filter_by_source(const NotesFile& file, std::string_view source,
                                         std::optional<std::string_view> notebook_id = std::nullopt);

std::string notes_now_iso8601(const NotesFile& file);
std::string new_uuid_text();

}  // namespace quelby::notes
