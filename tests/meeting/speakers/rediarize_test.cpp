// Re-diarization of a stored meeting with the fake program: when the new
// separation is applied, and what stays as it was.
#include "meeting/speakers/rediarize.h"

#include <gtest/gtest.h>

#include "meeting/speakers/diarization_rig.h"
#include "support/log_capture.h"

namespace quelby::meeting {
namespace {

using test_rig::DiarizationRig;

// Feeds stored segments and a fake separation to rediarize_meeting_audio and checks which speaker
// labels change. The result has three outcomes: an error when the run fails, success without a
// value when the labels should stay, and a relabelled copy of the segments. That is why the tests
// look first at the result and then at the optional inside it. The fake's turns come from
// two_voices, whose boundary at 12 s decides which segment belongs to which voice.
TranscriptSegment seg(std::string channel, std::uint64_t s, std::uint64_t e, std::string speaker, std::string text = "words") {
  TranscriptSegment t;
  t.channel = std::move(channel);
  t.start_ms = s;
  t.end_ms = e;
  t.speaker = std::move(speaker);
  t.text = std::move(text);
  return t;
}

// Two voices: 0–12 s and 12 s on for `second_ms`.
std::string two_voices(std::uint64_t second_ms) {
  // Times are printed in seconds with three decimals, so 2500 ms becomes 2.500 and no millisecond
  // is lost.
  return fmt::format("SPEAKER s 1 0.000 12.000 <NA> <NA> spk_a <NA> <NA>\\n"
                     "SPEAKER s 1 12.000 {:.3f} <NA> <NA> spk_b <NA> <NA>\\n",
                     double(second_ms) / 1000.0);
}

bool same(const TranscriptSegment& a, const TranscriptSegment& b) {
  return a.text == b.text && a.speaker == b.speaker && a.start_ms == b.start_ms && a.end_ms == b.end_ms &&
         a.channel == b.channel && a.assignment_state == b.assignment_state && a.wall_clock_iso == b.wall_clock_iso &&
         a.sequence_id == b.sequence_id;
}

std::vector<TranscriptSegment> meeting_segments() {
  // Lies inside the second voice, from 12 s on, so it would be renamed if the lock were ignored.
  TranscriptSegment locked = seg("system", 13'000, 14'000, "Ann");
  locked.assignment_state = SpeakerAssignmentState::Locked;
  return {seg("mic", 0, 5'000, "You"), seg("system", 1'000, 6'000, "Speaker 4"), locked,
          seg("system", 12'500, 14'500, "speaker_3")};
}

TEST(Rediarize, WithoutSystemSegmentsTheProgramIsNotStarted) {
  DiarizationRig rig;
  // Turns the log on beforehand; otherwise an empty list of runs would prove nothing.
  rig.log_path();
  auto r = rediarize_meeting_audio({seg("mic", 0, 1000, "You")}, rig.wav(), 0);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(rig.runs().empty());
}

TEST(Rediarize, AHintNeedsTwoVoicesWithThreeSecondsEach) {
  test::LogCapture log;
  log.clear();
  DiarizationRig rig;
  // Half a second short of the 3000 ms that a voice needs when a hint is given.
  rig.fake("STDOUT", two_voices(2'500));
  auto r = rediarize_meeting_audio(meeting_segments(), rig.wav(), 2);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(log.count("[Quelby] rediarize(2): clustering could not separate voices (per-cluster speech ms: "
                      "{\"speaker_0\": 12000, \"speaker_1\": 2500}); labels unchanged"),
            1u);
}

TEST(Rediarize, AHintWithTwoVoicesRelabelsACopy) {
  DiarizationRig rig;
  // Exactly 3000 ms is enough: the limit is inclusive.
  rig.fake("STDOUT", two_voices(3'000));
  const auto before = meeting_segments();
  auto r = rediarize_meeting_audio(before, rig.wav(), 2);
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  const auto& got = **r;
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(same(got[0], before[0]));  // mic
  EXPECT_TRUE(same(got[2], before[2]));  // locked
  // 1 to 6 s falls in the first voice, 12.5 to 14.5 s in the second.
  EXPECT_EQ(got[1].speaker, "speaker_0");
  EXPECT_EQ(got[3].speaker, "speaker_1");
  EXPECT_EQ(before[1].speaker, "Speaker 4");  // the input is not changed
}

TEST(Rediarize, WithoutAHintTheGuardRunsAndOneVoiceLeftIsNothing) {
  DiarizationRig rig;
  rig.fake("STDOUT", two_voices(8'000));
  RediarizeOptions options;
  int embedded = 0;
  // Both voices get the same vector, so their similarity is 1 and the guard merges them into one.
  options.guard.embed = [&](std::span<const float>) {
    ++embedded;
    return std::vector<float>{1.0f, 0.0f};
  };
  // Twenty seconds cover both turns, 0 to 12 and 12 to 20 s. The rig's usual two seconds would
  // leave the second voice without audio, and the embedder would not be asked twice.
  auto r = rediarize_meeting_audio(meeting_segments(), rig.wav(20.0), 0, options);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(embedded, 2);
}

TEST(Rediarize, AnUnreadableWavSkipsTheGuardOnly) {
  test::LogCapture log;
  log.clear();
  DiarizationRig rig;
  rig.fake("STDOUT", two_voices(8'000));
  // The fake's turns do not depend on the audio, so the run succeeds and just the guard has
  // nothing to read.
  test::write_file(rig.dir() / "system.wav", "not a wav file");
  RediarizeOptions options;
  options.guard.embed = [](std::span<const float>) -> std::vector<float> {
    ADD_FAILURE() << "the guard ran";
    return {};
  };
  auto r = rediarize_meeting_audio(meeting_segments(), rig.dir() / "system.wav", 0, options);
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  EXPECT_EQ((**r)[1].speaker, "speaker_0");
  EXPECT_EQ((**r)[3].speaker, "speaker_1");
  EXPECT_EQ(log.count("[Quelby] rediarize: auto-merge guard skipped (system WAV unreadable): Failed to open WAV"), 1u);
}

TEST(Rediarize, AFailedRunIsTheError) {
  {
    // The inner block ends this rig, and with it its switches, before the next rig starts.
    DiarizationRig rig;
    rig.fake("STDERR", "bad model\\n");
    rig.fake("EXIT", "1");
    auto r = rediarize_meeting_audio(meeting_segments(), rig.wav(), 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Diarization sidecar failed: bad model");
  }
  // No turns at all: nothing.
  DiarizationRig quiet;
  auto none = rediarize_meeting_audio(meeting_segments(), quiet.wav(), 3);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace quelby::meeting
