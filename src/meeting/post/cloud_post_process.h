#pragma once
// A recorded meeting's tracks to a stored transcript through the cloud
// service: one mixed upload, or the tracks apart (optionally first as one
// multichannel request), the microphone cleaned of echo first, each track
// through the best upload road that works; then merged, the system
// channel's speakers told apart, saved as ready, progress reported
// throughout.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "meeting/capture/aec_helper.h"
#include "meeting/meeting_types.h"
#include "meeting/post/cloud_upload.h"
#include "meeting/post/processing_status.h"
#include "meeting/post/speaker_pass.h"
#include "meeting/record/meeting_audio_files.h"
#include "meeting/speakers/rediarize.h"
#include "meeting/speakers/turn_labels.h"

namespace quelby::settings {
struct AppSettings;
}

namespace quelby::meeting {

// Switches cloud post-processing to the multichannel request first.
inline constexpr std::string_view kScribeMultichannelSwitchEnv = "QUELBY_MEETING_SCRIBE_BATCH_MULTICHANNEL_REPAIR";

// On for "1", "on", "yes" or "true" after trimming and ASCII lower-casing.
bool multichannel_switch_on(std::optional<std::string_view> value);
bool multichannel_switch_from_environment();

// Everything the job reads of the settings and the environment, taken once
// at its start.
struct CloudPostProcessingOptions {
  std::string account;          // cloud_user_email; blank: not signed in
  SpeakerPassOptions speakers;  // diarization, expected speakers, "Keep meeting audio"
  bool silero_vad_enabled = true;  // meeting_silero_vad_enabled (the trimmed copies only)
  std::string meeting_language;    // the setting meeting_language
  std::string language = "en";     // the setting language
  bool multichannel_batch = false;
  // The echo-cancellation helper; none: the microphone goes up raw.
  std::optional<std::filesystem::path> aec_helper;
  AecOptions aec;
  RediarizeOptions rediarize;
};

CloudPostProcessingOptions cloud_post_processing_options_from_settings(const settings::AppSettings& settings);

// Consecutive chunk segments of one speaker merged while the span stays
// within 28 s, the gap within 1.2 s and the earlier text ends no sentence;
// segments with an assignment state stay apart.
std::vector<TranscriptSegment> coalesce_channel_segments(std::vector<TranscriptSegment> segments);

inline constexpr std::size_t kFloatWavHeaderBytes = 68;

// The header of a mono 16 kHz 32-bit float WAV in the extensible layout
// whose samples take `data_bytes` (at most 2^32 - 61).
std::string float_wav_extensible_header(std::uint32_t data_bytes);

// The mixed upload: both tracks read and the mix written in blocks, as long
// as the longer track, each sample (mic + system) × 0.5 clamped to [-1, 1]
// (a missing sample counts as 0), in that layout, replacing `out` once
// complete. Errors: a track's read error, "Failed to finalize WAV" past the
// format's sizes, "Failed to write mixed WAV" (with its cause).
core::Status write_mixed_upload_wav(const std::filesystem::path& mic_wav, const std::filesystem::path& system_wav,
                                    const std::filesystem::path& out, const MeetingWavOptions& wav = {});

// The one track's bytes as they are, copied in pieces to `out`: "Failed to
// read audio file", "Failed to write mixed WAV" (with their causes).
core::Status copy_track_for_upload(const std::filesystem::path& track, const std::filesystem::path& out);

// The microphone track echo-cancelled against the system track as
// "aec.wav" in `folder`: both read and the helper fed one second at a
// time, reference before microphone, the cleaned samples written as they
// come. None when it cannot run or cleans nothing.
std::optional<std::filesystem::path> aec_pre_pass(const std::filesystem::path& mic_wav,
                                                  const std::filesystem::path& system_wav,
                                                  const std::filesystem::path& folder,
                                                  const CloudPostProcessingOptions& options);

// The job. Errors (the service's answers may carry its body: log them
// through core::redact_for_log): the record's load error; "Cloud processing requires a
// cloud account"; "No audio files for meeting '<id>'"; the failing upload's
// error (the meeting then ends failed); "Failed to save meeting '<id>'".
// A cancel puts the record back to recorded and succeeds.
core::Status process_meeting_cloud(const ProcessingOutlet& out, std::string_view meeting_id, bool separate_tracks,
                                   const MeetingCloudEndpoint& endpoint, std::shared_ptr<ProcessingCancelSlot> cancel_slot,
                                   const CloudPostProcessingOptions& options);

// The job as a thread runs it: the settings, the environment switch, the
// echo-cancellation helper, the cloud service and its session secret, and
// the cancel slot from the application's state.
core::Status process_meeting_cloud_job(const host::AppHandle& app, std::string_view meeting_id, bool separate_tracks);

}  // namespace quelby::meeting
