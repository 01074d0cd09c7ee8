#include "meeting/session/processor_finish.h"

#include <algorithm>
#include <mutex>

#include "commands/events.h"
#include "core/log.h"
#include "meeting/capture/aec_helper.h"
#include "meeting/capture/system_capture.h"
#include "meeting/record/meeting_history.h"
#include "meeting/session/meeting_processor.h"
#include "meeting/session/meeting_tracks.h"
#include "meeting/session/session_followups.h"
#include "meeting/session/system_audio_start.h"
#include "stt_local/diarization_models.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kFinishLog = "quelby_lib::meeting::processor";

// Step 5: reclustering, the deferred pass, or nothing.
void speaker_work(const MeetingProcessorContext& c, const std::vector<TranscriptSegment>& segments) {
  MeetingState& s = *c.state;
  if (!c.options.diarization_enabled || !stt_local::diarization_is_ready()) return;
  const bool mic = std::any_of(segments.begin(), segments.end(), [](const auto& x) { return x.channel == "mic"; });
  const bool system = std::any_of(segments.begin(), segments.end(), [](const auto& x) { return x.channel == "system"; });
  if (!mic || !system) {
    core::log::info(kFinishLog,
                    "[Quelby] Meeting: skipping recluster — single-channel meeting (mic={}, system={}); Live labels "
                    "preserved",
                    mic, system);
    return;
  }
  const std::uint64_t system_samples = meeting_track_length(s, TrackChannel::System);
  if (system_samples == 0) return;
  const std::size_t attendees = s.meeting_calendar_attendees.get().size();
  const auto prior = recluster_count_prior(c.options.expected_speakers, attendees);
  if (!prior && !c.options.save_audio) {
    core::log::info(kFinishLog, "[Quelby] Meeting: live speaker pass skipped — no count prior and meeting audio is not kept");
    return;
  }
  if (!prior) {
    {
      std::lock_guard id_lock(s.current_meeting_id.mutex);
      std::lock_guard pending_lock(s.speaker_pass_pending_meeting.mutex);
      s.speaker_pass_pending_meeting.value = s.current_meeting_id.value;
    }
    core::log::info(kFinishLog,
                    "[Quelby] Meeting: live speaker pass deferred — no count prior; awaiting user approval (task 101 P3)");
    return;
  }
  const std::string id = s.current_meeting_id.get().value_or("");
  emit_meeting_reclustering(c.links.emit, "started", id);
  MeetingReclusterJob job;
  job.state = c.state;
  // The job's own copy: the track's file is finished before the job ends.
  job.system_audio = read_meeting_track(s, TrackChannel::System, 0, system_samples);
  job.segments = segments;
  job.meeting_id = id;
  job.count_prior = *prior;
  (void)s.threads.try_start("meeting-recluster", [emit = c.links.emit, job = std::move(job)](std::stop_token) mutable {
    meeting_recluster_job(emit, std::move(job));
  });
}

}  // namespace

std::optional<std::uint8_t> recluster_count_prior(std::uint8_t expected_speakers, std::size_t attendees) {
  if (expected_speakers != 0) return expected_speakers;
  if (attendees >= 2) return static_cast<std::uint8_t>(std::min<std::size_t>(attendees - 1, 8));
  return std::nullopt;
}

void meeting_processor_finish(const MeetingProcessorContext& c) {
  MeetingState& s = *c.state;
  {
    const std::shared_ptr<AecSlot> slot = s.meeting_aec.get();
    std::lock_guard lock(slot->mutex);
    if (auto helper = std::exchange(slot->value, nullptr)) {
      (void)meeting_aec_shutdown(std::move(helper));
      emit_meeting_aec_status(c.links.emit, "stopped", "AEC helper stopped.");
    }
  }
  // Its threads are already joined by the stop; the samples go with it.
  meeting_capture_stop(s);
  meeting_capture_release(s);

  bool live = false;
  {
    std::lock_guard lock(s.current_meeting_id.mutex);
    if (const auto& id = s.current_meeting_id.value) {
      if (auto meeting = s.store->load(*id)) live = meeting->mode == MeetingMode::LiveRealtime;
    }
  }
  const std::vector<TranscriptSegment> segments = s.meeting_segments.get();
  speaker_work(c, segments);
  if (c.options.auto_label_1on1 && !live) auto_label_one_on_one_speaker(s, c.links.emit);
  // Everything finalisation reads is written: it may snapshot now.
  s.lifecycle.processor_flushed();

  c.links.hooks.media_auto_pause_release();
  c.links.hooks.release_meeting_mode();
  commands::emit_bool_event(c.links.emit, "recording-state", false);
  commands::emit_bool_event(c.links.emit, "transcribing", false);
  commands::emit_bool_event(c.links.emit, "meeting-mode", false);
  deliver_meeting_transcript(s, c.links, c.options.delivery);
  c.links.hooks.set_overlay(MeetingPillKind::Idle, "Click to record");
  c.links.hooks.hide_overlay();
  core::log::info(kFinishLog, "[Quelby] Meeting session ended");
}

}  // namespace quelby::meeting
