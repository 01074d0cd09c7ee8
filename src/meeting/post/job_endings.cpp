/*
 * Moves a meeting's record through the last stages of processing and tells the front end about it.
 * A job passes through enter_speaker_cleanup and store_transcript on the way and ends as ready,
 * failed or cancelled. All of them change the caller's Meeting in place, so what one sets is what
 * the next one saves. finish_processing_ready hands over to end_processing_failed when the record
 * cannot be saved.
 */
#include "meeting/post/job_endings.h"

#include <nlohmann/json.hpp>

#include "commands/events.h"
#include "core/log.h"
#include "meeting/post/processing_status.h"
#include "meeting/post/speaker_pass.h"
#include "meeting/record/meeting_history.h"

namespace quelby::meeting {

namespace {
constexpr std::string_view kEndingLog = "meeting_processing";
}

core::Status end_processing_cancelled(const ProcessingOutlet& out, Meeting& meeting) {
  // The front end follows the events: the last status it gets from this job
  // says where the record stands.
  save_meeting_processing_status(out, meeting, MeetingStatus::Recorded, 0);
  return core::ok();
}

// `event_error` is the text for the front end, `error` what the caller gets back. A deleted
// meeting gets no event, but the error is still returned.
core::Status end_processing_failed(const ProcessingOutlet& out, Meeting& meeting, std::string_view event_error,
                                   core::Error error) {
  if (save_meeting_processing_status(out, meeting, MeetingStatus::Failed, 0) != StatusSave::Gone) {
    emit_meeting_processing_status(out.emit, meeting.id, MeetingStatus::Failed, 0, event_error);
  }
  return core::fail(std::move(error));
}

// Announced before it is saved, and a failed save does not stop the job: this is a passing stage,
// unlike Ready.
void enter_speaker_cleanup(const ProcessingOutlet& out, Meeting& meeting) {
  emit_meeting_processing_status(out.emit, meeting.id, MeetingStatus::SpeakerCleanup, 85);
  meeting.status = MeetingStatus::SpeakerCleanup;
  (void)out.store.save_existing(meeting);
}

// The lines are derived from the stored segments, since the parameter has been moved from. Nothing
// is saved here.
void store_transcript(Meeting& meeting, std::vector<TranscriptSegment> segments) {
  meeting.segments = std::move(segments);
  meeting.transcript_lines = transcript_lines_of(meeting.segments);
}

core::Status finish_processing_ready(const ProcessingOutlet& out, Meeting& meeting, const std::filesystem::path& folder,
                                     const ReadyEnding& ending) {
  const bool discard = !ending.save_audio;
  // Copies for undoing the reset below if the save fails.
  const auto kept_mic = meeting.audio_mic_path;
  const auto kept_system = meeting.audio_system_path;
  if (discard) {
    meeting.audio_mic_path.reset();
    meeting.audio_system_path.reset();
  }
  // Ready is announced only once it is on disk.
  meeting.status = MeetingStatus::Ready;
  if (auto saved = out.store.save_existing(meeting); !saved) {
    if (meeting_record_gone(saved.error())) {
      core::log::info(kEndingLog, "[meeting-processing] meeting '{}' was deleted; its result is dropped", meeting.id);
      return core::fail(std::move(saved.error()));
    }
    // The paths must be back before end_processing_failed saves the record, or it would lose track
    // of audio that is still on disk.
    meeting.audio_mic_path = kept_mic;
    meeting.audio_system_path = kept_system;
    const std::string text = "Failed to save meeting '" + meeting.id + "'";
    core::log::error(kEndingLog, "[meeting-processing] {}: {}; the audio is kept", text, saved.error().message);
    return end_processing_failed(out, meeting, text, core::Error(core::ErrorKind::Io, text));
  }
  emit_meeting_processing_status(out.emit, meeting.id, MeetingStatus::Ready, 100);
  // Files are deleted only after the record without their paths is saved, so a stored record never
  // points to audio removed here.
  if (discard) discard_meeting_audio_files(folder, meeting.id);
  if (ending.speaker_pass_deferred) {
    commands::emit_json(out.emit, kSpeakerPassPendingEvent, nlohmann::json{{"meeting_id", meeting.id}});
  }
  return core::ok();
}

}  // namespace quelby::meeting
