/*
 * Checks how the recognised pieces of one channel become transcript records: which are dropped as
 * hallucinations, quiet acknowledgements or blanks, and how the text, labels and times of the
 * others are tidied. The tests go through filter(), which puts a block reader over samples in
 * memory or passes a null reader, so that no level can be measured. Tracks of constant level have
 * a known RMS, which lets a case sit just above the loudness limit.
 */
#include "meeting/post/segment_filters.h"

#include <gtest/gtest.h>

#include <limits>

#include "meeting/post/post_fixture.h"
#include "support/log_capture.h"

namespace quelby::meeting {
namespace {

// A channel of `ms` milliseconds at a constant level (RMS = |level|).
std::vector<float> level_track(std::uint64_t ms, float level) { return std::vector<float>(ms * 16, level); }

std::vector<TranscriptSegment> filter(std::vector<RecognizedSegment> pieces, std::uint64_t duration,
                                      const std::optional<std::vector<float>>& samples,
                                      std::string_view channel = "mic") {
  // The reader lives in this frame and is handed on as a bare pointer, so it has to outlast the
  // call below.
  std::optional<MeetingWavBlockReader> audio;
  if (samples) audio.emplace(MeetingWavBlockReader::of_samples(*samples));
  return channel_segments_to_transcript(std::move(pieces), channel, duration, audio ? &*audio : nullptr);
}

// The rule needs both a known phrase and a low level. Case, outer spaces and closing punctuation
// don't matter ("Okay...", " OK "), but the inner dot of "o.k." does, and "the budget is fine"
// stays even in full silence.
TEST(SegmentFilters, QuietAcknowledgementsGoLouderOnesAndUnmeasuredOnesStay) {
  const struct {
    const char* text;
    std::optional<float> level;  // none: no samples
    bool kept;
  } cases[] = {
      {"Thank you!", 0.01f, false}, {"Thank you!", 0.0200001f, true},  {"Okay...", 0.01f, false},
      {" OK ", 0.01f, false},       {"o.k.", 0.01f, true},        {"thanks so much", 0.01f, true},
      {"Merci", 0.0f, false},       {"the budget is fine", 0.0f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<std::vector<float>> samples;
    if (c.level) samples = level_track(2000, *c.level);
    auto out = filter({{c.text, 0, 1000}}, 2000, samples);
    EXPECT_EQ(out.size(), c.kept ? 1u : 0u);
  }
  // No level at all: the acknowledgement rule does not apply.
  EXPECT_EQ(filter({{"Thank you!", 0, 1000}}, 2000, std::nullopt).size(), 1u);
}

TEST(SegmentFilters, ALevelNeedsAPieceThatStartsInsideTheSamples) {
  // 0.001 is well below the 0.01 at which "Okay..." is dropped above, so a piece that is kept here
  // shows that no level was measured for it.
  const auto samples = level_track(1000, 0.001f);
  const struct {
    std::uint64_t start, end;
    bool kept;
  } cases[] = {
      {0, 500, false},  // measured: quiet
      {2000, 3000, true},  // starts past the samples: no level
      {500, 500, true},    // from == to: no level
      {800, 0, true},      // ends before it starts: no level
      {std::numeric_limits<std::uint64_t>::max() - 1, std::numeric_limits<std::uint64_t>::max(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(filter({{"okay", c.start, c.end}}, 1000, samples).size(), c.kept ? 1u : 0u);
  }
}

TEST(SegmentFilters, RecordsCarryTheChannelLabelTrimmedTextAndRepairedEnds) {
  // The blank piece gives no record, so "late one" is out[1] and "runs on" is out[3].
  auto out = filter({{"  first point  ", 5000, 5000},
                     {"   ", 1, 2},
                     {"late one", 70000, 0},
                     {"normal", 100, 900},
                     {"runs on", 59000, 75000}},
                    60000, std::nullopt, "system");
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].text, "first point");
  EXPECT_EQ(out[0].speaker, "Others");
  EXPECT_EQ(out[0].channel, "system");
  // An end that isn't after its start is replaced by the channel's end: 5000-5000 becomes
  // 5000-60000.
  EXPECT_EQ(out[0].end_ms, 60000u);
  // Nothing runs past the meeting's 60 s, however the recogniser timed it.
  EXPECT_EQ(out[1].start_ms, 60000u);
  EXPECT_EQ(out[1].end_ms, 60000u);
  EXPECT_EQ(out[2].end_ms, 900u);
  EXPECT_FALSE(out[2].assignment_state || out[2].wall_clock_iso || out[2].sequence_id);
  EXPECT_EQ(out[3].start_ms, 59000u);
  EXPECT_EQ(out[3].end_ms, 60000u);
  // A channel of unknown length keeps the recogniser's times.
  auto unknown = filter({{"late one", 70000, 71000}}, 0, std::nullopt, "system");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].end_ms, 71000u);
  EXPECT_EQ(channel_speaker_label("mic"), "You");
  // A channel with no label of its own is shown under its own name.
  EXPECT_EQ(channel_speaker_label("mixed"), "mixed");
}

TEST(SegmentFilters, HallucinationsAreDroppedWithTheirReasonAndBlanksSilently) {
  test::LogCapture logs;
  logs.clear();
  // No samples are given, so the first piece is dropped for its words alone.
  auto out = filter({{"Thanks for watching!", 0, 1000}, {" \t ", 0, 1}, {"we ship on monday", 0, 1000}}, 2000,
                    std::nullopt);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "we ship on monday");
  EXPECT_EQ(logs.count("Local Whisper meeting segment dropped"), 1u);
  EXPECT_EQ(logs.count("Thanks for watching"), 0u) << "transcripts are logged as counts";
}

}  // namespace
}  // namespace quelby::meeting
