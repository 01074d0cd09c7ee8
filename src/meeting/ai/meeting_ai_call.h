#pragma once
// How every meeting-AI feature reaches the language model: one blocking chat
// completion announced through "meeting-ai-stream" (an empty delta, the
// whole answer, an empty final delta), renewed once after the product's
// cloud session expired; the meeting's AI conversation id and the count of
// its successful AI uses.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/events.h"
#include "core/result.h"
#include "host/shell.h"
#include "llm/llm_services.h"
#include "llm/tasks.h"
#include "meeting/ai/meeting_ai_connection.h"
#include "meeting/ai/meeting_ai_context.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_record.h"

namespace quelby::meeting {

inline constexpr std::string_view kMeetingAiStreamEvent = "meeting-ai-stream";
inline constexpr std::string_view kMeetingAiFeature = "Meeting AI";
inline constexpr std::string_view kMeetingAiCallFailed = "Meeting AI LLM call failed";

// What the meeting-AI work reads of the running program, taken once per job.
struct MeetingAiRuntime {
  std::shared_ptr<const MeetingStore> meetings;  // null: no meeting can be read
  std::shared_ptr<llm::LlmServices> services;  // null: no model can be asked
  // The resolved connection, or why it could not be resolved.
  core::Result<MeetingAiConnection> connection = core::fail(core::ErrorKind::NotFound, "no connection");
  std::string meeting_language_setting;  // the settings' meeting_language
  std::string language_setting;          // the settings' language
  std::optional<notes::NotesFile> notes;  // for the scratchpad
  // The answer's events.
  commands::EventEmit emit;
  // Where the cloud session renewal announces an expired session; none:
  // not announced.
  std::optional<host::AppHandle> app;
  std::chrono::milliseconds refresh_wait{2000};
  std::chrono::milliseconds refresh_poll{50};
};

// The stored meeting through the runtime's store.
core::Result<Meeting> meeting_ai_load(const MeetingAiRuntime& runtime, std::string_view meeting_id);

// The meeting's language code: its own, else the settings'.
std::string meeting_ai_language_of(const Meeting& meeting, const MeetingAiRuntime& runtime);
// The context built with this runtime's limit and notes.
core::Result<std::string> meeting_ai_context_for(const Meeting& meeting, const MeetingAiRuntime& runtime);

// {"meeting_id", "conversation_id", "text_delta", "is_final"}; a failed
// emit is dropped.
void emit_meeting_ai_stream(const commands::EventEmit& emit, std::string_view meeting_id,
                            std::string_view conversation_id, std::string_view text_delta, bool is_final);

// The stored id, or a new one stored now (read afresh under the meeting's
// lock, so an edit made meanwhile is kept).
core::Result<std::string> meeting_ensure_ai_conversation_id(const MeetingStore& store, std::string_view meeting_id);

// One more llm_credits (stays at its largest value); failures are ignored.
void meeting_record_llm_use(const MeetingStore& store, std::string_view meeting_id);

struct MeetingAiCallParams {
  std::uint32_t max_tokens = 2048;
  float temperature = 0.5f;
};

// One chat completion with the system prompt and one "user" message.
core::Result<std::string> meeting_ai_llm_call(const llm::LlmClient& client, const MeetingAiConnection& connection,
                                              std::string_view system_prompt, std::string_view user_message,
                                              const std::string& api_key, const MeetingAiCallParams& params = {});

// The session renewal for the cloud provider with an account; nothing for
// every other connection (no renewal).
std::optional<llm::SessionRefresh> meeting_ai_session_refresh(const MeetingAiRuntime& runtime,
                                                              const MeetingAiConnection& connection);

// `call(key)` with the connection's key; for the cloud provider with an
// account, renewed once after "session_expired" anywhere in the error's
// chain (the second expiry deletes the stored secret).
core::Result<std::string> meeting_ai_call_with_refresh(
    const MeetingAiRuntime& runtime, const MeetingAiConnection& connection,
    const std::function<core::Result<std::string>(const std::string& key)>& call);

// The connection, checked for the meeting AI; its error before any event.
core::Result<MeetingAiConnection> meeting_ai_checked_connection(const MeetingAiRuntime& runtime);

// The answer, delivered through the events; a failed call is "Meeting AI
// LLM call failed" with the provider's error as its cause.
core::Result<std::string> meeting_ai_stream_completion(std::string_view meeting_id, std::string_view conversation_id,
                                                       std::string_view system_prompt, std::string_view user_message,
                                                       const MeetingAiRuntime& runtime);

}  // namespace quelby::meeting
