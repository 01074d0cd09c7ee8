#include "dictation/modes/voice_meeting_commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/events.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "dictation/capture_session.h"
#include "dictation/dictation_services.h"
#include "host/async_runtime.h"
#include "host/shell.h"
#include "meeting/ai/meeting_ai_jobs.h"
#include "meeting/meeting_state.h"
#include "meeting/record/meeting_history.h"
#include "meeting/session/meeting_ai_runtime.h"

namespace quelby::dictation {
namespace {

constexpr std::string_view kVoiceMeetingLog = "quelby::dictation::voice_meeting";

void voice_command_meeting_start(const host::AppHandle& app) {
  auto services = dictation_services(app);
  core::Status started = services->meeting_session_start
                             ? services->meeting_session_start(app)
                             : core::fail(core::ErrorKind::Unavailable, "Meeting recording is not available in this build.");
  if (started) return;
  core::log::error(kVoiceMeetingLog, "[Quelby] Voice-command meeting start failed: {}", started.error().message);
  commands::emit_json(app, "transcription-error", "Meeting error: " + started.error().message);
}

CommandOutcome meeting_ai_job(const host::AppHandle& app, const llm::VoiceCommand& command, bool protocol) {
  auto meetings = app.state<meeting::MeetingState>();
  if (!meetings) return command_failed("No meeting with a ready transcript found");
  const bool by_title = !core::text::trim(command.value).empty();
  auto meeting_id = by_title ? find_meeting_by_title(*meetings->store, command.value)
                             : find_latest_transcribed_meeting(*meetings->store);
  if (!meeting_id) return command_failed("No meeting with a ready transcript found");
  // The jobs end the meeting page's stream with the error when the model
  // call fails, as the commands do.
  (void)app.runtime().spawn_blocking([app, id = *meeting_id, protocol] {
    const auto kind = protocol ? meeting::MeetingAiJobKind::Protocol : meeting::MeetingAiJobKind::Summary;
    meeting::meeting_ai_job_run(kind, id, {}, meeting::meeting_ai_runtime(app));
  });
  commands::emit_json(app, "command-navigate", "meeting");
  return command_done_or(command, protocol ? "Generating meeting protocol" : "Summarizing meeting");
}

}  // namespace

std::optional<std::string> find_meeting_by_title(const meeting::MeetingStore& store, std::string_view query) {
  const std::string wanted = core::text::to_lower_or_same(core::text::trim(query));
  if (wanted.empty()) return std::nullopt;
  // Newest first: the folder's own order is not the meetings' order.
  for (const auto& m : store.scan()) {
    if (core::text::to_lower_or_same(m.title).find(wanted) != std::string::npos) return m.id;
  }
  return std::nullopt;
}

std::optional<std::string> find_latest_transcribed_meeting(const meeting::MeetingStore& store) {
  for (const auto& m : store.scan()) {
    auto record = store.load(m.id);
    if (record && (!record->segments.empty() || !record->transcript_lines.empty())) return m.id;
  }
  return std::nullopt;
}

CommandOutcome execute_meeting_command(const host::AppHandle& app, const llm::VoiceCommand& command) {
  const bool recording = current_capture_mode(app) == CaptureMode::Meeting;
  if (command.action == "start_meeting") {
    if (recording) return command_refused("A meeting is already recording");
    (void)app.runtime().spawn_blocking([app] { voice_command_meeting_start(app); });
    return command_done_or(command, "Starting meeting recording");
  }
  if (command.action == "stop_meeting") {
    if (!recording) return command_refused("No meeting is currently recording");
    (void)app.runtime().spawn_blocking([app] {
      if (auto services = dictation_services(app); services->handle_meeting_stop) services->handle_meeting_stop(app);
    });
    return command_done_or(command, "Stopping meeting recording");
  }
  return meeting_ai_job(app, command, command.action == "generate_meeting_protocol");
}

}  // namespace quelby::dictation
