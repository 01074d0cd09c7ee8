#pragma once
// The meeting agent: one turn of a multi-turn assistant for one meeting that
// keeps a working draft and edits it in place through a plain-text tool
// protocol ("TOOL: {...}"), within six model calls, refusing a replacement
// that would delete most of the draft unless the user asked for a shorter
// text.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "llm/llm_client.h"
#include "llm/stream.h"
#include "meeting/record/meeting_record.h"

namespace quelby::meeting {

inline constexpr std::size_t kMeetingAgentMaxDraftChars = 24000;
inline constexpr std::size_t kMeetingAgentSearchLimit = 40;

struct MeetingAgentTraceEntry {
  std::string name;
  std::string summary;
};
using MeetingAgentStepSink = std::function<void(const MeetingAgentTraceEntry&)>;

struct MeetingAgentTurnInput {
  std::string message;  // trimmed, not empty
  std::vector<MeetingChatTurn> history;
  std::string title;
  std::string date;
  std::string context;  // the MEETING CONTEXT text
  MeetingDraft draft;
  std::optional<std::string> kind_hint;  // only a non-blank hint
  std::string language;
  MeetingAgentStepSink step_sink;  // unset: no step events
  llm::LlmConnection connection;
  const llm::LlmClient* client = nullptr;
};

struct MeetingAgentToolOutcome {
  std::string result;   // JSON text handed back to the model
  std::string summary;  // one line for the trace and the step event
  bool applied = false;
};

struct MeetingAgentReply {
  std::string message;
  MeetingDraft draft;
  std::vector<MeetingChatTurn> history;
  std::vector<MeetingAgentTraceEntry> tool_trace;
};

// Exactly "summary", "protocol", "follow-up" or "action-items".
bool is_meeting_draft_kind(std::string_view kind);

// {"applied": false, "error": message}, summary "⚠ {name}: {message}".
MeetingAgentToolOutcome meeting_agent_tool_error(std::string_view name, std::string_view message);

// The context's lines (a "\r" before the line break removed) whose
// lower-cased text contains `query_lower`, unchanged, at most `limit`.
std::vector<std::string> meeting_context_matching_lines(std::string_view context, std::string_view query_lower,
                                                        std::size_t limit);

// The turn's one system prompt (the draft as it was when the turn began).
std::string meeting_agent_system_prompt(const MeetingAgentTurnInput& input);

// One turn: the reply, or "Meeting agent: provider call failed" / "Meeting
// agent: final answer call failed" with the provider's error as cause, or
// the empty-response error.
core::Result<MeetingAgentReply> run_meeting_turn(const MeetingAgentTurnInput& input);

// {"message", "draft": {"content", "kind"}, "history": [...], "tool_trace": [...]}.
std::string meeting_agent_reply_json(const MeetingAgentReply& reply);

// A blank draft is dropped; else it replaces the first draft of its kind,
// or is appended.
void meeting_upsert_draft(std::vector<MeetingDraft>& drafts, MeetingDraft draft);

}  // namespace quelby::meeting
