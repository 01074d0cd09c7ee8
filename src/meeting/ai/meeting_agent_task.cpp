/*
 * Runs one agent turn against a stored meeting and writes the outcome back.
 * meeting_agent_turn_task turns the loaded meeting, its context and a checked connection into one
 * MeetingAgentTurnInput. Each attempt at the model then goes through meeting_agent_call, while
 * tool steps leave through the step sink to emit_meeting_agent_step. The record is updated only
 * after the agent has answered, so a failed turn adds no messages, draft or credit.
 */
#include "meeting/ai/meeting_agent_task.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "commands/events.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "llm/providers.h"
#include "meeting/ai/meeting_agent.h"
#include "meeting/ai/meeting_ai_jobs.h"
#include "meeting/record/meeting_history.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kMeetingAgentTaskLog = "quelby_lib::meeting::session::agent_task";

// A tool name outside these four still gets a label, so a new tool shows as "Working" until it is
// listed here.
std::string_view agent_step_label(std::string_view tool) {
  if (tool == "update_draft") return "Updating the note";
  if (tool == "append_to_draft") return "Adding a section";
  if (tool == "read_transcript") return "Reading transcript";
  if (tool == "search_transcript") return "Searching transcript";
  return "Working";
}

core::Error agent_redacted(const core::Error& e) { return core::Error(e.kind, core::redact_for_log(e.message)); }

}  // namespace

void emit_meeting_agent_step(const commands::EventEmit& emit, std::string_view turn_id,
                             const MeetingAgentTraceEntry& step) {
  nlohmann::ordered_json j;
  j["turn_id"] = std::string(turn_id);
  // The status is read from the summary text, so it depends on the prefix meeting_agent_tool_error
  // is declared to write: "⚠ update_draft: ..." gives "error", any other start gives "done".
  j["status"] = step.summary.starts_with("\xE2\x9A\xA0") ? "error" : "done";
  j["tool"] = step.name;
  j["label"] = std::string(agent_step_label(step.name));
  j["summary"] = step.summary;
  // With the replace handler, invalid UTF-8 in a summary becomes U+FFFD; the default handler would
  // throw out of the step sink. A failed emit is logged and the turn goes on.
  if (auto sent = emit(kMeetingAgentStepEvent, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      !sent)
    core::log::debug(kMeetingAgentTaskLog, "failed to emit meeting-agent-step: {}", sent.error().message);
}

core::Result<MeetingAgentReply> meeting_agent_call(MeetingAgentTurnInput input, const std::string& api_key) {
  // The input is taken by value, so the key is set on this attempt's copy and a retry starts from
  // the same draft and history.
  input.connection.api_key = api_key;
  return run_meeting_turn(input);
}

MeetingDraft meeting_agent_target_draft(const Meeting& meeting, const std::optional<std::string>& kind_hint) {
  if (kind_hint && !core::text::is_blank(*kind_hint)) return MeetingDraft{"", *kind_hint};
  if (meeting.ai_draft) return *meeting.ai_draft;
  if (!meeting.ai_drafts.empty()) return meeting.ai_drafts.back();
  return MeetingDraft{"", "protocol"};
}

core::Result<MeetingAgentReply> meeting_agent_turn_task(const MeetingAgentRequest& request,
                                                        const MeetingAiRuntime& runtime) {
  const std::string message(core::text::trim(request.message));
  if (message.empty()) return core::fail(core::ErrorKind::Invalid, std::string(kMeetingAgentEmptyMessage));
  auto first = meeting_ai_load(runtime, request.meeting_id);
  if (!first) return core::fail(std::move(first.error()));
  auto second = meeting_ai_load(runtime, request.meeting_id);
  if (!second) return core::fail(agent_redacted(second.error()));
  auto context = meeting_ai_context_for(*second, runtime);
  if (!context) return core::fail(agent_redacted(context.error()));
  // Success here also means runtime.services is set, which the client pointer below relies on.
  auto connection = meeting_ai_checked_connection(runtime);
  if (!connection) return core::fail(agent_redacted(connection.error()));

  const std::optional<std::string> hint =
      request.kind_hint && !core::text::is_blank(*request.kind_hint) ? request.kind_hint : std::nullopt;
  const std::string turn_id = request.turn_id.value_or(std::string(kMeetingAgentDefaultTurnId));
  MeetingAgentTurnInput input;
  input.message = message;
  input.history = first->ai_chat_history;
  input.title = first->title;
  input.date = meeting_ai_prompt_date(first->started_at);
  input.context = std::move(*context);
  input.draft = meeting_agent_target_draft(*first, hint);
  input.kind_hint = hint;
  input.language = meeting_ai_language_of(*first, runtime);
  // The sink holds runtime by reference but its own copy of the turn id, so runtime must stay
  // alive while the agent runs.
  input.step_sink = [&runtime, turn_id](const MeetingAgentTraceEntry& step) {
    emit_meeting_agent_step(runtime.emit, turn_id, step);
  };
  input.connection = {connection->provider, connection->api_key, connection->model, connection->base_url};
  input.client = &runtime.services->client;

  const std::function<core::Result<MeetingAgentReply>(const std::string&)> call = [&](const std::string& key) {
    return meeting_agent_call(input, key);
  };
  const auto refresh = meeting_ai_session_refresh(runtime, *connection);
  auto reply = refresh ? llm::cloud_llm_retry_after_refresh<MeetingAgentReply>(*refresh, connection->api_key, call)
                       : call(connection->api_key);
  if (!reply) return core::fail(agent_redacted(reply.error()));

  auto saved = runtime.meetings->update(request.meeting_id, [&](Meeting& m) {
    // This turn's two messages go after what the record holds now: a chat
    // cleared or added to while the model worked is kept as it is.
    const auto& h = reply->history;
    // The minimum keeps the start iterator inside the vector: a history of 7 appends entries 5 and
    // 6, a history of 1 appends just that entry, an empty one nothing.
    m.ai_chat_history.insert(m.ai_chat_history.end(), h.end() - std::min<std::ptrdiff_t>(2, std::ssize(h)), h.end());
    m.ai_draft = reply->draft;
    meeting_upsert_draft(m.ai_drafts, reply->draft);
    if (m.cost.llm_credits < std::numeric_limits<std::uint32_t>::max()) ++m.cost.llm_credits;
    return true;
  });
  // A failed save doesn't fail the turn: the caller still gets the answer, with the history the
  // agent returned. After a good save the reply carries the stored history instead.
  if (!saved)
    core::log::error(kMeetingAgentTaskLog, "[meeting-agent] failed to persist chat/draft: {}",
                     core::redact_for_log(saved.error().message));
  else
    reply->history = saved->ai_chat_history;
  return reply;
}

}  // namespace quelby::meeting
