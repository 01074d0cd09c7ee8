#pragma once
// Re-diarization of a stored meeting: its system-channel recording run
// through the diarization program again (and, without a speaker count, the
// auto-merge guard), and the transcript relabelled when the new separation
// is worth applying.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/result.h"
#include "meeting/meeting_types.h"
#include "meeting/record/meeting_audio_files.h"
#include "meeting/speakers/diarization_run.h"
#include "meeting/speakers/speaker_merge.h"

namespace quelby::meeting {

// With a speaker count, a separation counts when two labels have this much
// speech each.
inline constexpr std::uint64_t kRediarizeMinSpeechMs = 3000;

struct RediarizeOptions {
  DiarizationRunOptions run;
  MergeGuardOptions guard;
  MeetingWavOptions wav;
};

// An error only when the run failed; nothing when there is no system
// segment, no turn, or fewer than two voices worth keeping; otherwise a
// relabelled copy of `segments` (mic-channel and locked segments unchanged).
core::Result<std::optional<std::vector<TranscriptSegment>>> rediarize_meeting_audio(
    const std::vector<TranscriptSegment>& segments, const std::filesystem::path& system_wav,
    std::uint8_t speaker_count_hint, const RediarizeOptions& options = {});

}  // namespace quelby::meeting
