// The to-do and reminder commands: one store change, then the index, the
// calendar entry (due date and completion only) and the inbox notices the
// change made stale.
#include <cstdint>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "notes/commands/note_calendar.h"
#include "notes/commands/note_commands.h"
#include "notes/jobs/note_hook.h"
#include "notes/notes_state.h"
#include "notes/store/note_ops.h"
#include "notes/store/notebook_ops.h"
#include "notes/store/notes_json.h"
#include "notifications/inbox_prune.h"

namespace quelby::notes {
namespace {

struct TodoFollowUps {
  bool calendar = false;
  bool due = false;
  bool reminder = false;
  bool lead = false;
};

// The prefixes in the inbox's table order; the lead prefix keeps its ":" so
// that it covers every lead alert of this note and none of another.
std::vector<std::string> todo_stale_prefixes(std::string_view note_id, const TodoFollowUps& what) {
  std::vector<std::string> out;
  if (what.due) out.push_back("note-due:" + std::string(note_id));
  if (what.reminder) out.push_back("note-rem:" + std::string(note_id));
  if (what.lead) out.push_back("note-lead:" + std::string(note_id) + ":");
  return out;
}

void todo_answer(commands::CommandCall& call, NotesState& state, std::string_view note_id,
                 const core::Result<Note>& note, const TodoFollowUps& what) {
  if (!note) return call.reject(note.error());
  notes_index_note(state, *note);
  if (what.calendar) note_calendar_refresh(call.app(), *note);
  const auto prefixes = todo_stale_prefixes(note_id, what);
  if (!prefixes.empty()) notifications::notifications_remove_by_dedup_prefix(call.app(), prefixes);
  call.resolve_json(note_to_json(*note));
}

void set_note_lead_times_arm(commands::CommandCall call) {
  auto state = call.state<NotesState>();
  if (!state) return call.reject(state.error());
  auto note_id = call.arg<std::string>("noteId");
  if (!note_id) return call.reject(note_id.error());
  auto lead_times = call.opt_arg<std::vector<std::uint32_t>>("leadTimes");
  if (!lead_times) return call.reject(lead_times.error());
  todo_answer(call, **state, *note_id, notes_set_lead_times(notes_file(), *note_id, std::move(*lead_times)),
              {.lead = true});
}

void set_todo_due_arm(commands::CommandCall call) {
  auto state = call.state<NotesState>();
  if (!state) return call.reject(state.error());
  auto note_id = call.arg<std::string>("noteId");
  if (!note_id) return call.reject(note_id.error());
  auto due = call.opt_arg<std::string>("due");
  if (!due) return call.reject(due.error());
  std::optional<std::string_view> value;
  if (*due) value = **due;
  // The notices go even when the date is unchanged: the user has just
  // looked at it.
  todo_answer(call, **state, *note_id, notes_set_todo_due(notes_file(), *note_id, value),
              {.calendar = true, .due = true, .lead = true});
}

void set_reminder_arm(commands::CommandCall call) {
  auto state = call.state<NotesState>();
  if (!state) return call.reject(state.error());
  auto note_id = call.arg<std::string>("noteId");
  if (!note_id) return call.reject(note_id.error());
  auto reminder_at = call.opt_arg<std::string>("reminderAt");
  if (!reminder_at) return call.reject(reminder_at.error());
  std::optional<std::string_view> value;
  if (*reminder_at) value = **reminder_at;
  todo_answer(call, **state, *note_id, notes_set_reminder(notes_file(), *note_id, value), {.reminder = true});
}

void toggle_todo_complete_arm(commands::CommandCall call) {
  auto state = call.state<NotesState>();
  if (!state) return call.reject(state.error());
  auto note_id = call.arg<std::string>("noteId");
  if (!note_id) return call.reject(note_id.error());
  auto note = notes_toggle_todo_complete(notes_file(), *note_id);
  // Reopening raises nothing stale: only a just-completed to-do drops them.
  const bool done = note && note->todo_completed.has_value();
  todo_answer(call, **state, *note_id, note, {.calendar = true, .due = done, .reminder = done, .lead = done});
}

}  // namespace

void register_todo_commands(commands::ArmRegistry& registry) {
  (void)registry.add("set_note_lead_times", set_note_lead_times_arm);
  (void)registry.add("set_todo_due", set_todo_due_arm);
  (void)registry.add("set_reminder", set_reminder_arm);
  (void)registry.add("toggle_todo_complete", toggle_todo_complete_arm);
}

}  // namespace quelby::notes
