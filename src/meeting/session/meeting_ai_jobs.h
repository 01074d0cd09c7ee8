#pragma once
// The meeting-AI jobs behind the AI panel's commands: each reads the stored
// meeting, asks the meeting AI and streams the answer as
// "meeting-ai-stream"; a failure ends the answer with "Error: {message}"
// and an empty final delta. Also the summary and protocol by meeting id
// alone (the voice commands call them), the transcript summary that answers
// its command with the text, and the speaker tidy-up job.
#include <string>
#include <string_view>

#include "core/result.h"
#include "meeting/ai/meeting_ai_call.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::meeting {

inline constexpr std::string_view kNoTranscriptToSummarize = "No meeting transcript to summarize.";
inline constexpr std::string_view kConfigureMeetingLlm = "Configure a meeting LLM provider before summarizing.";

// The settings, credential store, language-model services and notes file
// of the running program, read now.
MeetingAiRuntime meeting_ai_runtime(const host::AppHandle& app);

// Two "meeting-ai-stream" messages with an empty conversation id: "Error: "
// and the message, then an empty final delta.
void meeting_ai_emit_error(const host::AppHandle& app, std::string_view meeting_id, std::string_view message);

// The summary and the protocol of a stored meeting, delivered through the
// events; one more llm_credits on success. The answer is not stored.
core::Status meeting_ai_summarize(const host::AppHandle& app, std::string_view meeting_id,
                                  const MeetingAiRuntime& runtime);
core::Status meeting_ai_summarize(const host::AppHandle& app, std::string_view meeting_id);
core::Status generate_protocol(const host::AppHandle& app, std::string_view meeting_id,
                               const MeetingAiRuntime& runtime);
core::Status generate_protocol(const host::AppHandle& app, std::string_view meeting_id);

// The jobs: each reports its own failure through the events and a log line.
void meeting_summary_job(const host::AppHandle& app, std::string_view meeting_id);
void meeting_protocol_job(const host::AppHandle& app, std::string_view meeting_id);
void meeting_action_items_job(const host::AppHandle& app, std::string_view meeting_id);
void meeting_follow_up_job(const host::AppHandle& app, std::string_view meeting_id);
void meeting_ask_job(const host::AppHandle& app, std::string_view meeting_id, std::string_view question);
void meeting_tidy_speakers_job(const host::AppHandle& app, std::string_view meeting_id);

// The same jobs on a given runtime (tests shorten the session wait).
enum class MeetingAiJobKind { Summary, Protocol, ActionItems, FollowUp, Ask };
void meeting_ai_job_run(const host::AppHandle& app, MeetingAiJobKind kind, std::string_view meeting_id,
                        std::string_view question, const MeetingAiRuntime& runtime);

// The notes-AI completion of a transcript text with the meeting's
// connection.
core::Result<std::string> summarize_meeting_transcript_llm(const llm::LlmClient& client,
                                                           const llm::LlmConnection& connection,
                                                           std::string_view system_prompt, std::string_view text);

// The summary text of a transcript given by the front end, or the error
// text; blocks for the model call and any session renewal.
core::Result<std::string> summarize_meeting_transcript(const host::AppHandle& app, std::string_view transcript);

}  // namespace quelby::meeting
