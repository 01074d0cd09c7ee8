/*
 * Finds microphone segments that echo the loudspeakers and erases them from a transcript. The
 * system segments are first turned into entries with sorted tokens; each microphone segment is
 * then compared with those entries by time and by its share of matching words, and one entry that
 * passes both tests is enough. Both token lists must be sorted, because the matching walks them
 * side by side.
 */
#include "meeting/post/channel_merge.h"

#include <algorithm>
#include <limits>

#include "stt_local/hallucination_filter.h"

namespace quelby::meeting {

namespace {

// Stops at 0 where the unsigned subtraction would wrap: 1200 ms gives 0, 2000 ms gives 500.
std::uint64_t minus_tolerance(std::uint64_t ms) { return ms > kBleedToleranceMs ? ms - kBleedToleranceMs : 0; }

std::uint64_t plus_tolerance(std::uint64_t ms) {
  return ms > std::numeric_limits<std::uint64_t>::max() - kBleedToleranceMs ? std::numeric_limits<std::uint64_t>::max() : ms + kBleedToleranceMs;
}

// Both sorted: how many of `mic` the bag `system` can match, each of its
// tokens once per occurrence.
std::size_t bag_matches(const std::vector<std::string>& mic, const std::vector<std::string>& system) {
  std::size_t matches = 0;
  auto a = mic.begin();
  auto b = system.begin();
  while (a != mic.end() && b != system.end()) {
    if (*a < *b) {
      ++a;
    } else if (*b < *a) {
      ++b;
    } else {
      ++matches;
      ++a;
      ++b;
    }
  }
  return matches;
}

bool is_duplicate_with_tokens(std::span<const SystemBleedEntry> entries, const TranscriptSegment& segment,
                              std::vector<std::string> tokens) {
  const std::size_t n = tokens.size();
  if (n < kBleedMinTokens) return false;
  std::sort(tokens.begin(), tokens.end());
  const std::uint64_t low = minus_tolerance(segment.start_ms);
  const std::uint64_t high = plus_tolerance(segment.end_ms);
  for (const auto& entry : entries) {
    // Both ranges are widened, so a gap of up to 3000 ms still counts: speech ending at 10000 and
    // an entry starting at 13000 meet at 11500.
    if (high < minus_tolerance(entry.start_ms) || plus_tolerance(entry.end_ms) < low) continue;
    const std::size_t matches = bag_matches(tokens, entry.tokens);
    // Matches are not summed over entries. Of 5 tokens, 3 matches pass (0.6); of 4 tokens, 2 do
    // not (0.5).
    if (static_cast<float>(matches) / static_cast<float>(n) >= kBleedThreshold) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> segment_word_tokens(std::string_view text) { return stt_local::transcript_word_tokens(text); }

bool is_mic_bleed_duplicate(std::span<const SystemBleedEntry> entries, const TranscriptSegment& segment) {
  if (segment.channel != "mic") return false;
  return is_duplicate_with_tokens(entries, segment, segment_word_tokens(segment.text));
}

std::size_t drop_mic_bleed_duplicates(std::vector<TranscriptSegment>& segments) {
  std::vector<SystemBleedEntry> entries;
  for (const auto& s : segments) {
    if (s.channel != "system") continue;
    SystemBleedEntry e{s.start_ms, s.end_ms, segment_word_tokens(s.text)};
    std::sort(e.tokens.begin(), e.tokens.end());
    entries.push_back(std::move(e));
  }
  if (entries.empty()) return 0;
  const std::size_t before = segments.size();
  std::erase_if(segments, [&](const TranscriptSegment& s) { return is_mic_bleed_duplicate(entries, s); });
  return before - segments.size();
}

}  // namespace quelby::meeting
