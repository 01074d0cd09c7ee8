#pragma once
// What lower subsystems need of the notes store, connected at start-up.
#include <memory>

#include "llm/llm_services.h"
#include "notes/jobs/sync_services.h"

namespace quelby::app {

// The note AI action's view of notes.json in the configuration folder; its
// edits are followed by the note-change hook on `index`.
llm::NoteAccess note_access_for_llm(std::weak_ptr<notes::NotesState> index);

struct AppState;
// The kinds of the background syncs built outside the notes: the meeting
// records and the boards (engine and flag each).
std::shared_ptr<notes::SyncServices> sync_services_wiring(const std::shared_ptr<AppState>& state);

}  // namespace quelby::app
