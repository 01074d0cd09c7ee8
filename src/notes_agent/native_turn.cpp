/*
 * Runs one assistant turn as a loop of model requests and tool runs, or hands it to the text
 * protocol when native tools are off. The system prompt is built once, from the scope and the open
 * note, while the message list grows with each round's tool calls and results and is copied into
 * the request before every model call. The ledger and the note views are passed along through one
 * context, so the closing step that builds the reply sees what the tools did. Model calls go
 * through the key runner, which may repeat a call without repeating the tools run before it.
 */
#include "notes_agent/native_turn.h"

#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_io.h"
#include "core/log.h"
#include "core/text.h"
#include "llm/tool_chat.h"
#include "notes/search/live_queries.h"
#include "notes_agent/action_summary.h"
#include "notes_agent/cloud_answer.h"
#include "notes_agent/final_answer.h"
#include "notes_agent/intents.h"
#include "notes_agent/tool_exec.h"

namespace quelby::notes_agent {
namespace {

constexpr std::string_view kNativeTurnLog = "quelby_lib::notes_agent";

std::string_view native_scope_text(AgentScope scope) {
  if (scope == AgentScope::ThisNote) return "the currently open note ONLY";
  return scope == AgentScope::ThisNotebook ? "notes in the current note's notebook"
                                           : "all the user's notes across every notebook";
}

// Looks the note up afresh on each call, so callers get its present state; empty when no note is
// open or the lookup finds none.
std::optional<notes::Note> live_open_note(const notes::NotesFile& file, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  return notes::notes_get_live_note(file, *id);
}

// One model request of the loop, through the turn's key runner.
core::Result<llm::ToolChatResult> call_with_tools(const llm::LlmClient& client, const AgentModel& model,
                                                  llm::ToolTurn& turn, const TokenSink& on_token) {
  // Only text events reach the caller's token sink; other stream events are dropped here, and an
  // unset sink is allowed.
  const llm::ToolEventSink sink = [&on_token](const llm::ToolStreamEvent& ev) {
    if (const auto* text = std::get_if<llm::ToolContentEvent>(&ev); text && on_token) on_token(text->text);
  };
  // This placeholder error is what the caller gets if the runner returns without ever making the
  // call.
  core::Result<llm::ToolChatResult> reply = core::fail(core::ErrorKind::Internal, "no model call");
  // May run more than once: each run puts the given key into the turn and overwrites the reply, so
  // the last attempt counts. The returned status only lets the runner judge the failure; the
  // caller reads the reply, which carries the same error.
  const KeyedCall keyed = [&](const std::string& key) -> core::Status {
    turn.session_token = key;
    reply = llm::llm_chat_with_tools(client, turn, sink);
    if (!reply) return core::fail(reply.error());
    return core::ok();
  };
  (void)run_keyed(model.run_with_key, model.api_key, keyed);
  return reply;
}

std::string error_result(std::string_view message) {
  // Invalid UTF-8 in the message is replaced, since a strict dump would throw on it.
  return nlohmann::json({{"error", message}}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string notes_agent_fill_slots(std::string_view text, const std::vector<std::string_view>& values) {
  std::string out;
  out.reserve(text.size());
  std::size_t next = 0;
  while (true) {
    // Searches only the template text still ahead, never an inserted value: "a {} b {}" with the
    // values "{}" and "x" gives "a {} b x".
    const std::size_t at = text.find("{}");
    if (at == std::string_view::npos || next == values.size()) break;
    out.append(text.substr(0, at)).append(values[next++]);
    text.remove_prefix(at + 2);
  }
  // The rest of the template, including slots for which no value was left.
  out.append(text);
  return out;
}

std::string notes_agent_native_context(const std::optional<notes::Note>& open_note) {
  if (!open_note) return {};
  std::string content = open_note->content;
  // Exactly 4000 bytes pass uncut. The marker comes on top of the limit, so a cut note can take up
  // to 4015 bytes.
  if (content.size() > kNativeContextMaxBytes) {
    content = std::string(core::text::truncate_bytes(content, kNativeContextMaxBytes));
    content += "\xE2\x80\xA6\n[truncated]";
  }
  return notes_agent_fill_slots(notes_agent_native_context_template(), {open_note->title, open_note->id, content});
}

std::string notes_agent_native_system_prompt(AgentScope scope, const std::optional<notes::Note>& open_note) {
  const std::string context = notes_agent_native_context(open_note);
  return notes_agent_fill_slots(notes_agent_native_prompt_template(), {native_scope_text(scope), context});
}

// Matches exact names; a tool missing here is run again on every call, so one that changes notes
// must stay out.
bool notes_agent_is_read_tool(std::string_view name) {
  return name == "read_note" || name == "list_notes" || name == "find_related" || name == "list_notebooks";
}

core::Result<NotesAgentReply> notes_agent_run_turn_graph(const llm::LlmClient& client, NotesAgentState& state,
                                                         const notes::NotesFile& file, const TurnRequest& request,
                                                         const NotesAgentEmitter& emitter, const AgentModel& model) {
  if (!request.native_tools) {
    TextTurnRequest text;
    text.user_message = request.user_message;
    for (const auto& t : request.history) text.history.emplace_back(t.role, t.content);
    text.scope = request.scope;
    text.current_note_id = request.current_note_id;
    text.cancel = request.cancel;
    return notes_agent_run_turn(client, state, file, text, emitter, model);
  }

  // Snapshot for the prompt and the views only; tool runs and the final answer look the note up
  // again.
  const std::optional<notes::Note> open = live_open_note(file, request.current_note_id);
  const std::string system = notes_agent_native_system_prompt(request.scope, open);
  const std::string lowered = notes_agent_lower(request.user_message);
  const bool allow_shrink = notes_agent_shrink_allowed(lowered);
  const auto tools = notes_agent_tool_schemas(request.scope);
  core::log::debug(kNativeTurnLog, "notes agent: run_turn_graph (native tools) model={} feature={} scope={}",
                   model.model, kNativeFeature, agent_scope_display_name(request.scope));

  NoteViews views;
  // The prompt shows the open note, cut when long: a rewrite may cover only that.
  if (open)
    views.saw(open->id, open->content.size() > kNativeContextMaxBytes
                            ? core::text::truncate_bytes(open->content, kNativeContextMaxBytes).size()
                            : open->content.size());
  const TurnContext ctx{file, ApplyContext{request.current_note_id, state}, emitter, views, allow_shrink};
  TurnLedger ledger;
  std::vector<ChatMessage> messages;
  // Other roles in the history are left out, and the new user message must follow as the last
  // entry.
  for (const auto& t : request.history)
    if (t.role == "user" || t.role == "assistant") messages.push_back({t.role, t.content, {}, {}, {}});
  messages.push_back({"user", request.user_message, {}, {}, {}});

  // Only read results are reused, and only until the turn changes a note:
  // an edit must run each time it is asked for, and a read after an edit
  // must see the edit.
  std::map<std::pair<std::string, std::string>, std::string> read_cache;
  llm::ToolTurn turn;
  turn.system_prompt = system;
  turn.tools = tools;
  turn.model = model.model;
  turn.max_tokens = 4096;
  turn.temperature = 0.3f;
  turn.feature = std::string(kNativeFeature);
  turn.cancel = request.cancel;

  std::string final_text;
  bool forced = false;
  for (int cycles = 0;;) {
    turn.messages = messages;
    auto reply = call_with_tools(client, model, turn, request.on_token);
    if (!reply)
      return core::fail(core::wrap_error(std::move(reply.error()), "Notes agent: native tool-calling provider call failed"));
    if (reply->tool_calls.empty()) {
      final_text = std::move(reply->content);
      break;
    }
    ++cycles;
    // The raw calls go back into the conversation so that the tool messages below can refer to
    // their ids; content stays unset when the model sent no text.
    ChatMessage assistant{"assistant", std::nullopt, reply->raw_tool_calls, std::nullopt, std::nullopt};
    if (!reply->content.empty()) assistant.content = reply->content;
    messages.push_back(std::move(assistant));
    for (const auto& native : reply->tool_calls) {
      // The arguments are compared as raw text, so the same call with different spacing counts as
      // a new one.
      const auto key = std::make_pair(native.name, native.arguments);
      std::string result;
      if (auto hit = read_cache.find(key); hit != read_cache.end()) {
        result = hit->second;
      } else {
        ToolCall call{native.name, core::parse_or_discarded(native.arguments)};
        // Unparsable arguments become an empty object, so the tool still runs and the model gets a
        // result to react to.
        if (call.args.is_discarded()) call.args = core::Json::object();
        // The open note as it stands now: an edit earlier in the turn counts.
        auto outcome = notes_agent_execute_tool(state, file, call, request.scope,
                                                live_open_note(file, request.current_note_id));
        // A higher count after the call is the sign that it changed a note.
        const std::size_t applied_before = ledger.applied_messages.size();
        if (!outcome) {
          const std::string& m = outcome.error().message;
          // A failed tool does not end the turn: the step is recorded as a warning and the model
          // receives the error as its result.
          notes_agent_record_step(ctx, ledger, {call.name, warning_summary(call.name + ": " + m), std::nullopt,
                                                std::nullopt});
          result = error_result(m);
        } else {
          result = notes_agent_action_summary(ctx, ledger, call, std::move(*outcome));
        }
        // Clearing comes before storing, so a result stored just below survives. Example:
        // read_note, append, then the same read_note runs the tool twice.
        if (ledger.applied_messages.size() != applied_before) read_cache.clear();
        if (notes_agent_is_read_tool(call.name)) read_cache.emplace(key, result);
      }
      // Every call gets its answer under its own id, cached or not.
      messages.push_back({"tool", result, std::nullopt, native.id, native.name});
    }
    // Counts rounds, not calls: three calls in one reply use up one of the six.
    if (cycles >= kNativeToolCycles) {
      forced = true;
      break;
    }
  }

  if (forced) {
    messages.push_back({"user", std::string(notes_agent_forced_answer_text()), {}, {}, {}});
    turn.messages = messages;
    // Without definitions the model has to answer in text; any tool calls in this reply are
    // ignored.
    turn.tools.clear();
    turn.max_tokens = 1200;
    turn.temperature = 0.2f;
    auto reply = call_with_tools(client, model, turn, request.on_token);
    if (!reply) return core::fail(core::wrap_error(std::move(reply.error()), "Notes agent: native final-answer call failed"));
    final_text = std::move(reply->content);
  } else if (core::text::is_blank(final_text) && ledger.tool_trace.empty() && ledger.applied_messages.empty()) {
    // A blank first reply with no tool work gets one plain chat request. If that fails too, its
    // error is dropped and the blank text goes on to the final step.
    core::Result<llm::CloudChatAnswer> recovered = core::fail(core::ErrorKind::Internal, "no model call");
    const KeyedCall keyed = [&](const std::string& key) -> core::Status {
      recovered = notes_agent_cloud_chat(client, system, messages, model.model, key);
      if (!recovered) return core::fail(recovered.error());
      return core::ok();
    };
    (void)run_keyed(model.run_with_key, model.api_key, keyed);
    if (recovered) final_text = std::move(recovered->text);
  }
  return notes_agent_final_answer(ctx, std::move(ledger), final_text, live_open_note(file, request.current_note_id));
}

}  // namespace quelby::notes_agent
