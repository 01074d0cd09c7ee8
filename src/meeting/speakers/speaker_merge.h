#pragma once
// The auto-merge guard: repairs a diarization turn list without a given
// speaker count. Labels whose voices are alike (centroid similarity ≥ 0.8)
// merge, labels with under 6 s of speech fold into the most similar one
// with more; the turns are then renumbered.
#include <functional>
#include <span>
#include <vector>

#include "core/result.h"
#include "meeting/record/meeting_audio_files.h"
#include "meeting/speakers/diarization_run.h"

namespace quelby::meeting {

inline constexpr std::size_t kMergeAudioCap = 480000;      // 30 s per label
inline constexpr std::size_t kMergeEmbedMinimum = 16000;   // 1 s
inline constexpr std::uint64_t kMergeAbsorbLimitMs = 6000;

struct MergeGuardOptions {
  // Unset: compute_speaker_embedding.
  std::function<std::vector<float>(std::span<const float>)> embed;
};

// `audio`: the diarized channel, 16 kHz mono, of which only each label's
// first 30 s of turns is read (a long meeting's channel is never held
// whole). Changes nothing when the turns or the channel are empty or there
// are fewer than two labels; a read error changes nothing either and is
// answered.
core::Status diarization_auto_merge_guard(std::vector<DiarizationTurn>& turns, const MeetingWavBlockReader& audio,
                                          const MergeGuardOptions& options = {});
// The same over samples in memory.
void diarization_auto_merge_guard(std::vector<DiarizationTurn>& turns, std::span<const float> samples,
                                  const MergeGuardOptions& options = {});

}  // namespace quelby::meeting
