/*
 * Relabels speakers in a segment list the caller has loaded and works out the order in which
 * segments are shown. Neither function locks, loads or saves, so those steps stay with the caller.
 */
#include "meeting/commands/speaker_edits.h"

#include <algorithm>
#include <numeric>

#include "meeting/record/meeting_paths.h"

namespace quelby::meeting {

std::size_t meeting_merge_speakers_collect(std::span<const ConfirmedSpeakerMerge> merges,
                                           std::vector<TranscriptSegment>& segments, const SpeakerMap& speaker_map) {
  const auto pairs = meeting_collect_speaker_names(merges, segments, speaker_map);
  if (pairs.empty()) return 0;
  std::size_t changed = 0;
  for (auto& segment : segments) {
    if (segment.channel == "mic") continue;
    const std::string shown = meeting_speaker_display_name(segment.speaker, speaker_map);
    const auto pair = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == shown; });
    // A segment that already carries the target label keeps its assignment state and is not
    // counted.
    if (pair == pairs.end() || segment.speaker == pair->second) continue;
    segment.speaker = pair->second;
    segment.assignment_state = SpeakerAssignmentState::Locked;
    ++changed;
  }
  return changed;
}

std::vector<std::size_t> meeting_segments_sorted_indices(std::span<const TranscriptSegment> segments) {
  std::vector<std::size_t> order(segments.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Segments (500, "mic"), (200, "system"), (200, "mic") give 2, 1, 0: the equal starts are
  // settled by channel, and full ties keep list order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = segments[a];
    const auto& y = segments[b];
    if (x.start_ms != y.start_ms) return x.start_ms < y.start_ms;
    return x.channel < y.channel;  // std::string compares bytes as unsigned char
  });
  return order;
}

}  // namespace quelby::meeting
