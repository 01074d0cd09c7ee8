#pragma once
// How the note commands reach the calendar export, which sits above notes:
// managed by type in the shell, connected by app. Without it (or with a
// member unset) the commands skip the export.
#include <functional>
#include <string_view>

#include "host/shell.h"
#include "notes/store/notes_records.h"
#include "notes/store/notes_store.h"

namespace quelby::notes {

struct NoteCalendarExport {
  // Writes or removes the note's entry as the note now stands.
  std::function<void(const host::AppHandle&, const Note&)> refresh;
  // Removes the note's entry.
  std::function<void(const host::AppHandle&, std::string_view note_id)> remove;
};

void note_calendar_refresh(const host::AppHandle& app, const Note& note);
void note_calendar_remove(const host::AppHandle& app, std::string_view note_id);
// After a notebook was deleted: the entries of its notes, all in the trash
// now, go too.
void note_calendar_remove_notebook(const host::AppHandle& app, const NotesFile& file, std::string_view notebook_id);

}  // namespace quelby::notes
