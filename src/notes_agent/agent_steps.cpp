/*
 * Builds the JSON payloads for a turn's progress and sends them as events through the emitter's
 * application handle. Steps and tokens both carry the turn id, so a receiver can match them to
 * their turn. Sending is best effort: both emitters return nothing, and a failure does not stop
 * the turn.
 */
#include "notes_agent/agent_steps.h"

#include <array>
#include <utility>

#include "core/log.h"

namespace quelby::notes_agent {
namespace {

constexpr std::string_view kStepsLog = "quelby_lib::notes_agent";

}  // namespace

std::string_view notes_agent_step_label(std::string_view tool) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kLabels = {{
      {"read_note", "Reading note"},
      {"list_notes", "Searching notes"},
      {"create_note", "Creating a new note"},
      {"find_related", "Finding related notes"},
      {"list_notebooks", "Checking notebooks"},
      {"update_current_note", "Updating the note"},
      {"append_to_current_note", "Adding to the note"},
  }};
  // Exact match against the table; a tool without an entry still gets a usable label.
  for (const auto& [name, label] : kLabels)
    if (name == tool) return label;
  return "Working";
}

std::string notes_agent_step_payload(const NotesAgentEmitter& emitter, const ToolTraceEntry& step) {
  core::Json payload = core::Json::object();
  payload["turn_id"] = emitter.turn_id;
  // The status is derived from the summary alone: "⚠ Note not found" gives "error", "Note not
  // found" gives "done".
  payload["status"] = summary_marks_failure(step.summary) ? "error" : "done";
  payload["tool"] = step.name;
  payload["label"] = notes_agent_step_label(step.name);
  payload["summary"] = step.summary;
  return compact_json(payload);
}

void notes_agent_emit_step(const NotesAgentEmitter& emitter, const ToolTraceEntry& step) {
  // Checked first, so no payload is built when there is nobody to receive it.
  if (!emitter.app) return;
  if (auto sent = emitter.app->emit("notes-agent-step", notes_agent_step_payload(emitter, step)); !sent)
    core::log::warn(kStepsLog, "failed to emit notes-agent-step: {}", sent.error().message);
}

std::string notes_agent_token_payload(const NotesAgentEmitter& emitter, std::string_view delta) {
  core::Json payload = core::Json::object();
  payload["turn_id"] = emitter.turn_id;
  // Copies the view into the payload, so delta need only live for this call.
  payload["delta"] = std::string(delta);
  return compact_json(payload);
}

void notes_agent_emit_token(const NotesAgentEmitter& emitter, std::string_view delta) {
  if (emitter.app) (void)emitter.app->emit("notes-agent-token", notes_agent_token_payload(emitter, delta));
}

}  // namespace quelby::notes_agent
