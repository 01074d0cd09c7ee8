/*
 * Checks when a mic segment counts as the echo of a system segment and is removed from a
 * transcript. The tests build segments with seg() and hand a list to drop_mic_bleed_duplicates,
 * which edits it in place and returns how many it removed; they then look at what is left. Case
 * and punctuation do not separate two words, as the token test shows.
 */
#include "meeting/post/channel_merge.h"

#include <gtest/gtest.h>

namespace quelby::meeting {
namespace {

TranscriptSegment seg(std::string channel, std::string text, std::uint64_t start, std::uint64_t end) {
  TranscriptSegment s;
  s.channel = std::move(channel);
  s.speaker = s.channel == "mic" ? "You" : "Others";
  s.text = std::move(text);
  s.start_ms = start;
  s.end_ms = end;
  return s;
}

TEST(ChannelMerge, TokensIgnorePunctuationAndCase) {
  EXPECT_EQ(segment_word_tokens("Hello, World!"), segment_word_tokens("hello world"));
  // A run of punctuation alone gives no token, and lower-casing reaches beyond ASCII: Ü becomes ü.
  EXPECT_EQ(segment_word_tokens("  Ünïcode -- TEST  "), (std::vector<std::string>{"ünïcode", "test"}));
}

TEST(ChannelMerge, EchoesGoByShareOfWordsAndTime) {
  const struct {
    const char* name;
    TranscriptSegment mic;
    TranscriptSegment system;
    bool removed;
  } cases[] = {
      {"three words never", seg("mic", "we are done", 0, 1000), seg("system", "we are done", 0, 1000), false},
      {"three of five", seg("mic", "alpha beta gamma delta epsilon", 0, 1000), seg("system", "alpha beta gamma", 0, 1000),
       true},
      {"two of five", seg("mic", "alpha beta gamma delta epsilon", 0, 1000), seg("system", "alpha beta", 0, 1000), false},
      {"repeats count once each", seg("mic", "yes yes yes yes", 0, 1000), seg("system", "yes", 0, 1000), false},
      {"near at 4900", seg("mic", "the plan is ready now", 0, 2000), seg("system", "the plan is ready now", 4900, 6000),
       true},
      {"far at 5100", seg("mic", "the plan is ready now", 0, 2000), seg("system", "the plan is ready now", 5100, 6000),
       false},
      {"window clamps at zero", seg("mic", "the plan is ready now", 100, 200), seg("system", "the plan is ready now", 1000, 1700),
       true},
      {"system after mic ends long ago", seg("mic", "the plan is ready now", 10000, 12000),
       seg("system", "the plan is ready now", 0, 6900), false},
      {"mixed is no mic", seg("mixed", "the plan is ready now", 0, 1000), seg("system", "the plan is ready now", 0, 1000),
       false},
  };
  // Three of five mic words (0.6) make an echo, two of five (0.4) do not, and four times "yes"
  // against one matches 1 of 4. A mic end at 2000 and a system start at 4900 are 2900 ms apart and
  // still near; 5100 makes it 3100, too far.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TranscriptSegment> list{c.mic, c.system};
    EXPECT_EQ(drop_mic_bleed_duplicates(list), c.removed ? 1u : 0u);
    EXPECT_EQ(list.size(), c.removed ? 1u : 2u);
    // Holds in both outcomes: the mic entry is the one that goes, and a kept pair stays in order.
    EXPECT_EQ(list.back().channel, "system");
  }
}

TEST(ChannelMerge, OnlyOneChannelOrTimesNearTheEndChangeNothing) {
  std::vector<TranscriptSegment> mics{seg("mic", "one two three four", 0, 1), seg("mic", "one two three four", 0, 1)};
  EXPECT_EQ(drop_mic_bleed_duplicates(mics), 0u);
  EXPECT_EQ(mics.size(), 2u);
  std::vector<TranscriptSegment> systems{seg("system", "one two three four", 0, 1)};
  EXPECT_EQ(drop_mic_bleed_duplicates(systems), 0u);
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // This close to the top of the range, widening a time window must not wrap round to zero, or the
  // echo would be missed.
  std::vector<TranscriptSegment> edge{seg("mic", "one two three four", top - 10, top), seg("system", "one two three four", top - 5, top),
                                      seg("mic", "keep this one please", 0, 10)};
  EXPECT_EQ(drop_mic_bleed_duplicates(edge), 1u);
  ASSERT_EQ(edge.size(), 2u);
  EXPECT_EQ(edge[0].channel, "system");
  EXPECT_EQ(edge[1].text, "keep this one please");
}

}  // namespace
}  // namespace quelby::meeting
