#pragma once
// Diarization turns onto transcript segments: each unlocked system-channel
// segment takes the label of the turn it overlaps most, and one that clearly
// spans a change of speaker is cut in two at the most plausible sentence end
// (else word gap) of its text. Generic labels are then renumbered by first
// appearance.
#include <string_view>
#include <vector>

#include "meeting/meeting_types.h"
#include "meeting/speakers/diarization_run.h"

namespace quelby::meeting {

inline constexpr std::uint64_t kSplitMinOverlapMs = 800;
inline constexpr double kSplitMinOverlapShare = 0.3;

// Same order; a split segment is replaced by its two halves.
void apply_diarization_turns(std::vector<TranscriptSegment>& segments, const std::vector<DiarizationTurn>& turns);

// "speaker" in any ASCII case, an optional "_" or blank, then ASCII digits.
bool is_generic_speaker_label(std::string_view label);

// Generic labels renamed speaker_{n} by first (start_ms, position), locked
// segments counted but never renamed; a name a locked segment keeps is not
// given to another label.
void renumber_speaker_labels(std::vector<TranscriptSegment>& segments);

}  // namespace quelby::meeting
