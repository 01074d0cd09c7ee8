// The commands that change one note or notebook, or ask whether a note is
// there.
#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "notes/commands/note_calendar.h"
#include "notes/commands/note_commands.h"
#include "notes/jobs/note_hook.h"
#include "notes/notes_state.h"
#include "notes/search/live_queries.h"
#include "notes/store/note_links.h"
#include "notes/store/note_ops.h"
#include "notes/store/notebook_ops.h"
#include "notes/store/notes_json.h"

namespace quelby::notes {
namespace {

// Each optional field arrives as a Result around an optional. A failed Result rejects the command,
// while an empty optional means the field was not given and goes on to notes_update_note as such.
// A call with only noteId and title thus hands over an empty content and empty tags.
void update_note_arm(commands::CommandCall call) {
  auto note_id = call.arg<std::string>("noteId");
  if (!note_id) return call.reject(note_id.error());
  auto title = call.opt_arg<std::string>("title");
  if (!title) return call.reject(title.error());
  auto content = call.opt_arg<std::string>("content");
  if (!content) return call.reject(content.error());
  auto tags = call.opt_arg<std::vector<std::string>>("tags");
  if (!tags) return call.reject(tags.error());
  // Fetched before the store is touched. If it were fetched afterwards, a missing state would
  // reject a command whose change had already been made, and the index would not follow.
  auto state = call.state<NotesState>();
  if (!state) return call.reject(state.error());
  // Says only that a title was given, not that it differs, so sending the same title again still
  // reaches note_calendar_refresh.
  const bool retitled = title->has_value();
  auto note = notes_update_note(notes_file(), *note_id, std::move(*title), std::move(*content), std::move(*tags),
                                RevisionSource::user_edit());
  if (!note) return call.reject(note.error());
  // Reached only after the store accepted the change, so a rejected edit leaves the index alone.
  // The first star opens the Result, the second the state handle inside it.
  notes_index_note(**state, *note);
  // A dated to-do's calendar entry carries its title (written again only
  // when it changed).
  if (retitled) note_calendar_refresh(call.app(), *note);
  call.resolve_json(note_to_json(*note));
}

void set_note_todo_arm(commands::CommandCall call) {
  auto state = call.state<NotesState>();
  if (!state) return call.reject(state.error());
  auto note_id = call.arg<std::string>("noteId");
  if (!note_id) return call.reject(note_id.error());
  auto is_todo = call.arg<bool>("isTodo");
  if (!is_todo) return call.reject(is_todo.error());
  auto note = notes_set_todo(notes_file(), *note_id, *is_todo);
  if (!note) return call.reject(note.error());
  notes_index_note(**state, *note);
  // No condition here, unlike in update_note_arm: the to-do flag itself was set, and the calendar
  // entries belong to dated to-dos.
  note_calendar_refresh(call.app(), *note);
  call.resolve_json(note_to_json(*note));
}

// Undo and revision restore change the note's text like an edit, so the
// index and the sync follow as they do for an edit.
void undo_note_cmd_arm(commands::CommandCall call) {
  auto note_id = call.arg<std::string>("noteId");
  if (!note_id) return call.reject(note_id.error());
  auto state = call.state<NotesState>();
  if (!state) return call.reject(state.error());
  // The answer is the note as it stands after the undo. The index, the calendar and the caller all
  // get that one value, so none of them needs a second read.
  auto note = notes_undo_last_change(notes_file(), *note_id);
  if (!note) return call.reject(note.error());
  notes_index_note(**state, *note);
  note_calendar_refresh(call.app(), *note);  // the title may have gone back too
  call.resolve_json(note_to_json(*note));
}

void restore_note_revision_arm(commands::CommandCall call) {
  auto note_id = call.arg<std::string>("noteId");
  if (!note_id) return call.reject(note_id.error());
  auto revision_id = call.arg<std::string>("revisionId");
  if (!revision_id) return call.reject(revision_id.error());
  auto state = call.state<NotesState>();
  if (!state) return call.reject(state.error());
  // Takes both ids, since the caller picks the revision here, whereas undo_note_cmd_arm gives only
  // the note.
  auto note = notes_restore_revision(notes_file(), *note_id, *revision_id);
  if (!note) return call.reject(note.error());
  notes_index_note(**state, *note);
  note_calendar_refresh(call.app(), *note);  // the revision's title too
  call.resolve_json(note_to_json(*note));
}

void note_exists_arm(commands::CommandCall call) {
  auto note_id = call.arg<std::string>("noteId");
  if (!note_id) return call.reject(note_id.error());
  // A lookup that finds no live note answers false and is no error; only a bad noteId rejects. The
  // text is ready JSON, so the caller receives a boolean and not a string.
  call.resolve_json(notes_get_live_note(notes_file(), *note_id) ? "true" : "false");
}

// Needs no NotesState, as no note changes and nothing is indexed.
void create_notebook_arm(commands::CommandCall call) {
  auto name = call.arg<std::string>("name");
  if (!name) return call.reject(name.error());
  auto notebook = notes_create_notebook(notes_file(), *name);
  if (!notebook) return call.reject(notebook.error());
  call.resolve_json(notebook_to_json(*notebook));
}

void delete_notebook_arm(commands::CommandCall call) {
  auto notebook_id = call.arg<std::string>("notebookId");
  if (!notebook_id) return call.reject(notebook_id.error());
  if (auto st = notes_delete_notebook(notes_file(), *notebook_id); !st) return call.reject(st.error());
  // Runs only after the notebook was deleted, so a refused deletion keeps its calendar entries.
  note_calendar_remove_notebook(call.app(), notes_file(), *notebook_id);
  call.resolve_null();
}

void empty_notes_trash_arm(commands::CommandCall call) {
  // A failure returns before the event below, so listeners are told of a change only when the
  // emptying succeeded.
  if (auto st = notes_empty_trash_now(notes_file(), attachments_folder()); !st) return call.reject(st.error());
  (void)call.app().emit("note-list-updated", "null");
  call.resolve_null();
}

}  // namespace

// The arms sit in the anonymous namespace, so this table is their only way out of the file.
void register_note_edit_commands(commands::ArmRegistry& registry) {
  (void)registry.add("update_note", update_note_arm);
  (void)registry.add("set_note_todo", set_note_todo_arm);
  (void)registry.add("undo_note_cmd", undo_note_cmd_arm);
  (void)registry.add("restore_note_revision", restore_note_revision_arm);
  (void)registry.add("note_exists", note_exists_arm);
  (void)registry.add("create_notebook", create_notebook_arm);
  (void)registry.add("delete_notebook", delete_notebook_arm);
  (void)registry.add("empty_notes_trash", empty_notes_trash_arm);
}

}  // namespace quelby::notes
