#pragma once
// One assistant turn with native tool calling through the cloud proxy: the
// request carries the tool definitions, the model answers with text or tool
// calls, which run and go back as tool messages, for up to six cycles; then
// a forced answer without tools. Without native tools the same request goes
// to the text tool protocol turn (text_turn.h).
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "llm/llm_client.h"
#include "notes/store/notes_records.h"
#include "notes/store/notes_store.h"
#include "notes_agent/agent_records.h"
#include "notes_agent/agent_steps.h"
#include "notes_agent/notes_agent_state.h"
#include "notes_agent/text_turn.h"

namespace quelby::notes_agent {

inline constexpr int kNativeToolCycles = 6;
inline constexpr std::size_t kNativeContextMaxBytes = 4000;
inline constexpr std::string_view kNativeFeature = "notes_agent";

using TokenSink = std::function<void(std::string_view delta)>;

struct TurnRequest {
  bool native_tools = false;
  std::string user_message;  // trimmed, not empty
  std::vector<ChatTurn> history;
  AgentScope scope = AgentScope::ThisNote;
  std::optional<std::string> current_note_id;
  // Every streamed text fragment of the native turn's model calls.
  TokenSink on_token;
  std::stop_token cancel;
};

std::string_view notes_agent_native_prompt_template();
std::string_view notes_agent_native_context_template();
std::string_view notes_agent_forced_answer_text();

// The template with each "{}" replaced by the next value, left to right; a
// value's own braces stay as they are.
std::string notes_agent_fill_slots(std::string_view text, const std::vector<std::string_view>& values);

// Empty without an open note; else the block with its title, id and content
// (past 4000 bytes cut at a character boundary, "…\n[truncated]" appended).
std::string notes_agent_native_context(const std::optional<notes::Note>& open_note);
std::string notes_agent_native_system_prompt(AgentScope scope, const std::optional<notes::Note>& open_note);

// The tools that only read (their results may be reused within a turn).
bool notes_agent_is_read_tool(std::string_view name);

// Errors: "Notes agent: native tool-calling provider call failed" and
// "Notes agent: native final-answer call failed", the call's error as cause.
// Changes saved before an error stay saved.
core::Result<NotesAgentReply> notes_agent_run_turn_graph(const llm::LlmClient& client, NotesAgentState& state,
                                                         const notes::NotesFile& file, const TurnRequest& request,
                                                         const NotesAgentEmitter& emitter, const AgentModel& model);

}  // namespace quelby::notes_agent
