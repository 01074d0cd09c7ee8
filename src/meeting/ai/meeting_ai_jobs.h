#pragma once
// The meeting-AI jobs behind the AI panel's commands: each reads the stored
// meeting, asks the meeting AI and streams the answer as
// "meeting-ai-stream"; a failure ends the answer with "Error: {message}"
// and an empty final delta. Also the summary and protocol by meeting id
// alone (the voice commands call them) and the transcript summary that
// answers its command with the text. Each works on what its thread resolved
// when it began (session/meeting_ai_runtime.h).
#include <string>
#include <string_view>

#include "commands/events.h"
#include "core/result.h"
#include "host/shell.h"
#include "llm/feature_config.h"
#include "meeting/ai/meeting_ai_call.h"

namespace quelby::meeting {

inline constexpr std::string_view kNoTranscriptToSummarize = "No meeting transcript to summarize.";
inline constexpr std::string_view kConfigureMeetingLlm = "Configure a meeting LLM provider before summarizing.";

// Two "meeting-ai-stream" messages with an empty conversation id: "Error: "
// and the message, then an empty final delta.
void meeting_ai_emit_error(const commands::EventEmit& emit, std::string_view meeting_id, std::string_view message);

// One job: the stored meeting's summary, protocol, action items, follow-up
// e-mail or the answer to `question`, delivered through the events; one
// more llm_credits on success. The answer is not stored. A failure is
// reported through the events and a log line.
enum class MeetingAiJobKind { Summary, Protocol, ActionItems, FollowUp, Ask };
void meeting_ai_job_run(MeetingAiJobKind kind, std::string_view meeting_id, std::string_view question,
                        const MeetingAiRuntime& runtime);

// The notes-AI completion of a transcript text with the meeting's
// connection.
core::Result<std::string> summarize_meeting_transcript_llm(const llm::LlmClient& client,
                                                           const llm::LlmConnection& connection,
                                                           std::string_view system_prompt, std::string_view text);

// The meeting model settings a transcript summary asks, its key resolved.
struct TranscriptSummaryModel {
  std::shared_ptr<llm::LlmServices> services;  // null: no model can be asked
  llm::LlmFeatureConfig config;
  std::string local_llm_base_url;
  std::string cloud_user_email;
  // Where the cloud session renewal announces an expired session.
  std::optional<host::AppHandle> app;
};

// The summary text of a transcript given by the front end, or the error
// text; blocks for the model call and any session renewal.
core::Result<std::string> summarize_meeting_transcript(const TranscriptSummaryModel& model, std::string_view transcript);

}  // namespace quelby::meeting
