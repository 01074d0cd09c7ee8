#include "notes_agent/text_turn.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "llm/chat.h"
#include "llm/text_tools.h"
#include "notes/search/live_queries.h"
#include "notes_agent/final_answer.h"
#include "notes_agent/intents.h"
#include "notes_agent/tool_exec.h"

namespace quelby::notes_agent {
namespace {

constexpr std::string_view kTurnLog = "quelby_lib::notes_agent";
constexpr std::string_view kLimitReply =
    "I gathered note context but could not finish before the tool-call limit. Try narrowing the question or switching "
    "the scope to the current note.";

std::string scope_text(AgentScope scope) {
  switch (scope) {
    case AgentScope::ThisNote:
      return "the currently open note ONLY";
    case AgentScope::ThisNotebook:
      return "notes in the current note's notebook";
    case AgentScope::AllNotebooks:
      break;
  }
  return "all the user's notes across every notebook";
}

void replace_all(std::string& text, std::string_view marker, std::string_view value) {
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
    text.replace(at, marker.size(), value);
}

bool is_edit_tool(std::string_view name) {
  return name == "create_note" || name == "update_current_note" || name == "append_to_current_note" ||
         name == "undo_last_change";
}

// The open note as the store holds it now: every tool call sees the changes
// the turn saved before it.
std::optional<notes::Note> fresh_note(const notes::NotesFile& file, const std::optional<notes::Note>& open) {
  if (!open) return std::nullopt;
  return notes::notes_get_live_note(file, open->id);
}

struct ToolRun {
  bool ok = false;
  std::string result;
};

ToolRun run_tool(const TurnContext& ctx, TurnLedger& ledger, const ToolCall& call, AgentScope scope,
                 const std::optional<notes::Note>& open) {
  auto outcome = notes_agent_execute_tool(ctx.apply.state, ctx.file, call, scope, fresh_note(ctx.file, open));
  if (outcome) return {true, notes_agent_action_summary(ctx, ledger, call, std::move(*outcome))};
  const std::string& m = outcome.error().message;
  notes_agent_record_step(ctx, ledger, {call.name, warning_summary(call.name + ": " + m), std::nullopt, std::nullopt});
  return {false, nlohmann::json({{"error", m}}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

// The model call of the loop (or, with the final flag, of the final step).
core::Result<std::string> call_model(const llm::LlmClient& client, const AgentModel& model, const std::string& system,
                                     const Conversation& conversation, bool final_step, std::stop_token cancel) {
  llm::ChatCall call;
  call.provider = model.provider;
  call.system_prompt = system;
  call.model = model.model;
  call.base_url = model.base_url;
  call.max_tokens = final_step ? 1200 : 1500;
  call.temperature = final_step ? 0.2f : 0.3f;
  call.timeout_secs = 60;
  call.feature = "notes_ai";
  call.cancel = std::move(cancel);
  core::Result<std::string> reply = core::fail(core::ErrorKind::Internal, "no model call");
  const KeyedCall keyed = [&](const std::string& key) -> core::Status {
    call.api_key = key;
    reply = llm::llm_chat_messages(client, call, conversation);
    if (!reply) return core::fail(reply.error());
    return core::ok();
  };
  (void)run_keyed(model.run_with_key, model.api_key, keyed);
  if (!reply)
    return core::fail(core::wrap_error(std::move(reply.error()), final_step ? "Notes agent: final answer call failed"
                                                                             : "Notes agent: provider call failed"));
  return reply;
}

std::string related_query(const TextTurnRequest& request, const std::optional<notes::Note>& open) {
  if (!open) return request.user_message;
  const std::string title(core::text::trim(open->title));
  const std::string snippet = notes_agent_snippet(open->content, kRelatedQuerySnippetBytes);
  if (!title.empty() && !snippet.empty()) return title + "\n\n" + snippet;
  if (!title.empty()) return title;
  if (!snippet.empty()) return snippet;
  return request.user_message;
}

std::string joined_messages(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (!out.empty()) out += ' ';
    out += m;
  }
  return out;
}

}  // namespace

std::string notes_agent_text_system_prompt(AgentScope scope, const std::optional<notes::Note>& open_note) {
  std::string context;
  if (open_note) {
    context = "\n\n" + std::string(notes_agent_note_context_template());
    // The id first: a title holding "{ID}" must stay as it is.
    replace_all(context, "{ID}", open_note->id);
    replace_all(context, "{TITLE}", open_note->title);
  }
  std::string prompt(notes_agent_text_prompt_template());
  const std::size_t scope_at = prompt.find("{SCOPE}");
  prompt.replace(scope_at, 7, scope_text(scope));
  replace_all(prompt, "{LIMIT}", std::to_string(kTextTurnMaxCalls));
  const std::size_t context_at = prompt.rfind("{NOTE_CONTEXT}");
  prompt.replace(context_at, 14, context);
  return prompt;
}

std::string notes_agent_tool_result_message(std::string_view tool_name, std::string_view result) {
  std::string out = "TOOL_RESULT[";
  out += tool_name;
  out += "]: ";
  out += result;
  out += "\n\n";
  out += is_edit_tool(tool_name) ? notes_agent_edit_guidance() : notes_agent_continue_guidance();
  return out;
}

void notes_agent_prefetch_tool(const TurnContext& ctx, TurnLedger& ledger, Conversation& conversation,
                               const ToolCall& call, AgentScope scope, const std::optional<notes::Note>& open_note) {
  ToolRun run = run_tool(ctx, ledger, call, scope, open_note);
  if (run.ok) conversation.emplace_back("assistant", "TOOL: " + llm::tool_call_json(call));
  conversation.emplace_back("user", notes_agent_tool_result_message(call.name, run.result));
}

core::Result<NotesAgentReply> notes_agent_run_turn(const llm::LlmClient& client, NotesAgentState& state,
                                                   const notes::NotesFile& file, const TextTurnRequest& request,
                                                   const NotesAgentEmitter& emitter, const AgentModel& model) {
  std::optional<notes::Note> open;
  if (request.current_note_id) open = notes::notes_get_live_note(file, *request.current_note_id);
  const std::string system = notes_agent_text_system_prompt(request.scope, open);
  const std::string lowered = notes_agent_lower(request.user_message);
  const bool edit_request = notes_agent_is_edit_request(lowered);
  const bool board_request = notes_agent_is_board_request(lowered);
  const bool allow_shrink = notes_agent_shrink_allowed(lowered);
  core::log::debug(kTurnLog, "notes agent: run_turn provider={} model={} scope={} is_edit_request={} allow_major_shrink={}",
                   model.provider, model.model, agent_scope_display_name(request.scope), edit_request, allow_shrink);

  // The prompt names the open note without its content: only read_note shows it.
  NoteViews views;
  const TurnContext ctx{file, ApplyContext{request.current_note_id, state}, emitter, views, allow_shrink};
  TurnLedger ledger;
  Conversation conversation;
  for (const auto& [role, content] : request.history)
    if (role == "user" || role == "assistant") conversation.emplace_back(role, content);
  conversation.emplace_back("user", request.user_message);

  if (open && (edit_request || board_request || notes_agent_is_about_open_note(lowered))) {
    ToolCall read{"read_note", core::Json::object()};
    read.args["id"] = open->id;
    notes_agent_prefetch_tool(ctx, ledger, conversation, read, request.scope, open);
  }
  if (request.scope != AgentScope::ThisNote && notes_agent_is_related_request(lowered) && !edit_request) {
    ToolCall related{"find_related", core::Json::object()};
    related.args["query"] = related_query(request, fresh_note(file, open));
    notes_agent_prefetch_tool(ctx, ledger, conversation, related, request.scope, open);
  }

  bool nudged = false;
  for (int calls = 0; calls < kTextTurnMaxCalls; ++calls) {
    auto reply = call_model(client, model, system, conversation, false, request.cancel);
    if (!reply) return core::fail(std::move(reply.error()));
    if (core::text::is_blank(*reply))
      return core::fail(core::ErrorKind::Parse,
                        "The " + model.provider + " model returned an empty response. Check that your API key is valid "
                        "and the model id (" + model.model + ") is correct.");
    if (auto call = llm::notes_agent_parse_tool_line(*reply)) {
      core::log::debug(kTurnLog, "notes agent: tool call tool={} model={}", call->name, model.model);
      conversation.emplace_back("assistant", *reply);
      ToolRun run = run_tool(ctx, ledger, *call, request.scope, open);
      conversation.emplace_back("user", notes_agent_tool_result_message(call->name, run.result));
      continue;
    }
    const std::string said = notes_agent_lower(core::text::trim(*reply));
    const bool finish = nudged || !ledger.applied_messages.empty() || said.empty() || said.size() > kDeferralMaxBytes ||
                        !notes_agent_is_deferral(said);
    if (finish) {
      if (llm::notes_agent_strip_tool_call(*reply) != *reply)
        core::log::warn(kTurnLog, "notes agent: response carried an unparseable TOOL: token; treated as final answer "
                        "model={}", model.model);
      return notes_agent_final_answer(ctx, std::move(ledger), *reply, fresh_note(file, open));
    }
    core::log::warn(kTurnLog, "notes agent: model deferred instead of acting; nudging it to act model={} is_edit_request={}",
                    model.model, edit_request);
    conversation.emplace_back("assistant", *reply);
    conversation.emplace_back("user", edit_request ? notes_agent_act_now_text() : notes_agent_final_step_text());
    nudged = true;
  }

  conversation.emplace_back("user", notes_agent_final_step_text());
  auto last = call_model(client, model, system, conversation, true, request.cancel);
  if (!last) return core::fail(std::move(last.error()));
  if (llm::notes_agent_parse_tool_line(*last)) {
    NotesAgentReply out;
    out.reply = ledger.applied_messages.empty() ? std::string(kLimitReply) : joined_messages(ledger.applied_messages);
    out.tool_trace = std::move(ledger.tool_trace);
    return out;
  }
  return notes_agent_final_answer(ctx, std::move(ledger), *last, fresh_note(file, open));
}

}  // namespace quelby::notes_agent
