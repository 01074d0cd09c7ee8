#pragma once
// After a tool ran: the data-loss guard over a prepared change, saving it,
// the one-line summary the user sees, the trace entry, the progress step
// and the result text that goes back to the model.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "core/result.h"
#include "notes/store/notes_store.h"
#include "notes_agent/agent_records.h"
#include "notes_agent/agent_steps.h"
#include "notes_agent/notes_agent_state.h"
#include "notes_agent/tool_exec.h"

namespace quelby::notes_agent {

// How much of each note the model has been shown in one turn, counted in
// bytes of the note's stored content from its start: the open note in the
// prompt, read_note's view, and what the model itself wrote since.
class NoteViews {
public:
  void saw(std::string_view note_id, std::size_t bytes);
  // The model wrote the note's whole content.
  void wrote_all(std::string_view note_id, std::size_t bytes);
  // The model appended `bytes` it wrote: what it had not seen stays unseen.
  void appended(std::string_view note_id, std::size_t bytes);
  // The content changed in a way the model did not see (an undo).
  void forget(std::string_view note_id);
  std::size_t seen(std::string_view note_id) const;

private:
  std::map<std::string, std::size_t, std::less<>> seen_;
};

// What every step of one turn reaches.
struct TurnContext {
  const notes::NotesFile& file;
  ApplyContext apply;
  const NotesAgentEmitter& emitter;
  NoteViews& views;
  // The user's message allows removing most of the note.
  bool allow_major_shrink = false;
};

// A note edit of the turn that was not saved: the data-loss guard refused
// it, or its save failed. A refusal outweighs a failure.
enum class EditSetback : std::uint8_t { None, Failed, Refused };

// What the turn's steps add to, in order.
struct TurnLedger {
  std::vector<ToolTraceEntry> tool_trace;
  std::vector<std::string> applied_messages;
  EditSetback setback = EditSetback::None;

  void note_setback(EditSetback s) {
    if (s > setback) setback = s;
  }
};

// Notes of fewer characters than this may be replaced by anything.
inline constexpr std::size_t kGuardMinChars = 280;
inline constexpr double kGuardMaxLoss = 0.55;

// The refusal text, or nothing when the change may be saved. Only rewrites
// of a live target are looked at. A rewrite that would remove more than 55 %
// of a note of 280 or more characters is refused unless the message allows
// a major shrink; a rewrite of a note longer than any tool shows the model
// (kReadNoteMaxBytes), longer than the model was shown of it in this turn
// (`views`), or one that carries the "[truncated]" marker of such a view, is
// refused always: it would drop what the model never saw.
std::optional<std::string> notes_agent_guard_data_loss(const notes::NotesFile& file,
                                                       const AgentActionProposal& proposal,
                                                       bool allow_major_shrink, const NoteViews& views);

// "Rewrote the note", "Created \"title\"", ...
std::string notes_agent_action_log_line(const AgentActionProposal& proposal);

struct AppliedChange {
  std::string message;
  std::optional<std::string> note_id;
  std::optional<std::string> note_title;
};

// Applies the proposal; the confirmation with the note created, or else
// the note updated. What the model then knows of the note goes into the
// turn's views.
core::Result<AppliedChange> notes_agent_apply_and_report(const TurnContext& ctx, const AgentActionProposal& proposal);

// Appends the entry to the trace and emits it as a step.
void notes_agent_record_step(const TurnContext& ctx, TurnLedger& ledger, ToolTraceEntry entry);

// The result text for the model; records exactly one trace entry and step,
// and the applied message of a saved change.
std::string notes_agent_action_summary(const TurnContext& ctx, TurnLedger& ledger, const ToolCall& call,
                                       ToolOutcome outcome);

}  // namespace quelby::notes_agent
