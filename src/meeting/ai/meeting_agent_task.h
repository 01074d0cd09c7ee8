#pragma once
// One meeting-agent turn as the command runs it: the request checked, the
// meeting's context, draft and history gathered, the agent run (renewed once
// after an expired cloud session), and the chat history and draft stored in
// the meeting record. Each tool step is announced as "meeting-agent-step".
#include <optional>
#include <string>
#include <string_view>

#include "commands/events.h"
#include "core/result.h"
#include "meeting/ai/meeting_agent.h"
#include "meeting/ai/meeting_ai_call.h"

namespace quelby::meeting {

inline constexpr std::string_view kMeetingAgentStepEvent = "meeting-agent-step";
inline constexpr std::string_view kMeetingAgentDefaultTurnId = "meeting-agent-turn";
inline constexpr std::string_view kMeetingAgentEmptyMessage = "Type a message before sending.";

// {"turn_id", "status" ("error" for a summary starting with U+26A0, else
// "done"), "tool", "label", "summary"}.
void emit_meeting_agent_step(const commands::EventEmit& emit, std::string_view turn_id,
                             const MeetingAgentTraceEntry& step);

// The turn with `api_key` in place of the connection's key.
core::Result<MeetingAgentReply> meeting_agent_call(MeetingAgentTurnInput input, const std::string& api_key);

// The draft the turn works on: a fresh one of a non-blank hint, else the
// current draft, else the last stored, else an empty protocol.
MeetingDraft meeting_agent_target_draft(const Meeting& meeting, const std::optional<std::string>& kind_hint);

struct MeetingAgentRequest {
  std::string meeting_id;
  std::string message;
  std::optional<std::string> kind_hint;
  std::optional<std::string> turn_id;
};

// The turn's reply, or the error text (redacted).
core::Result<MeetingAgentReply> meeting_agent_turn_task(const MeetingAgentRequest& request,
                                                        const MeetingAiRuntime& runtime);

}  // namespace quelby::meeting
