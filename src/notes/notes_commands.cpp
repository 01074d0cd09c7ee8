/*
 * Fills the command registry with the notes subsystem's arms: rename_notebook, defined here, then
 * the groups that the other notes modules register themselves. An arm answers through the
 * CommandCall it is given; the rename arm ends each path in one reject or one resolve.
 */
#include "notes/notes_commands.h"

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "notes/attachments/attachment_commands.h"
#include "notes/commands/note_commands.h"
#include "notes/import_export/import_export_commands.h"
#include "notes/jobs/held_deletions.h"
#include "notes/jobs/quick_edit.h"
#include "notes/jobs/note_hook.h"
#include "notes/jobs/sync_inline.h"
#include "notes/jobs/sync_now.h"
#include "notes/search/note_search.h"
#include "notes/store/notebook_ops.h"
#include "notes/store/notes_json.h"
#include "notes/store/notes_store.h"

namespace quelby::notes {

namespace {

void rename_notebook(commands::CommandCall call) {
  auto notebook_id = call.arg<std::string>("notebookId");
  // A missing or malformed argument ends the call here, so the store is not touched until both
  // arguments have been read.
  if (!notebook_id) return call.reject(notebook_id.error());
  auto name = call.arg<std::string>("name");
  if (!name) return call.reject(name.error());
  auto renamed = notes_rename_notebook(notes_file(), *notebook_id, *name);
  if (!renamed) return call.reject(renamed.error());
  call.resolve_json(notebook_to_json(*renamed));
}

}  // namespace

void register_notes_commands(commands::ArmRegistry& registry) {
  (void)registry.add("rename_notebook", rename_notebook);
  register_search_commands(registry);
  // The sync starter is passed as a callable that gets the app handle when it is called, so
  // registration needs no running application.
  register_attachment_commands(registry, [](const host::AppHandle& app) { attachments_spawn_background_sync(app); });
  register_note_hook_commands(registry);
  register_sync_now_commands(registry);
  register_held_deletions_commands(registry);
  register_sync_inline_commands(registry);
  register_import_export_commands(registry);
  register_quick_edit_commands(registry);
  register_note_commands(registry);
}

}  // namespace quelby::notes
