#include "meeting/session/post_processing_jobs.h"

#include <mutex>

#include "commands/events.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "host/shell.h"
#include "meeting/meeting_state.h"
#include "meeting/post/cloud_post_process.h"
#include "meeting/post/processing_status.h"
#include "settings/current_settings.h"
#include "stt_local/decode_options.h"
#include "stt_local/stt_local_state.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kPostJobsLog = "quelby_lib::meeting::stop";
constexpr std::string_view kProcessingJobLog = "meeting_processing";

// The engines of the setting whisper_model.
core::Result<LocalJobEngines> engines_of(const host::AppHandle& app) {
  auto stt = app.state<stt_local::SttLocalState>();
  if (!stt) return core::fail(core::ErrorKind::Internal, "meeting post-processing is not set up");
  const auto decode = stt_local::decode_options_from_settings(settings::current_settings(app));
  return local_job_engines_resolve(*stt, decode.whisper_model);
}

// The claim, or a log line when another job works on the meeting.
bool claimed_or_logged(const PostProcessingClaim& claim, const std::string& meeting_id) {
  if (claim.held()) return true;
  core::log::warn(kProcessingJobLog, "[meeting-processing] meeting '{}' is already being processed; this job ends",
                  meeting_id);
  return false;
}

}  // namespace

PostProcessingClaim::PostProcessingClaim(MeetingState& state, std::string meeting_id)
    : state_(state), meeting_id_(std::move(meeting_id)) {
  std::lock_guard lock(state_.post_processing_meetings.mutex);
  held_ = state_.post_processing_meetings.value.insert(meeting_id_).second;
}

PostProcessingClaim::~PostProcessingClaim() {
  if (!held_) return;
  std::lock_guard lock(state_.post_processing_meetings.mutex);
  state_.post_processing_meetings.value.erase(meeting_id_);
}

void cloud_post_process_thread(const host::AppHandle& app, const std::string& meeting_id) {
  core::log::info(kPostJobsLog, "[meeting-stop] auto-firing cloud post-process for Mode B meeting '{}'", meeting_id);
  if (auto state = app.state<MeetingState>()) {
    PostProcessingClaim claim(*state, meeting_id);
    if (claimed_or_logged(claim, meeting_id)) {
      if (auto done = process_meeting_cloud_job(app, meeting_id, true); !done) {
        core::log::error(kPostJobsLog, "[meeting-stop] cloud post-process for '{}' failed: {}", meeting_id,
                         core::redact_for_log(done.error().message));
      }
    }
  }
  (void)app.emit(kMeetingListUpdatedEvent, "null");
}

void local_post_process_thread(const host::AppHandle& app, const std::string& meeting_id, const LocalJobEngines& engines) {
  core::log::info(kPostJobsLog, "[meeting-stop] kicking off local post-process for Mode C meeting '{}'", meeting_id);
  if (auto state = app.state<MeetingState>()) {
    PostProcessingClaim claim(*state, meeting_id);
    if (claimed_or_logged(claim, meeting_id)) {
      if (auto done = process_meeting_local_job(app, meeting_id, engines); !done) {
        core::log::error(kPostJobsLog, "[meeting-stop] local post-process for '{}' failed: {}", meeting_id,
                         core::redact_for_log(done.error().message));
      }
    }
  }
  (void)app.emit(kMeetingListUpdatedEvent, "null");
}

void spawn_local_post_processing(const host::AppHandle& app, MeetingState& state, const std::string& meeting_id) {
  auto engines = engines_of(app);
  if (!engines) {
    core::log::warn(kPostJobsLog, "[meeting-stop] failed to resolve cached Whisper context for post-process: {}",
                    core::redact_for_log(engines.error().message));
    return;
  }
  auto started = state.threads.try_start("meeting-local-post-process", [app, meeting_id, e = *engines](std::stop_token) {
    local_post_process_thread(app, meeting_id, e);
  });
  if (!started) {
    core::log::warn(kPostJobsLog, "[meeting-stop] failed to spawn local post-process thread: {}", started.error().message);
  }
}

void spawn_cloud_post_processing(const host::AppHandle& app, MeetingState& state, const std::string& meeting_id) {
  auto started = state.threads.try_start("meeting-cloud-post-process",
                                         [app, meeting_id](std::stop_token) { cloud_post_process_thread(app, meeting_id); });
  if (!started) {
    core::log::warn(kPostJobsLog, "[meeting-stop] failed to spawn cloud post-process thread: {}", started.error().message);
  }
}

void process_meeting_recording_job(const host::AppHandle& app, const std::string& meeting_id, const std::string& mode,
                                   bool separate_tracks) {
  auto state = app.state<MeetingState>();
  if (!state) return;
  PostProcessingClaim claim(*state, meeting_id);
  if (!claimed_or_logged(claim, meeting_id)) return;
  core::Status done = core::ok();
  if (mode == "cloud") {
    done = process_meeting_cloud_job(app, meeting_id, separate_tracks);
  } else {
    auto engines = engines_of(app);
    if (!engines) {
      core::log::error(kProcessingJobLog, "[meeting-processing] cannot resolve Whisper ctx for local pass: {}",
                       core::redact_for_log(engines.error().message));
      // Nothing ran and the record stays as it was; the front end still
      // learns that this job ended and why.
      emit_meeting_processing_status(commands::app_emit(app), meeting_id, MeetingStatus::Failed, 0,
                                     "No local transcription model is available: " +
                                         core::redact_for_log(engines.error().message));
      (void)app.emit(kMeetingListUpdatedEvent, "null");
      return;
    }
    done = process_meeting_local_job(app, meeting_id, *engines);
  }
  if (!done) {
    core::log::error(kProcessingJobLog, "[meeting-processing] job failed: {}", core::redact_for_log(done.error().message));
  }
  // After the job's last status (ready, failed, or recorded after a cancel).
  (void)app.emit(kMeetingListUpdatedEvent, "null");
}

}  // namespace quelby::meeting
