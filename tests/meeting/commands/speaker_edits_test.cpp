// The speaker arms' pure helpers: merges applied to the segments and the
// display order.
#include "meeting/commands/speaker_edits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelby::meeting {
namespace {

// Segments differ in channel, times and label alone. The assignment state is left unset, so a
// Locked state found later must come from the merge.
TranscriptSegment edit_seg(std::string channel, std::uint64_t s, std::uint64_t e, std::string speaker) {
  TranscriptSegment t;
  t.channel = std::move(channel);
  t.start_ms = s;
  t.end_ms = e;
  t.speaker = std::move(speaker);
  t.text = "words";
  return t;
}

// Labels in list order, so one comparison covers changed and untouched segments alike.
std::vector<std::string> edit_labels(const std::vector<TranscriptSegment>& segments) {
  std::vector<std::string> out;
  for (const auto& s : segments) out.push_back(s.speaker);
  return out;
}

TEST(SpeakerEdits, MergesRelabelOnlyNonMicSegmentsThatChange) {
  SpeakerMap map{{"speaker_1", "Alex"}};
  std::vector<TranscriptSegment> segs = {edit_seg("system", 0, 1, "speaker_2"), edit_seg("system", 1, 2, "speaker_1"),
                                         edit_seg("mic", 2, 3, "speaker_2"), edit_seg("system", 3, 4, "speaker_2")};
  // "Speaker 3" stands for the raw label speaker_2, one number lower, and "Alex" leads through the
  // map to speaker_1. Segments 0 and 3 therefore change, giving 2; the microphone segment keeps
  // speaker_2, and the merge into "You" relabels nothing.
  const std::vector<ConfirmedSpeakerMerge> merges = {{"Speaker 3", "Alex"}, {"Speaker 2", "You"}};
  EXPECT_EQ(meeting_merge_speakers_collect(merges, segs, map), 2u);
  EXPECT_EQ(edit_labels(segs), (std::vector<std::string>{"speaker_1", "speaker_1", "speaker_2", "speaker_1"}));
  EXPECT_EQ(segs[0].assignment_state, SpeakerAssignmentState::Locked);
  EXPECT_FALSE(segs[1].assignment_state);  // already the target: not counted, not locked
  EXPECT_FALSE(segs[2].assignment_state);

  // A merge into a name only the microphone carries is dropped.
  std::vector<TranscriptSegment> mic_only = {edit_seg("mic", 0, 1, "You"), edit_seg("system", 1, 2, "speaker_0")};
  EXPECT_EQ(meeting_merge_speakers_collect(std::vector<ConfirmedSpeakerMerge>{{"Speaker 1", "You"}}, mic_only, {}), 0u);
}


TEST(SpeakerEdits, DisplayOrderIsStableByStartThenChannelBytes) {
  const std::vector<TranscriptSegment> segs = {edit_seg("system", 500, 1, "a"), edit_seg("mic", 500, 1, "b"),
                                               edit_seg("system", 100, 1, "c"), edit_seg("mic", 500, 1, "d"),
                                               edit_seg("mi", 500, 1, "e")};
  // Index 2 starts at 100 and leads. At 500 the channels compare as bytes, "mi" before "mic"
  // before "system": 4, then 1 and 3 in their input order, then 0.
  EXPECT_EQ(meeting_segments_sorted_indices(segs), (std::vector<std::size_t>{2, 4, 1, 3, 0}));
}

}  // namespace
}  // namespace quelby::meeting
