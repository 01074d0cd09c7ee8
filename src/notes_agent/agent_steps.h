#pragma once
// The progress of one turn as the front end sees it: a "notes-agent-step"
// event for every step recorded in the tool trace.
#include <optional>
#include <string>
#include <string_view>

#include "host/shell.h"
#include "notes_agent/agent_records.h"

namespace quelby::notes_agent {

inline constexpr std::string_view kDefaultTurnId = "notes-agent-turn";

// The turn's event context. Without an application nothing is emitted.
struct NotesAgentEmitter {
  std::optional<host::AppHandle> app;
  std::string turn_id = std::string(kDefaultTurnId);
};

// "Reading note", "Searching notes", ..., "Working" for any other name.
std::string_view notes_agent_step_label(std::string_view tool);
// {turn_id, status ("error" for a summary with the warning sign, else
// "done"), tool, label, summary}, keys in that order.
std::string notes_agent_step_payload(const NotesAgentEmitter& emitter, const ToolTraceEntry& step);
// Emits "notes-agent-step"; a failure is only logged.
void notes_agent_emit_step(const NotesAgentEmitter& emitter, const ToolTraceEntry& step);
// {turn_id, delta}; emits "notes-agent-token", an empty delta too. A failure
// is dropped.
std::string notes_agent_token_payload(const NotesAgentEmitter& emitter, std::string_view delta);
void notes_agent_emit_token(const NotesAgentEmitter& emitter, std::string_view delta);

}  // namespace quelby::notes_agent
