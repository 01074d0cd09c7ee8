/*
 * Decides whether the system channel gets its speaker labels now, later or not at all, and does
 * the labelling when it is now. Diarizer turns pass through a merge guard if no speaker count was
 * set, and are then applied to the segments and renumbered; a failed diarization is logged and
 * leaves the segments as they were. The remaining functions put the merged list in time order and
 * remove the audio.
 */
#include "meeting/post/speaker_pass.h"

#include <algorithm>
#include <system_error>

#include "commands/events.h"
#include "core/log.h"
#include "meeting/post/processing_status.h"
#include "meeting/speakers/diarization_run.h"
#include "meeting/speakers/speaker_merge.h"
#include "meeting/speakers/turn_labels.h"
#include "stt_local/diarization_models.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kPassLog = "meeting_processing";

// More than one label, by exact text; stops at the second.
bool several_speakers(const std::vector<DiarizationTurn>& turns) {
  if (turns.empty()) return false;
  for (const auto& t : turns)
    if (t.speaker != turns.front().speaker) return true;
  return false;
}

}  // namespace

bool diarization_models_installed() {
  const auto paths = stt_local::diarization_model_paths();
  return paths.segmentation && paths.embedding;
}

bool local_speaker_pass(const commands::EventEmit& emit, Meeting& meeting, std::vector<TranscriptSegment>& segments,
                        const std::filesystem::path& system_wav, const SpeakerPassOptions& options) {
  if (!options.diarization_enabled) return false;
  const std::uint8_t expected = options.expected_speakers;
  // Deferring needs the system WAV to outlive this job, so it is done only while audio is kept.
  // With no count and audio not kept, the pass goes ahead now with a count of 0.
  if (expected == 0 && options.save_audio) {
    meeting.speaker_pass_pending = true;
    core::log::info(kPassLog,
                    "[meeting-processing] speaker pass deferred — no count prior; awaiting user approval (task 101 P3)");
    // The one path that answers true. False covers a finished pass as well as a skipped or failed
    // one, so it does not tell whether labels were applied.
    return true;
  }
  if (!diarization_models_installed() || !stt_local::diarization_is_ready()) {
    core::log::info(kPassLog, "[meeting-processing] diarization skipped (models or binary not installed)");
    return false;
  }
  emit_meeting_processing_status(emit, meeting.id, MeetingStatus::SpeakerCleanup, 82);
  core::log::info(kPassLog, "[meeting-processing] running diarization on system channel (num_speakers={})",
                  unsigned(expected));
  auto turns = run_speaker_diarization(system_wav, expected);
  if (!turns) {
    core::log::warn(kPassLog, "[meeting-processing] diarization failed (system stays as 'Others'): {}",
                    turns.error().message);
    return false;
  }
  core::log::info(kPassLog, "[meeting-processing] diarization produced {} RTTM turns", turns->size());
  // A count that was set goes to the diarizer and its turns stand; the guard runs only when the
  // count was left open.
  if (expected == 0 && several_speakers(*turns)) {
    auto audio = open_meeting_wav_16k(system_wav, options.wav);
    // A WAV that cannot be opened and a guard that fails end in one status, so a single warning
    // covers both and the pass goes on with the turns.
    core::Status guarded =
        audio ? diarization_auto_merge_guard(*turns, *audio) : core::Status(core::fail(std::move(audio.error())));
    if (!guarded) {
      core::log::warn(kPassLog, "[meeting-processing] auto-merge guard skipped (system WAV unreadable): {}",
                      guarded.error().message);
    }
  }
  if (!turns->empty()) {
    // Asked again after the guard, on the turns as it left them: with one label there is nothing
    // to tell apart and the channel's default speaker stays.
    if (several_speakers(*turns)) {
      apply_diarization_turns(segments, *turns);
      renumber_speaker_labels(segments);
    } else {
      core::log::info(kPassLog, "[meeting-processing] diarizer found only 1 distinct speaker; system stays as 'Others'");
    }
  }
  return false;
}

void sort_segments_by_start(std::vector<TranscriptSegment>& segments) {
  if (segments.size() < 2) return;
  std::stable_sort(segments.begin(), segments.end(),
                   [](const TranscriptSegment& a, const TranscriptSegment& b) { return a.start_ms < b.start_ms; });
}

void discard_meeting_audio_files(const std::filesystem::path& folder, std::string_view meeting_id) {
  for (std::string_view name : kMeetingAudioFiles) {
    const auto path = folder / name;
    std::error_code ec;
    // With the error code given, a failed lookup does not throw; it counts as absent and the loop
    // moves on.
    if (!std::filesystem::exists(path, ec)) continue;
    // remove answers false without an error when the file vanished after the lookup, hence the
    // fallback text below.
    if (!std::filesystem::remove(path, ec) || ec) {
      const std::string why = ec ? ec.message() : "not removed";
      core::log::warn(kPassLog, "[meeting-processing] could not discard {}: {}", path.string(), why);
    }
  }
  core::log::info(kPassLog, "[meeting-processing] meeting audio discarded for '{}' (Keep meeting audio is off)",
                  meeting_id);
}

void discard_meeting_audio_if_not_kept(Meeting& meeting, const std::filesystem::path& folder,
                                       const SpeakerPassOptions& options) {
  if (options.save_audio) return;
  discard_meeting_audio_files(folder, meeting.id);
  meeting.audio_mic_path.reset();
  meeting.audio_system_path.reset();
}

}  // namespace quelby::meeting
