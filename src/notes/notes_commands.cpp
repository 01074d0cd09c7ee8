#include "notes/notes_commands.h"

#include "notes/attachments/attachment_commands.h"
#include "notes/import_export/import_export_commands.h"
#include "notes/jobs/quick_edit.h"
#include "notes/jobs/note_hook.h"
#include "notes/jobs/sync_inline.h"
#include "notes/jobs/sync_now.h"
#include "notes/search/note_search.h"

namespace quelby::notes {

void register_notes_commands(commands::ArmRegistry& registry) {
  register_search_commands(registry);
  register_attachment_commands(registry, [](const host::AppHandle& app) { attachments_spawn_background_sync(app); });
  register_note_hook_commands(registry);
  register_sync_now_commands(registry);
  register_sync_inline_commands(registry);
  register_import_export_commands(registry);
  register_quick_edit_commands(registry);
}

}  // namespace quelby::notes
