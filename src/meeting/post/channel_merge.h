#pragma once
// The microphone also hears the loudspeakers: microphone segments whose
// words largely repeat a system segment near them in time are echoes and
// leave the transcript before the channels are merged.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/meeting_types.h"

namespace quelby::meeting {

inline constexpr std::uint64_t kBleedToleranceMs = 1500;
inline constexpr std::size_t kBleedMinTokens = 4;  // more than three
inline constexpr float kBleedThreshold = 0.6f;

// One system segment as the test sees it; `tokens` sorted.
struct SystemBleedEntry {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::vector<std::string> tokens;
};

// Words split at white space, reduced to letters and digits, lower-cased.
std::vector<std::string> segment_word_tokens(std::string_view text);

// The segment is on "mic", has more than three tokens, and at least 60 % of
// them (each system token used as often as it occurs) are in a system entry
// within 1.5 s of it.
bool is_mic_bleed_duplicate(std::span<const SystemBleedEntry> entries, const TranscriptSegment& segment);

// Removes the echoes, keeping the order of the rest; the number removed.
std::size_t drop_mic_bleed_duplicates(std::vector<TranscriptSegment>& segments);

}  // namespace quelby::meeting
