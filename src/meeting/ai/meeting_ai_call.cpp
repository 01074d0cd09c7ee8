/*
 * Carries a meeting-AI request from the stored record to the model and its answer back out as
 * events. meeting_ai_stream_completion is the full path: it checks the connection, announces the
 * start, asks the model through meeting_ai_call_with_refresh, then emits the answer. The loading,
 * context, conversation id and credit helpers stand apart from that path, and their callers decide
 * when to use them. Shared state comes in through MeetingAiRuntime or a MeetingStore, since
 * nothing is kept here between calls.
 */
#include "meeting/ai/meeting_ai_call.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "commands/events.h"
#include "core/text.h"
#include "llm/chat.h"
#include "llm/providers.h"
#include "llm/tasks.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_language.h"

namespace quelby::meeting {

core::Result<Meeting> meeting_ai_load(const MeetingAiRuntime& runtime, std::string_view meeting_id) {
  // A missing store becomes an ordinary error here, so code that has loaded a meeting through this
  // runtime may use runtime.meetings without another null check.
  if (!runtime.meetings) return core::fail(core::ErrorKind::Unavailable, "Meeting AI is not available");
  return runtime.meetings->load(meeting_id);
}

std::string meeting_ai_language_of(const Meeting& meeting, const MeetingAiRuntime& runtime) {
  return resolve_meeting_language_from(meeting, runtime.meeting_language_setting, runtime.language_setting);
}

core::Result<std::string> meeting_ai_context_for(const Meeting& meeting, const MeetingAiRuntime& runtime) {
  MeetingAiContextOptions options;
  // The limit depends on the provider. An unresolved connection doesn't stop the context from
  // being built; the options then keep their default limit.
  if (runtime.connection) options.transcript_limit = meeting_ai_transcript_limit(runtime.connection->provider);
  options.notes = runtime.notes;
  return build_meeting_ai_context(meeting, options);
}

void emit_meeting_ai_stream(const commands::EventEmit& emit, std::string_view meeting_id,
                            std::string_view conversation_id, std::string_view text_delta, bool is_final) {
  nlohmann::ordered_json j;
  j["meeting_id"] = std::string(meeting_id);
  j["conversation_id"] = std::string(conversation_id);
  j["text_delta"] = std::string(text_delta);
  j["is_final"] = is_final;
  commands::emit_ordered_json(emit, kMeetingAiStreamEvent, j);
}

core::Result<std::string> meeting_ensure_ai_conversation_id(const MeetingStore& store, std::string_view meeting_id) {
  std::string id;
  // The check and the assignment happen inside one update, so an id already on the record wins
  // over a new one. The lambda copies the id out because update hands back the meeting or an
  // error, and false marks the record as unchanged.
  auto saved = store.update(meeting_id, [&](Meeting& m) {
    if (m.ai_conversation_id) {
      id = *m.ai_conversation_id;
      return false;
    }
    id = new_meeting_id();
    m.ai_conversation_id = id;
    return true;
  });
  // The new id exists in memory even when the update fails, so this check keeps a caller from
  // using an id that was not stored.
  if (!saved) return core::fail(std::move(saved.error()));
  return id;
}

void meeting_record_llm_use(const MeetingStore& store, std::string_view meeting_id) {
  (void)store.update(meeting_id, [](Meeting& m) {
    // Testing before the increment keeps the count from wrapping: 4294967294 becomes 4294967295,
    // and the next use leaves it there.
    if (m.cost.llm_credits == std::numeric_limits<std::uint32_t>::max()) return false;
    ++m.cost.llm_credits;
    return true;
  });
}

core::Result<std::string> meeting_ai_llm_call(const llm::LlmClient& client, const MeetingAiConnection& connection,
                                              std::string_view system_prompt, std::string_view user_message,
                                              const std::string& api_key, const MeetingAiCallParams& params) {
  llm::ChatCall call;
  call.provider = connection.provider;
  call.system_prompt = std::string(system_prompt);
  call.api_key = api_key;
  call.model = connection.model;
  call.base_url = connection.base_url;
  call.max_tokens = params.max_tokens;
  call.temperature = params.temperature;
  call.timeout_secs = 120;
  call.feature = "meeting_ai";
  // The model sees a single user message and no earlier turns, so whatever it needs to know must
  // be in the system prompt or in this message.
  return llm::llm_chat_messages(client, std::move(call), {{"user", std::string(user_message)}});
}

std::optional<llm::SessionRefresh> meeting_ai_session_refresh(const MeetingAiRuntime& runtime,
                                                              const MeetingAiConnection& connection) {
  // The provider is compared in its canonical form, not as it was configured. The null tests must
  // come before the session pointer is read below.
  if (llm::llm_canonical_provider(connection.provider) != "cloud" ||
      core::text::is_blank(connection.cloud_user_email) || !runtime.services || !runtime.services->cloud_session)
    return std::nullopt;
  llm::SessionRefresh refresh;
  // Both the session and the app are raw pointers into runtime, so the returned value must not
  // outlive it.
  refresh.session = runtime.services->cloud_session.get();
  refresh.account = connection.cloud_user_email;
  refresh.app = runtime.app ? &*runtime.app : nullptr;
  refresh.wait = runtime.refresh_wait;
  refresh.poll = runtime.refresh_poll;
  refresh.log_tag = "meeting-ai";
  return refresh;
}

// The key is an argument of the callback so that a second attempt can carry the renewed one. A
// callback that used connection.api_key instead would send the expired key again.
core::Result<std::string> meeting_ai_call_with_refresh(
    const MeetingAiRuntime& runtime, const MeetingAiConnection& connection,
    const std::function<core::Result<std::string>(const std::string& key)>& call) {
  const auto refresh = meeting_ai_session_refresh(runtime, connection);
  if (!refresh) return call(connection.api_key);
  return llm::cloud_llm_retry_after_refresh<std::string>(*refresh, connection.api_key, call);
}

core::Result<MeetingAiConnection> meeting_ai_checked_connection(const MeetingAiRuntime& runtime) {
  // The order decides which error is reported: a connection that could not be resolved comes
  // first, then an invalid configuration, then missing services. After success, runtime.services
  // can be dereferenced.
  if (!runtime.connection) return core::fail(runtime.connection.error());
  const MeetingAiConnection& c = *runtime.connection;
  if (auto valid = llm::llm_validate_provider_config(c.provider, c.api_key, c.base_url, kMeetingAiFeature); !valid)
    return core::fail(std::move(valid.error()));
  if (!runtime.services) return core::fail(core::ErrorKind::Unavailable, "Meeting AI is not available");
  return c;
}

core::Result<std::string> meeting_ai_stream_completion(std::string_view meeting_id, std::string_view conversation_id,
                                                       std::string_view system_prompt, std::string_view user_message,
                                                       const MeetingAiRuntime& runtime) {
  auto connection = meeting_ai_checked_connection(runtime);
  if (!connection) return core::fail(std::move(connection.error()));
  // Sent before the blocking call, so a listener learns of the request while the model is still
  // working. For the answer "Done." the deltas are "", "Done." and "", with is_final true on the
  // last alone.
  emit_meeting_ai_stream(runtime.emit, meeting_id, conversation_id, "", false);
  const llm::LlmClient& client = runtime.services->client;
  auto answer = meeting_ai_call_with_refresh(runtime, *connection, [&](const std::string& key) {
    return meeting_ai_llm_call(client, *connection, system_prompt, user_message, key);
  });
  // A failure returns before the two events below, so the caller learns of it from the result and
  // not from the stream.
  if (!answer) return core::fail(core::wrap_error(std::move(answer.error()), std::string(kMeetingAiCallFailed)));
  emit_meeting_ai_stream(runtime.emit, meeting_id, conversation_id, *answer, false);
  emit_meeting_ai_stream(runtime.emit, meeting_id, conversation_id, "", true);
  return answer;
}

}  // namespace quelby::meeting
