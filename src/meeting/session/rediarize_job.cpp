#include "meeting/session/rediarize_job.h"

#include <nlohmann/json.hpp>

#include "commands/events.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "meeting/post/job_endings.h"
#include "meeting/record/meeting_history.h"
#include "meeting/session/meeting_finalize.h"
#include "meeting/session/session_followups.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kRediarizeJobLog = "quelby_lib::meeting::session";

void emit_rediarize_outcome(const commands::EventEmit& emit, std::string_view status, std::string_view meeting_id,
                            std::string_view outcome) {
  // nlohmann::json keeps its keys in byte order.
  nlohmann::json payload;
  payload["status"] = std::string(status);
  payload["meeting_id"] = std::string(meeting_id);
  payload["outcome"] = std::string(outcome);
  (void)emit(kMeetingReclusteringEvent, payload.dump());
}

core::Result<std::vector<TranscriptSegment>> rediarize_and_save(const MeetingRediarizeJob& job, std::string& outcome) {
  auto loaded = job.state->store->load(job.meeting_id);
  if (!loaded) return core::fail(loaded.error());
  Meeting meeting = std::move(*loaded);
  auto relabelled = rediarize_meeting_audio(meeting.segments, job.system_audio, job.count_prior, job.options);
  if (!relabelled) return core::fail(relabelled.error());
  if (!*relabelled) {
    core::log::info(kRediarizeJobLog, "[Quelby] rediarize({}): no usable separation; labels unchanged",
                    static_cast<unsigned>(job.count_prior));
    outcome = "no_separation";
  } else {
    store_transcript(meeting, std::move(**relabelled));
    outcome = "relabeled";
  }
  meeting.speaker_pass_pending = false;
  // A meeting deleted while the job ran stays deleted.
  if (auto saved = job.state->store->save_existing(meeting); !saved) return core::fail(saved.error());
  return std::move(meeting.segments);
}

}  // namespace

void meeting_rediarize_job(const commands::EventEmit& emit, MeetingRediarizeJob job) {
  std::string outcome;
  auto saved = rediarize_and_save(job, outcome);
  // The quit stopped the diarization program: nothing was written.
  if (!saved && saved.error().kind == core::ErrorKind::Cancelled) {
    core::log::info(kRediarizeJobLog, "[Quelby] rediarize({}) stopped: the program is quitting", job.meeting_id);
    return;
  }
  if (!saved) {
    core::log::warn(kRediarizeJobLog, "[Quelby] rediarize_meeting failed: {}", core::redact_for_log(saved.error().message));
    emit_rediarize_outcome(emit, "failed", job.meeting_id, "error");
    return;
  }
  if (job.state) {
    (void)relabel_session_segments_if_current(*job.state, job.meeting_id, [&](std::vector<TranscriptSegment>& segments) {
      segments = *saved;
      return true;
    });
  }
  emit_meeting_segments_updated(emit, job.meeting_id, *saved);
  emit_rediarize_outcome(emit, "complete", job.meeting_id, outcome);
}

}  // namespace quelby::meeting
