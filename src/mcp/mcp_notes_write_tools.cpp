// The notes-write group: one notes store operation per call (the store takes
// its own lock, shared with the commands and the sync), then the search
// index, the calendar entry, the stale inbox notices and the event, in that
// order.
#include <nlohmann/json.hpp>

#include "mcp/mcp_handlers.h"
#include "mcp/mcp_protocol.h"
#include "notes/commands/note_calendar.h"
#include "notes/commands/note_commands.h"
#include "notes/jobs/note_hook.h"
#include "notes/notes_state.h"
#include "notes/store/note_ops.h"
#include "notes/store/notebook_ops.h"
#include "notes/store/notes_json.h"
#include "notifications/inbox_prune.h"

namespace quelby::mcp {

namespace {

using nlohmann::json;
using R = core::Result<std::string>;
using A = const McpToolArgs&;

// What follows a successful change; every step is skipped without the app.
struct NoteFollowUps {
  std::optional<host::AppHandle> app;

  std::shared_ptr<notes::NotesState> state() const { return app ? app->state<notes::NotesState>() : nullptr; }
  // The index rows (the save itself woke the notes sync).
  void index(const notes::Note& note) const {
    if (auto s = state()) notes::notes_index_note(*s, note);
  }
  void calendar(const notes::Note& note) const {
    if (app) notes::note_calendar_refresh(*app, note);
  }
  // Due "d", reminder "r", lead "l"; the lead prefix keeps its ":" so that
  // it covers this note's alerts and none of another's.
  void withdraw(std::string_view note_id, std::string_view kinds) const {
    if (!app) return;
    const std::string id(note_id);
    std::vector<std::string> prefixes;
    if (kinds.find('d') != std::string_view::npos) prefixes.push_back("note-due:" + id);
    if (kinds.find('r') != std::string_view::npos) prefixes.push_back("note-rem:" + id);
    if (kinds.find('l') != std::string_view::npos) prefixes.push_back("note-lead:" + id + ":");
    notifications::notifications_remove_by_dedup_prefix(*app, prefixes);
  }
  void emit(std::string_view event) const {
    if (app) (void)app->emit(event, "null");
  }
};

std::optional<std::string_view> text_view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

struct TodoSteps {
  bool calendar = false;
  std::string_view withdraw = {};  // kinds of notices made stale
};

// The common shape of the to-do, due, reminder and lead-time tools.
R todo_answer(const NoteFollowUps& f, std::string_view note_id, const core::Result<notes::Note>& note,
              const TodoSteps& steps) {
  if (!note) return core::fail(note.error());
  f.index(*note);
  if (steps.calendar) f.calendar(*note);
  if (!steps.withdraw.empty()) f.withdraw(note_id, steps.withdraw);
  f.emit("note-list-updated");
  return notes::note_to_json(*note);
}

}  // namespace

std::map<std::string, McpToolHandler, std::less<>> mcp_notes_write_handlers(const McpToolDeps& deps) {
  const notes::NotesFile held = deps.notes_file ? deps.notes_file() : notes::notes_file();
  auto file = [held] { return held; };
  const NoteFollowUps f{deps.app};
  std::map<std::string, McpToolHandler, std::less<>> h;
  h["create_note"] = [file, f](A a) -> R {
    const std::string notebook = a.text("notebook_id").value_or("default");
    auto note = notes::notes_create_note(file(), notebook, a.required("title"), a.required("content"),
                                         notes::NoteSource::Manual, {});
    if (!note) return core::fail(note.error());
    f.index(*note);
    f.emit("notes-changed");
    return notes::note_to_json(*note);
  };
  h["update_note"] = [file, f](A a) -> R {
    auto note = notes::notes_update_note(file(), a.required("id"), a.required("title"), a.required("content"),
                                         a.list("tags"), notes::RevisionSource::ai_action("mcp"));
    if (!note) return core::fail(note.error());
    f.index(*note);
    f.calendar(*note);  // a dated to-do's entry carries its title
    f.emit("notes-changed");
    return notes::note_to_json(*note);
  };
  h["delete_note"] = [file, f](A a) -> R {
    const std::string id = a.required("id");
    const auto state = f.state();
    if (auto st = notes::notes_trash_note(f.app ? &*f.app : nullptr, state.get(), file(), id);
        !st) {
      // A missing note fails with the tool's own "not found" object; a
      // store that could not be saved fails with the store's message.
      if (st.error().kind != core::ErrorKind::NotFound) return core::fail(st.error());
      return core::fail(core::ErrorKind::NotFound,
                        mcp_dump(json{{"error", st.error().message}, {"id", id}, {"ok", false}, {"status", 404}}));
    }
    f.emit("notes-changed");
    return mcp_dump(json{{"id", id}, {"ok", true}});
  };
  h["move_note"] = [file, f](A a) -> R {
    auto note = notes::notes_move_note(file(), a.required("note_id"), a.required("notebook_id"));
    if (!note) return core::fail(note.error());
    f.index(*note);
    f.emit("notes-changed");
    return notes::note_to_json(*note);
  };
  h["set_note_todo"] = [file, f](A a) -> R {
    const std::string id = a.required("note_id");
    return todo_answer(f, id, notes::notes_set_todo(file(), id, a.flag("is_todo").value_or(false)), {.calendar = true});
  };
  h["toggle_todo_complete"] = [file, f](A a) -> R {
    const std::string id = a.required("note_id");
    auto note = notes::notes_toggle_todo_complete(file(), id);
    // Reopening raises nothing stale: only a just-completed to-do drops them.
    const bool done = note && note->todo_completed.has_value();
    return todo_answer(f, id, note, {.calendar = true, .withdraw = done ? "drl" : ""});
  };
  h["set_todo_due"] = [file, f](A a) -> R {
    const std::string id = a.required("note_id");
    const auto due = a.text("due");
    return todo_answer(f, id, notes::notes_set_todo_due(file(), id, text_view(due)), {.calendar = true, .withdraw = "dl"});
  };
  h["set_reminder"] = [file, f](A a) -> R {
    const std::string id = a.required("note_id");
    const auto at = a.text("reminder_at");
    return todo_answer(f, id, notes::notes_set_reminder(file(), id, text_view(at)), {.withdraw = "r"});
  };
  h["set_note_lead_times"] = [file, f](A a) -> R {
    const std::string id = a.required("note_id");
    return todo_answer(f, id, notes::notes_set_lead_times(file(), id, a.minutes("lead_times")), {.withdraw = "l"});
  };
  h["create_notebook"] = [file, f](A a) -> R {
    auto notebook = notes::notes_create_notebook(file(), a.required("name"));
    if (!notebook) return core::fail(notebook.error());
    f.emit("note-list-updated");
    return notes::notebook_to_json(*notebook);
  };
  h["rename_notebook"] = [file, f](A a) -> R {
    auto notebook = notes::notes_rename_notebook(file(), a.required("notebook_id"), a.required("name"));
    if (!notebook) return core::fail(notebook.error());
    f.emit("note-list-updated");
    return notes::notebook_to_json(*notebook);
  };
  h["delete_notebook"] = [file, f](A a) -> R {
    const std::string id = a.required("notebook_id");
    if (auto st = notes::notes_delete_notebook(file(), id); !st) return core::fail(st.error());
    if (f.app) notes::note_calendar_remove_notebook(*f.app, file(), id);
    f.emit("note-list-updated");
    return mcp_dump(json{{"notebook_id", id}, {"ok", true}});
  };
  h["restore_note"] = [file, f](A a) -> R {
    auto note = notes::notes_restore_note(file(), a.required("note_id"));
    if (!note) return core::fail(note.error());
    f.index(*note);
    // Back from the trash, a due to-do belongs in the calendar again.
    f.calendar(*note);
    f.emit("note-list-updated");
    f.emit("note-graph-updated");
    return notes::note_to_json(*note);
  };
  return h;
}

}  // namespace quelby::mcp
