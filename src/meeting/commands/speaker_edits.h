#pragma once
// Pure helpers the speaker and transcript arms call on a loaded record:
// confirmed speaker merges applied to the segments, and the segments'
// display order.
#include <cstdint>
#include <span>
#include <vector>

#include "meeting/meeting_types.h"

namespace quelby::meeting {

// Non-microphone segments shown as a merge's `from` take the raw label of
// its `to` and become locked; the number of segments that changed.
std::size_t meeting_merge_speakers_collect(std::span<const ConfirmedSpeakerMerge> merges,
                                           std::vector<TranscriptSegment>& segments, const SpeakerMap& speaker_map);

// Positions in display order: by start_ms, then channel bytes, else list order.
std::vector<std::size_t> meeting_segments_sorted_indices(std::span<const TranscriptSegment> segments);

}  // namespace quelby::meeting
