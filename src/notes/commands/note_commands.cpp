/*
 * Connects the named note commands to the store, the search index, the calendar export and the
 * attachments. An arm reads its arguments and the state it needs first, rejecting on the first one
 * that fails, then changes the store, and only after that updates what is derived from it. Index
 * and calendar updates do not turn a stored change into a failure. Index removal takes the
 * database lock before the embedder lock, the order the full rebuild uses as well.
 */
#include "notes/commands/note_commands.h"

#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/log.h"
#include "core/text.h"
#include "notes/commands/index_rebuild.h"
#include "notes/commands/note_calendar.h"
#include "notes/jobs/note_hook.h"
#include "notes/notes_state.h"
#include "notes/search/embeddings.h"
#include "notes/search/fts_index.h"
#include "notes/search/live_queries.h"
#include "notes/search/search_db.h"
#include "notes/search/vector_index.h"
#include "notes/store/note_links.h"
#include "notes/store/note_ops.h"
#include "notes/store/notebook_ops.h"
#include "notes/store/notes_json.h"
#include "notes/store/text_notes.h"
#include "settings/settings_state.h"

namespace quelby::notes {
namespace {

constexpr std::string_view kNoteCommandsLog = "quelby";

void emit_null(const commands::CommandCall& call, std::string_view event) { (void)call.app().emit(event, "null"); }

// The result points into the string passed in, so that optional must outlive the call it is used
// for; the arms keep it in a local.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// A path that cannot be queried counts as no file rather than raising an exception.
bool regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && !ec;
}

void is_notes_enabled_arm(commands::CommandCall call) { call.resolve_json("true"); }

void get_notes_list_arm(commands::CommandCall call) {
  // A missing notebookId is no error: it arrives as an empty optional and is passed on as nullopt.
  // Only a failed read of the argument rejects.
  auto notebook = call.opt_arg<std::string>("notebookId");
  if (!notebook) return call.reject(notebook.error());
  call.resolve_json(notes_list_live_notes_json(notes_file(), view_of(*notebook)));
}

void search_notes_arm(commands::CommandCall call) {
  auto query = call.arg<std::string>("query");
  if (!query) return call.reject(query.error());
  auto notebook = call.opt_arg<std::string>("notebookId");
  if (!notebook) return call.reject(notebook.error());
  call.resolve_json(notes_search_live_notes_json(notes_file(), *query, view_of(*notebook)));
}

void get_notebooks_arm(commands::CommandCall call) {
  call.resolve_json(notebooks_to_json(notes_list_live_notebooks(notes_file())));
}

void move_note_to_notebook_arm(commands::CommandCall call) {
  auto note_id = call.arg<std::string>("noteId");
  if (!note_id) return call.reject(note_id.error());
  auto notebook = call.arg<std::string>("notebookId");
  if (!notebook) return call.reject(notebook.error());
  // Looked up before the move, so a missing state rejects while the note is still where it was.
  // The other arms that change a note and need the state keep the same order.
  auto state = call.state<NotesState>();
  if (!state) return call.reject(state.error());
  auto note = notes_move_note(notes_file(), *note_id, *notebook);
  if (!note) return call.reject(note.error());
  // Indexes the note as the move returned it, and the events go out afterwards, when the store
  // already holds the change.
  notes_index_note(**state, *note);
  emit_null(call, "note-list-updated");
  emit_null(call, "note-graph-updated");
  call.resolve_json(note_to_json(*note));
}

void delete_note_arm(commands::CommandCall call) {
  auto note_id = call.arg<std::string>("noteId");
  if (!note_id) return call.reject(note_id.error());
  auto state = call.state<NotesState>();
  if (!state) return call.reject(state.error());
  // Both the app and the state are passed, so this path also clears the index rows and the
  // calendar entry.
  if (auto st = notes_trash_note(&call.app(), state->get(), notes_file(), *note_id); !st)
    return call.reject(st.error());
  call.resolve_null();
}

void restore_note_arm(commands::CommandCall call) {
  auto note_id = call.arg<std::string>("noteId");
  if (!note_id) return call.reject(note_id.error());
  auto state = call.state<NotesState>();
  if (!state) return call.reject(state.error());
  auto note = notes_restore_note(notes_file(), *note_id);
  if (!note) return call.reject(note.error());
  notes_index_note(**state, *note);
  // Back from the trash, a due to-do belongs in the calendar again.
  note_calendar_refresh(call.app(), *note);
  emit_null(call, "note-list-updated");
  emit_null(call, "note-graph-updated");
  call.resolve_json(note_to_json(*note));
}

void purge_note_forever_arm(commands::CommandCall call) {
  auto note_id = call.arg<std::string>("noteId");
  if (!note_id) return call.reject(note_id.error());
  auto state = call.state<NotesState>();
  if (!state) return call.reject(state.error());
  // The calendar entry is removed only after the purge succeeded; a rejected purge leaves it in
  // place.
  if (auto st = notes_purge_note_forever(**state, notes_file(), attachments_folder(), *note_id); !st)
    return call.reject(st.error());
  note_calendar_remove(call.app(), *note_id);
  emit_null(call, "note-list-updated");
  call.resolve_null();
}

void empty_trash_notes_arm(commands::CommandCall call) {
  if (auto st = notes_empty_trash_now(notes_file(), attachments_folder()); !st) return call.reject(st.error());
  call.resolve_null();
}

void redo_note_cmd_arm(commands::CommandCall call) {
  auto note_id = call.arg<std::string>("noteId");
  if (!note_id) return call.reject(note_id.error());
  auto state = call.state<NotesState>();
  if (!state) return call.reject(state.error());
  auto note = notes_redo_change(notes_file(), *note_id);
  if (!note) return call.reject(note.error());
  // The text may differ after a redo, so the index gets the note that the redo returned.
  notes_index_note(**state, *note);
  call.resolve_json(note_to_json(*note));
}

void quick_save_to_notes_arm(commands::CommandCall call) {
  auto text = call.arg<std::string>("text");
  if (!text) return call.reject(text.error());
  auto state = call.state<NotesState>();
  if (!state) return call.reject(state.error());
  auto settings = call.state<settings::SettingsState>();
  if (!settings) return call.reject(settings.error());
  // The setting is copied out under the settings lock, which is released before the save, so store
  // and index work never runs while that lock is held.
  std::string default_notebook;
  {
    std::lock_guard lock((*settings)->mutex);
    default_notebook = (*settings)->value.notes_default_notebook;
  }
  auto saved = notes_quick_save(**state, notes_file(), default_notebook, *text);
  if (!saved) return call.reject(saved.error());
  // ordered_json writes the keys in the order they are set here, where the plain json type would
  // sort them.
  nlohmann::ordered_json out;
  out["note_id"] = saved->note_id;
  out["notebook_id"] = saved->notebook_id;
  out["title"] = saved->title;
  call.resolve_json(out.dump());
}

void get_vector_search_status_arm(commands::CommandCall call) {
  auto state = call.state<NotesState>();
  if (!state) return call.reject(state.error());
  const auto status = notes_vector_search_status(**state, local_embedding_model_dir());
  nlohmann::ordered_json out;
  out["sqlite_vec_ready"] = status.sqlite_vec_ready;
  out["embedding_model_downloaded"] = status.embedding_model_downloaded;
  out["embedding_model_loaded"] = status.embedding_model_loaded;
  out["hybrid_search_enabled"] = status.hybrid_search_enabled;
  call.resolve_json(out.dump());
}

}  // namespace

void note_calendar_refresh(const host::AppHandle& app, const Note& note) {
  auto link = app.state<NoteCalendarExport>();
  // Two things may be absent, the managed export and its refresh member; either one makes this a
  // no-op, not an error.
  if (link && link->refresh) link->refresh(app, note);
}

void note_calendar_remove(const host::AppHandle& app, std::string_view note_id) {
  auto link = app.state<NoteCalendarExport>();
  if (link && link->remove) link->remove(app, note_id);
}

// Picks only notes of the notebook that already carry a deletion time. Called before the
// notebook's notes are trashed, it would find none of them and leave their entries in the
// calendar.
void note_calendar_remove_notebook(const host::AppHandle& app, const NotesFile& file, std::string_view notebook_id) {
  std::vector<std::string> ids;  // read under the notes lock, removed after it
  file.read([&](const NotesStore& store) {
    for (const auto& note : store.notes)
      if (note.notebook_id == notebook_id && note.deleted_at) ids.push_back(note.id);
  });
  for (const auto& id : ids) note_calendar_remove(app, id);
}

// Both locks are held across the two deletions, taken in the same order as in notes_rebuild_index;
// the reverse order could deadlock with a running rebuild. Failures are logged and not returned,
// and a failed full-text deletion does not stop the vector deletion. Without a database there is
// nothing to remove.
void notes_unindex_note(NotesState& state, std::string_view note_id) {
  std::unique_lock db_lock(state.search_db.mutex);
  std::unique_lock embedder_lock(state.embedder.mutex);
  if (const SearchDb* db = state.search_db.value.get()) {
    if (auto st = fts_delete_note(*db, note_id); !st)
      core::log::error(kNoteCommandsLog, "[fts] Delete failed for {}: {}", note_id, st.error().message);
    // The row goes whether or not the model is loaded now: a later load
    // would otherwise still find the trashed text.
    if (auto st = vector_delete_note(*db, note_id); !st)
      core::log::error(kNoteCommandsLog, "[vector-index] Delete failed for {}: {}", note_id, st.error().message);
  }
  embedder_lock.unlock();
  db_lock.unlock();
}

core::Status notes_trash_note(const host::AppHandle* app, NotesState* state, const NotesFile& file,
                              std::string_view note_id) {
  // The store decides: if the note cannot be deleted there, its index rows and calendar entry
  // stay. After this line the function no longer fails. Either pointer may be null, which skips
  // just the step that needs it.
  if (auto st = notes_delete_note(file, note_id); !st) return st;
  if (state != nullptr) notes_unindex_note(*state, note_id);
  // A trashed to-do is no longer due.
  if (app != nullptr) note_calendar_remove(*app, note_id);
  return {};
}

core::Status notes_purge_note_forever(NotesState& state, const NotesFile& file,
                                      const AttachmentsFolder& attachments, std::string_view note_id) {
  // The purge comes first because the rest cannot be taken back: if it fails, the note keeps its
  // index rows and its attachments.
  if (auto st = notes_purge_note(file, note_id); !st) return st;
  notes_unindex_note(state, note_id);
  attachments_delete_for_owner(attachments, "note", note_id);
  return {};
}

core::Status notes_empty_trash_now(const NotesFile& file, const AttachmentsFolder& attachments) {
  // The ids are gathered before the trash is emptied, since the store no longer lists those notes
  // afterwards and their attachments could not be found by owner.
  std::vector<std::string> trashed;
  file.read([&](const NotesStore& store) {
    for (const auto& n : store.notes)
      if (!n.live()) trashed.push_back(n.id);
  });
  // When emptying fails, the function returns before any attachment is deleted, so notes still in
  // the trash keep their files.
  if (auto st = notes_empty_trash(file); !st) return st;
  // A trashed note can be restored with its files; gone for good, they go too.
  for (const auto& id : trashed) attachments_delete_for_owner(attachments, "note", id);
  return {};
}

core::Result<QuickSaved> notes_quick_save(NotesState& state, const NotesFile& file,
                                          std::string_view default_notebook, std::string_view text) {
  // Checked before the notebook lookup, which may create the notebook: blank text is refused
  // without leaving a new, empty notebook behind.
  if (core::text::is_blank(text)) return core::fail(core::ErrorKind::Invalid, std::string(kQuickSaveEmptyError));
  auto notebook_id = notes_notebook_named_or_new(file, kQuickSaveNotebook);
  if (!notebook_id) return core::fail(notebook_id.error());
  auto note = notes_save_text_as_note(file, default_notebook, *notebook_id, std::nullopt, text, NoteSource::Dictation,
                                      {"dictation", "quick-save"}, std::string(text));
  if (!note) return core::fail(note.error());
  notes_index_note(state, *note);
  // The notebook reported is the one the saved note carries, not the id looked up above, because
  // the save also receives the default notebook.
  return QuickSaved{note->id, note->notebook_id, note->title};
}

// The two locks are taken one after the other, never together, so the two flags are separate
// snapshots and a load or unload may fall between them.
VectorSearchStatus notes_vector_search_status(NotesState& state, const std::filesystem::path& model_dir) {
  VectorSearchStatus status;
  {
    std::lock_guard lock(state.search_db.mutex);
    status.sqlite_vec_ready = state.search_db.value != nullptr;
  }
  {
    std::lock_guard lock(state.embedder.mutex);
    status.embedding_model_loaded = state.embedder.value != nullptr;
  }
  // Both files must be present for the model to count as downloaded. This looks at the disk only:
  // with the files there but no model loaded, downloaded is true while loaded and hybrid search
  // are false.
  status.embedding_model_downloaded = regular_file(model_dir / "model.onnx") && regular_file(model_dir / "vocab.txt");
  // Hybrid search needs an open database and a loaded model; files on disk alone do not enable it.
  status.hybrid_search_enabled = status.sqlite_vec_ready && status.embedding_model_loaded;
  return status;
}

void register_note_commands(commands::ArmRegistry& registry) {
  (void)registry.add("is_notes_enabled", is_notes_enabled_arm);
  (void)registry.add("get_notes_list", get_notes_list_arm);
  (void)registry.add("search_notes", search_notes_arm);
  (void)registry.add("get_notebooks", get_notebooks_arm);
  (void)registry.add("move_note_to_notebook", move_note_to_notebook_arm);
  (void)registry.add("delete_note", delete_note_arm);
  (void)registry.add("restore_note", restore_note_arm);
  (void)registry.add("purge_note_forever", purge_note_forever_arm);
  (void)registry.add("empty_trash_notes", empty_trash_notes_arm);
  (void)registry.add("redo_note_cmd", redo_note_cmd_arm);
  (void)registry.add("quick_save_to_notes", quick_save_to_notes_arm);
  (void)registry.add("get_vector_search_status", get_vector_search_status_arm);
  // The remaining note commands add themselves to the same registry through their own functions,
  // so this one call registers them too.
  register_note_edit_commands(registry);
  register_todo_commands(registry);
  register_note_listing_commands(registry);
  register_index_rebuild_commands(registry);
}

}  // namespace quelby::notes
