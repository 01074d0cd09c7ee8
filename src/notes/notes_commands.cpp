#include "notes/notes_commands.h"

#include "notes/attachments/attachment_commands.h"
#include "notes/search/note_search.h"

namespace quelby::notes {

void register_notes_commands(commands::ArmRegistry& registry) {
  register_search_commands(registry);
  register_attachment_commands(registry);
}

}  // namespace quelby::notes
