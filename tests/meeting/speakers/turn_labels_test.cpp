// Turns onto segments: the label of the largest overlap, the split at a
// change of speaker, and the renumbering of generic labels.
#include "meeting/speakers/turn_labels.h"

#include <gtest/gtest.h>

namespace quelby::meeting {
namespace {

using Turns = std::vector<DiarizationTurn>;

// Builds a segment on the system channel. The wall clock and sequence id are fixed values that a
// test can look for in both halves after a split.
TranscriptSegment sys(std::string text, std::uint64_t s, std::uint64_t e, std::string speaker = "speaker_0") {
  TranscriptSegment seg;
  seg.text = std::move(text);
  seg.speaker = std::move(speaker);
  seg.start_ms = s;
  seg.end_ms = e;
  seg.channel = "system";
  seg.wall_clock_iso = "2026-12-17T10:00:06.000Z";
  seg.sequence_id = 41;
  return seg;
}

std::vector<std::string> labels(const std::vector<TranscriptSegment>& segs) {
  std::vector<std::string> out;
  for (const auto& s : segs) out.push_back(s.speaker);
  return out;
}

TEST(TurnLabels, SplitsAtTheSentenceEndNearestTheChange) {
  // 46 characters, the full stop at index 26.
  const std::string text = "The budget looks fine here. Next we review all";
  ASSERT_EQ(text.size(), 46u);
  std::vector<TranscriptSegment> segs{sys(text, 0, 6000)};
  // Set before the call, so the loop below can tell that both halves take the state over from the
  // segment.
  segs[0].assignment_state = SpeakerAssignmentState::Suggested;
  // A turn is label, start and duration. B runs from 2500 to 6000, so both turns overlap the
  // segment by 3500 ms, and they overlap each other from 2500 to 3500.
  apply_diarization_turns(segs, {{"A", 0, 3500}, {"B", 2500, 3500}});
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].text, "The budget looks fine here.");
  EXPECT_EQ(segs[0].speaker, "A");
  EXPECT_EQ(segs[0].start_ms, 0u);
  // The cut falls after the full stop, at character 27 of 46: 6000 × 27 / 46 = 3521.7, rounded
  // down. The second half starts at the same value, so no gap opens between them.
  EXPECT_EQ(segs[0].end_ms, 3521u);
  EXPECT_EQ(segs[1].text, "Next we review all");
  EXPECT_EQ(segs[1].speaker, "B");
  EXPECT_EQ(segs[1].start_ms, 3521u);
  EXPECT_EQ(segs[1].end_ms, 6000u);
  // The wall clock is copied as it is, not moved on by 3521 ms for the second half, and both
  // halves share one sequence id.
  for (const auto& s : segs) {
    EXPECT_EQ(s.channel, "system");
    EXPECT_EQ(s.assignment_state, SpeakerAssignmentState::Suggested);
    EXPECT_EQ(s.wall_clock_iso, "2026-12-17T10:00:06.000Z");
    EXPECT_EQ(s.sequence_id, 41u);
  }
}

TEST(TurnLabels, SplitsAtAWordGapWithoutSentenceEnds) {
  // 20 characters; the change lies at the middle: the blank nearest 10.
  std::vector<TranscriptSegment> segs{sys("alpha beta gamma del", 1000, 3000)};
  apply_diarization_turns(segs, {{"A", 0, 2000}, {"B", 2000, 5000}});
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].text, "alpha beta");
  EXPECT_EQ(segs[1].text, "gamma del");
  // The blank at index 10 gives 1000 + 2000 × 10 / 20 = 2000. The blank itself goes into neither
  // text.
  EXPECT_EQ(segs[0].end_ms, 2000u);
  EXPECT_EQ(labels(segs), (std::vector<std::string>{"A", "B"}));
}

TEST(TurnLabels, TwoCandidatesAtEqualDistanceTakeTheEarlier) {
  // t = 4 of 8 characters; the blanks at 3 and 5 both lie 1 away.
  std::vector<TranscriptSegment> segs{sys("abc d ef", 0, 8000)};
  // B starts at 4000 and lasts 4000, so each label covers half of the segment and the change falls
  // at 4000 ms.
  apply_diarization_turns(segs, {{"A", 0, 4000}, {"B", 4000, 4000}});
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].text, "abc");
  EXPECT_EQ(segs[1].text, "d ef");
}

// One segment, the turns laid over it, and the one label expected afterwards. Most segments start
// as "x", so a label taken from a turn can be told from one left alone.
struct NoSplitCase {
  const char* name;
  TranscriptSegment segment;
  Turns turns;
  std::string label;
};

// Two separate limits keep a segment whole. With 1300 and 700 ms the second share is 35 percent,
// so it is the 700 ms that is too short. With 8000 and 2000 ms the length would do, but 20 percent
// is below three tenths.
class TurnLabelsNoSplit : public ::testing::TestWithParam<NoSplitCase> {};

TEST_P(TurnLabelsNoSplit, KeepsOneSegment) {
  // The call edits the vector in place, so it gets a copy and the parameter still holds the
  // original text for the last check.
  std::vector<TranscriptSegment> segs{GetParam().segment};
  apply_diarization_turns(segs, GetParam().turns);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].speaker, GetParam().label);
  EXPECT_EQ(segs[0].text, GetParam().segment.text);
}

TranscriptSegment with_channel(TranscriptSegment s, std::string channel) {
  s.channel = std::move(channel);
  return s;
}
TranscriptSegment locked(TranscriptSegment s) {
  s.assignment_state = SpeakerAssignmentState::Locked;
  return s;
}

// In the gap case the segment's midpoint is 5500; the turns' midpoints are 500, 10000 and 7100, so
// C is nearest at 1600 away. In the saturated case A's start plus its duration passes the 64-bit
// limit; the sum must stop there and not wrap round, and B wins with its 50 ms. A mic or locked
// segment keeps its label whatever the turns say. Empty text and a single long word are still
// relabelled, they just offer no place to cut.
INSTANTIATE_TEST_SUITE_P(
    Cases, TurnLabelsNoSplit,
    ::testing::Values(
        NoSplitCase{"SecondOverlapOf700", sys("One. Two.", 0, 2000, "x"), {{"A", 0, 1300}, {"B", 1300, 700}}, "A"},
        NoSplitCase{"SecondOverlapBelowThreeTenths", sys("One. Two.", 0, 10000, "x"), {{"A", 0, 8000}, {"B", 8000, 2000}}, "A"},
        NoSplitCase{"SameLabel", sys("One. Two.", 0, 6000, "x"), {{"A", 0, 3000}, {"A", 3000, 3000}}, "A"},
        NoSplitCase{"OneLongWord", sys("Supercalifragilistic", 0, 6000, "x"), {{"A", 0, 3000}, {"B", 3000, 3000}}, "A"},
        NoSplitCase{"LargerOverlapWins", sys("hi", 0, 6000, "x"), {{"A", 0, 2000}, {"B", 2000, 4000}, {"C", 9000, 1}}, "B"},
        NoSplitCase{"MicChannel", with_channel(sys("One. Two.", 0, 6000, "me"), "mic"), {{"A", 0, 3000}, {"B", 3000, 3000}}, "me"},
        NoSplitCase{"Locked", locked(sys("One. Two.", 0, 6000, "Ann")), {{"A", 0, 3000}, {"B", 3000, 3000}}, "Ann"},
        NoSplitCase{"GapTakesTheNearestMidpoint", sys("hi", 5000, 6000, "x"), {{"A", 0, 1000}, {"B", 8000, 4000}, {"C", 7000, 200}}, "C"},
        NoSplitCase{"NoTurns", sys("hi", 0, 1000, "x"), {}, "x"},
        NoSplitCase{"EmptyText", sys("", 0, 6000, "x"), {{"A", 0, 3000}, {"B", 3000, 3000}}, "A"},
        NoSplitCase{"EndBeforeStart", sys("One. Two.", 6000, 0, "x"), {{"A", 0, 3000}, {"B", 3000, 3000}}, "B"},
        NoSplitCase{"SaturatedTurns", sys("a b", 0, 6000, "x"), {{"A", UINT64_MAX - 5, UINT64_MAX}, {"B", 100, 50}}, "B"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TurnLabels, OverlapsAreFoundWhereverTheTurnsLie) {
  // Many short turns, and one long turn that starts first but comes late in
  // the list: a segment inside both has equal overlaps, and the earlier in
  // the list wins.
  Turns turns;
  // Turn i covers i × 1000 up to the next thousand, so the short turns end at 200 s and only the
  // long one reaches beyond.
  for (std::uint64_t i = 0; i < 200; ++i) turns.push_back({i % 2 ? "odd" : "even", i * 1000, 1000});
  turns.push_back({"long", 0, 500'000});
  // The first segment lies inside turn 40 and the long turn, 1000 ms each. The second meets the
  // long turn alone. The third takes 600 ms from turn 99 and 600 from turn 100, against 1200 from
  // the long one.
  std::vector<TranscriptSegment> segs{sys("hi", 40'000, 41'000), sys("hi", 300'000, 301'000), sys("x", 99'400, 100'600)};
  apply_diarization_turns(segs, turns);
  EXPECT_EQ(labels(segs), (std::vector<std::string>{"even", "long", "long"}));
  // Reversed list order: the long turn comes first and wins the tie.
  std::reverse(turns.begin(), turns.end());
  std::vector<TranscriptSegment> again{sys("hi", 40'000, 41'000)};
  apply_diarization_turns(again, turns);
  EXPECT_EQ(again[0].speaker, "long");
}

TEST(TurnLabels, GenericLabelGrammar) {
  // The word in any case, then at most one blank or underscore, then digits to the end. Leading
  // zeros are allowed.
  for (const char* yes : {"speaker_0", "Speaker 12", "SPEAKER3", "sPeAkEr_007"}) EXPECT_TRUE(is_generic_speaker_label(yes)) << yes;
  // The no-break space (bytes C2 A0) does not count as a blank. Its literal is split before the 1
  // because a hex escape takes in every hex digit that follows.
  for (const char* no : {"Speaker", "speaker_", "Speaker 2b", "speaker__1", "speaker -1", "Others", "speaker\xc2\xa0" "1", " speaker_1"})
    EXPECT_FALSE(is_generic_speaker_label(no)) << no;
}

TEST(TurnLabels, RenumbersGenericLabelsByFirstAppearance) {
  std::vector<TranscriptSegment> segs{sys("a", 10000, 11000, "Speaker 2"), sys("b", 3000, 4000, "speaker_7"),
                                      sys("c", 0, 1000, "Others"), locked(sys("d", 12000, 13000, "Speaker 2")),
                                      sys("e", 20000, 21000, "speaker_7")};
  // Numbers go by start time and not by place in the list: speaker_7 is first heard at 3000 and
  // becomes speaker_0, Speaker 2 at 10000 becomes speaker_1. "Others" is not generic and uses up
  // no number.
  renumber_speaker_labels(segs);
  // The locked segment keeps "Speaker 2" although the unlocked one with the same label was
  // renamed.
  EXPECT_EQ(labels(segs), (std::vector<std::string>{"speaker_1", "speaker_0", "Others", "Speaker 2", "speaker_0"}));
}

TEST(TurnLabels, NeverRenamesOntoANameALockedSegmentKeeps) {
  // A locked segment keeps speaker_1: the second voice must not become it.
  std::vector<TranscriptSegment> segs{sys("a", 0, 1000, "speaker_5"), locked(sys("b", 2000, 3000, "speaker_1")),
                                      sys("c", 5000, 6000, "speaker_9"), sys("d", 7000, 8000, "speaker_1")};
  renumber_speaker_labels(segs);
  // speaker_5 → speaker_0, speaker_1 (second) keeps its name, speaker_9 → speaker_2.
  EXPECT_EQ(labels(segs), (std::vector<std::string>{"speaker_0", "speaker_1", "speaker_2", "speaker_1"}));

  // Here the locked segment is the last in time, so the names to keep have to be known before the
  // first label is given out.
  std::vector<TranscriptSegment> other{sys("a", 0, 1000, "speaker_5"), sys("b", 1000, 2000, "speaker_9"),
                                       locked(sys("c", 9000, 9500, "speaker_1"))};
  renumber_speaker_labels(other);
    // speaker_9 comes second but speaker_1 is kept: it becomes speaker_2.
  EXPECT_EQ(labels(other), (std::vector<std::string>{"speaker_0", "speaker_2", "speaker_1"}));
}

}  // namespace
}  // namespace quelby::meeting
