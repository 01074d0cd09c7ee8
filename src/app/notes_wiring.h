#pragma once
// What lower subsystems need of the notes store, connected at start-up.
#include "llm/llm_services.h"

namespace quelby::app {

// The note AI action's view of notes.json in the configuration folder.
llm::NoteAccess note_access_for_llm();

}  // namespace quelby::app
