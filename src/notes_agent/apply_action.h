#pragma once
// Carrying out a proposal the user confirmed (or the turn applies): the
// notes and boards operations it names, the search index refresh of every
// note it changed and the boards sync wake after a board change.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "notes/store/notes_records.h"
#include "notes/store/notes_store.h"
#include "notes_agent/agent_records.h"
#include "notes_agent/notes_agent_state.h"

namespace quelby::notes_agent {

struct AgentActionResult {
  std::string message;
  std::optional<notes::Note> updated_note;
  std::optional<notes::Note> created_note;
  std::optional<std::string> board_id;
};

// {message, updated_note, created_note, board_id}; absent ones left out.
std::string agent_action_result_json(const AgentActionResult& result);

// The note to act on: the proposal's target, the focused note, or the one
// both name (compared byte for byte).
core::Result<std::string> notes_agent_resolve_target_note(const AgentActionProposal& proposal,
                                                          std::optional<std::string_view> focused_note_id);

// is_todo, todo_due and reminder_at of the proposal, those present, in that
// order; the note after the last step.
core::Result<notes::Note> notes_agent_apply_task_details(const notes::NotesFile& file, const notes::Note& note,
                                                         const AgentActionProposal& proposal);

// Every check of a kind runs before its first store operation; a failing
// store operation returns its text and leaves the steps before it done.
core::Result<AgentActionResult> notes_agent_apply_action(NotesAgentState& state, const notes::NotesFile& file,
                                                         const AgentActionProposal& proposal,
                                                         std::optional<std::string_view> focused_note_id);

// Appends "[[target title]]" to the source note unless it already links
// there; the source note. Neither indexes nor wakes anything.
core::Result<notes::Note> notes_agent_apply_backlink(const notes::NotesFile& file, std::string_view source_id,
                                                     std::string_view target_id);

// The two follow-ups of a change.
void notes_agent_index_changed(NotesAgentState& state, const notes::Note& note);
void notes_agent_wake_boards_sync(NotesAgentState& state);

}  // namespace quelby::notes_agent
