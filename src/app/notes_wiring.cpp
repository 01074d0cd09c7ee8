#include "app/notes_wiring.h"

#include "notes/search/live_queries.h"
#include "notes/store/note_ops.h"
#include "notes/store/notes_json.h"
#include "notes/store/notes_store.h"

namespace quelby::app {

llm::NoteAccess note_access_for_llm() {
  llm::NoteAccess access;
  access.live_note_content = [](std::string_view note_id) -> std::optional<std::string> {
    auto note = notes::notes_get_live_note(notes::notes_file(), note_id);
    if (!note) return std::nullopt;
    return note->content;
  };
  access.update_content = [](std::string_view note_id, const std::string& content,
                             const std::string& action) -> core::Result<std::string> {
    auto note = notes::notes_update_note(notes::notes_file(), note_id, std::nullopt, content, std::nullopt,
                                         notes::RevisionSource::ai_action(action));
    if (!note) return core::fail(note.error());
    return notes::note_to_json(*note);
  };
  return access;
}

}  // namespace quelby::app
