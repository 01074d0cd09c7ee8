#pragma once
// One assistant turn in which the model calls tools by writing
// "TOOL: {...}": the open note and related notes fetched first, up to six
// model calls with each tool's result fed back as a "TOOL_RESULT[...]"
// message, one nudge when the model only announces what it will do, and a
// final-answer step when the calls run out.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "llm/llm_client.h"
#include "notes/store/notes_records.h"
#include "notes/store/notes_store.h"
#include "notes_agent/action_summary.h"
#include "notes_agent/agent_records.h"
#include "notes_agent/agent_steps.h"
#include "notes_agent/model_key.h"
#include "notes_agent/notes_agent_state.h"

namespace quelby::notes_agent {

// The caller's model settings, passed to every model call.
struct AgentModel {
  std::string provider;
  std::string model;
  std::string api_key;
  std::string base_url;
  // How each model call gets its key (see model_key.h).
  KeyRunner run_with_key = {};
};

struct TextTurnRequest {
  std::string user_message;
  // Earlier turns, oldest first; only "user" and "assistant" ones reach the
  // model.
  std::vector<std::pair<std::string, std::string>> history;
  AgentScope scope = AgentScope::ThisNote;
  std::optional<std::string> current_note_id;
  std::stop_token cancel;
};

inline constexpr int kTextTurnMaxCalls = 6;
inline constexpr std::size_t kDeferralMaxBytes = 260;
inline constexpr std::size_t kRelatedQuerySnippetBytes = 360;

// The fixed texts.
std::string_view notes_agent_text_prompt_template();
std::string_view notes_agent_note_context_template();
std::string_view notes_agent_edit_guidance();
std::string_view notes_agent_continue_guidance();
std::string_view notes_agent_act_now_text();
std::string_view notes_agent_final_step_text();

std::string notes_agent_text_system_prompt(AgentScope scope, const std::optional<notes::Note>& open_note);
// "TOOL_RESULT[name]: result", two line feeds, then the guidance for edit
// tools or for the others.
std::string notes_agent_tool_result_message(std::string_view tool_name, std::string_view result);

using Conversation = std::vector<std::pair<std::string, std::string>>;

// Runs a call on the model's behalf and writes it into the conversation as
// if the model had made it (a failed call: only its error result).
void notes_agent_prefetch_tool(const TurnContext& ctx, TurnLedger& ledger, Conversation& conversation,
                               const ToolCall& call, AgentScope scope, const std::optional<notes::Note>& open_note);

// Errors: "Notes agent: provider call failed" and "Notes agent: final
// answer call failed" (the provider's error as cause), and the empty-reply
// text naming the provider and the model. Changes saved before an error
// stay saved.
core::Result<NotesAgentReply> notes_agent_run_turn(const llm::LlmClient& client, NotesAgentState& state,
                                                   const notes::NotesFile& file, const TextTurnRequest& request,
                                                   const NotesAgentEmitter& emitter, const AgentModel& model);

}  // namespace quelby::notes_agent
