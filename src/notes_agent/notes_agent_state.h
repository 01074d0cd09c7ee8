#pragma once
// The notes assistant's share of the shared application state: what its
// turns and applied actions reach of the other parts (the note search index
// and the notes sync wake; the boards sync wake), connected at start-up.
#include <memory>
#include <optional>
#include <string>

namespace quelby::notes {
struct NotesState;
}
namespace quelby::boards {
struct BoardsState;
}

namespace quelby::notes_agent {

struct NotesAgentState {
  std::shared_ptr<notes::NotesState> notes;
  std::shared_ptr<boards::BoardsState> boards;
};

// What applying a change needs: the note open in the editor, if any, and the
// shared state.
struct ApplyContext {
  std::optional<std::string> current_note_id;
  NotesAgentState& state;
};

}  // namespace quelby::notes_agent
