#pragma once
// What the meeting-AI jobs read of the running program, resolved from the
// handle where a job's thread or a command begins: the runtime of the AI
// panel's jobs and the agent, and the model of the transcript summary.
#include "meeting/ai/meeting_ai_jobs.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::meeting {

// The meetings store, settings, credential store, language-model services,
// notes file and events, read now.
MeetingAiRuntime meeting_ai_runtime(const host::AppHandle& app);

// The meeting model settings with the key resolved now.
TranscriptSummaryModel transcript_summary_model(const host::AppHandle& app);

}  // namespace quelby::meeting
