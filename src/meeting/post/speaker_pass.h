#pragma once
// The closing steps of post-processing: the speaker pass over the system
// channel (run now, or deferred for the user's approval while the audio is
// kept), the time order of the merged list, and removing the audio files
// when the user does not keep meeting audio.
#include <filesystem>
#include <string_view>
#include <vector>

#include "commands/events.h"
#include "meeting/meeting_types.h"
#include "meeting/record/meeting_audio_files.h"
#include "meeting/record/meeting_record.h"

namespace quelby::meeting {

// What the closing steps read of the settings; a job reads them once, so a
// setting switched during the job cannot delete the system.wav a deferred
// pass needs.
struct SpeakerPassOptions {
  bool diarization_enabled = true;   // meeting_diarization_enabled
  std::uint8_t expected_speakers = 0;  // meeting_expected_speakers, 0: not set
  bool save_audio = true;            // meeting_save_audio ("Keep meeting audio")
  MeetingWavOptions wav;
};

// Both diarization models are present.
bool diarization_models_installed();

// Answers whether the pass was deferred (the record is then marked).
bool local_speaker_pass(const commands::EventEmit& emit, Meeting& meeting, std::vector<TranscriptSegment>& segments,
                        const std::filesystem::path& system_wav, const SpeakerPassOptions& options);

// By start, stable: equal starts keep their order.
void sort_segments_by_start(std::vector<TranscriptSegment>& segments);

// The files audio retention removes, in order.
inline constexpr std::string_view kMeetingAudioFiles[] = {"mic.wav", "system.wav", "replay.wav"};

// Deletes those files in `folder` that exist; a failed delete is logged and
// the others are still tried.
void discard_meeting_audio_files(const std::filesystem::path& folder, std::string_view meeting_id);

// With audio not kept: the files in `folder` deleted and the record's audio
// paths cleared (even when a delete failed). The caller saves the record.
void discard_meeting_audio_if_not_kept(Meeting& meeting, const std::filesystem::path& folder,
                                       const SpeakerPassOptions& options);

}  // namespace quelby::meeting
