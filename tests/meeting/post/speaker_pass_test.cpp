// The speaker pass against the diarization program's fake, and audio
// retention on real files (a non-empty folder in a WAV file's place makes
// its delete fail).
#include "meeting/post/speaker_pass.h"

#include <gtest/gtest.h>

#include "meeting/post/post_fixture.h"
#include "meeting/post/processing_status.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"

namespace quelby::meeting {
namespace {

namespace fs = std::filesystem;

// The speaker is the channel's plain label, as it stands before any pass, and the text carries the
// start time so that segments can be told apart.
TranscriptSegment seg(std::string channel, std::uint64_t start, std::uint64_t end) {
  TranscriptSegment s;
  s.channel = std::move(channel);
  s.speaker = s.channel == "mic" ? "You" : "Others";
  s.text = "words at " + std::to_string(start);
  s.start_ms = start;
  s.end_ms = end;
  return s;
}

// In an RTTM line the fourth and fifth fields are start and length in seconds, so these turns
// cover 1-3 s and 5-7 s, exactly the two system segments that pass() builds. The line ends are a
// literal backslash and n here, because the text travels in an environment variable.
constexpr const char* kTwoSpeakers =
    "SPEAKER system 1 1.000 2.000 <NA> <NA> speaker_0 <NA> <NA>\\n"
    "SPEAKER system 1 5.000 2.000 <NA> <NA> speaker_1 <NA> <NA>\\n";
// The same turns under one name, so the pass finds a single distinct speaker.
constexpr const char* kOneSpeaker =
    "SPEAKER system 1 1.000 2.000 <NA> <NA> speaker_0 <NA> <NA>\\n"
    "SPEAKER system 1 5.000 2.000 <NA> <NA> speaker_0 <NA> <NA>\\n";

// Runs the pass against the fake program, whose answers are set through environment variables. The
// segments are rebuilt for each pass, but the meeting, the recorded events and the variables last
// for the whole test, so a second pass in the same test sees what the first one left there.
class SpeakerPassTest : public test::RecordingShell {
protected:
  void SetUp() override {
    start();
    test_post::install_diarization(true, true);
    // Eight seconds of tone, long enough to hold the last turn, which ends at 7 s.
    test_post::write_wav(dir / "system.wav", test_post::tone(16000 * 8));
    meeting.id = "01JSPEAKERPASS000000000001";
  }
  // The speakers of mic 0-1 s, system 1-3 s and 5-7 s after the pass.
  std::vector<std::string> pass(const SpeakerPassOptions& o, bool* deferred = nullptr,
                                const fs::path& wav = {}) {
    segments = {seg("mic", 0, 1000), seg("system", 1000, 3000), seg("system", 5000, 7000)};
    const bool d = local_speaker_pass(commands::app_emit(h()), meeting, segments, wav.empty() ? dir / "system.wav" : wav, o);
    if (deferred) *deferred = d;
    std::vector<std::string> out;
    for (const auto& s : segments) out.push_back(s.speaker);
    return out;
  }
  // Counts over the whole test, not per pass: a pass that stops early shows as a total that hasn't
  // grown.
  std::size_t status_82() {
    std::size_t n = 0;
    for (auto& [name, p] : events()) n += name == kMeetingProcessingStatusEvent && p["progress"] == 82;
    return n;
  }
  void fake(const std::string& name, const std::string& value) {
    // The variable stays set until the fixture goes, so switches add up: a later fake("EXIT", ...)
    // still runs with the STDOUT given before it.
    env.push_back(std::make_unique<test::ScopedEnvVar>("QUELBY_FAKE_DIARIZATION_" + name, value));
  }

  test::WhisperModelsHome roaming;  // first: the diarization files go below it
  test::TempDir dir;
  Meeting meeting;
  std::vector<TranscriptSegment> segments;
  // Declared last and so destroyed first: the variables go before the folders that their values
  // point into.
  std::vector<std::unique_ptr<test::ScopedEnvVar>> env;
};

TEST_F(SpeakerPassTest, AGivenCountRunsThePassWithoutTheGuard) {
  fake("STDOUT", kTwoSpeakers);
  fake("LOG", (dir / "runs.log").string());
  SpeakerPassOptions o;
  // Three are asked for and two found, and the two are kept. The count only goes to the program as
  // an argument. Both turns last 2 s, which the guard would fold into one, so two names in the
  // result mean that it didn't run.
  o.expected_speakers = 3;
  o.save_audio = true;
  // Starts as the opposite of the expected answer, so that an untouched variable can't pass for a
  // result.
  bool deferred = true;
  EXPECT_EQ(pass(o, &deferred), (std::vector<std::string>{"You", "speaker_0", "speaker_1"}));
  EXPECT_FALSE(deferred);
  EXPECT_FALSE(meeting.speaker_pass_pending);
  EXPECT_EQ(status_82(), 1u);
  EXPECT_NE(test::read_file(dir / "runs.log").find("--clustering.num-clusters=3"), std::string::npos)
      << test::read_file(dir / "runs.log");
}

TEST_F(SpeakerPassTest, NoCountDefersWhileTheAudioIsKeptAndRunsWithTheGuardOtherwise) {
  fake("STDOUT", kTwoSpeakers);
  fake("LOG", (dir / "runs.log").string());
  SpeakerPassOptions o;
  o.expected_speakers = 0;
  o.save_audio = true;
  test::LogCapture logs;
  logs.clear();
  bool deferred = false;
  // With no count and the audio kept, the work is put off: the labels stay, the meeting is marked
  // as pending and no status goes out.
  EXPECT_EQ(pass(o, &deferred), (std::vector<std::string>{"You", "Others", "Others"}));
  EXPECT_TRUE(deferred);
  EXPECT_TRUE(meeting.speaker_pass_pending);
  EXPECT_FALSE(fs::exists(dir / "runs.log")) << "the program ran";
  EXPECT_EQ(status_82(), 0u);
  // Audio not kept: the pass runs now. Two turns of 2 s each are too little
  // speech to stand alone, so the guard folds them into one speaker.
  meeting.speaker_pass_pending = false;
  o.save_audio = false;
  // The labels equal those of the deferred pass, so the run log and the "only 1 distinct speaker"
  // line are what prove that the program ran and its two speakers were merged.
  EXPECT_EQ(pass(o, &deferred), (std::vector<std::string>{"You", "Others", "Others"}));
  EXPECT_FALSE(deferred);
  EXPECT_FALSE(meeting.speaker_pass_pending);
  EXPECT_TRUE(fs::exists(dir / "runs.log"));
  EXPECT_EQ(logs.count("diarizer found only 1 distinct speaker; system stays as 'Others'"), 1u);
  // An unreadable file skips the guard and keeps both speakers.
  test::write_file(dir / "broken.wav", "not a wav");
  // The fake still gives its two turns for a file that isn't a WAV, so only the guard's own
  // reading fails, and the speakers found are kept.
  EXPECT_EQ(pass(o, nullptr, dir / "broken.wav"), (std::vector<std::string>{"You", "speaker_0", "speaker_1"}));
  EXPECT_EQ(logs.count("[meeting-processing] auto-merge guard skipped (system WAV unreadable): "), 1u);
}

TEST_F(SpeakerPassTest, EveryFailureLeavesOthers) {
  SpeakerPassOptions o;
  o.expected_speakers = 2;
  test::LogCapture logs;
  logs.clear();
  const std::vector<std::string> others{"You", "Others", "Others"};
  fake("STDOUT", kOneSpeaker);
  // One speaker tells no more than "Others" does, so the label isn't replaced by speaker_0.
  EXPECT_EQ(pass(o), others);
  EXPECT_EQ(logs.count("diarizer found only 1 distinct speaker"), 1u);
  fake("EXIT", "3");
  fake("STDERR", "boom");
  EXPECT_EQ(pass(o), others);
  EXPECT_EQ(logs.count("[meeting-processing] diarization failed (system stays as 'Others'): "), 1u);
  // One status for each of the two passes so far: it goes out before the result is known, even
  // when the program then fails.
  EXPECT_EQ(status_82(), 2u);
  o.diarization_enabled = false;
  EXPECT_EQ(pass(o), others);
  // Still 2: a pass that is switched off returns before it reports progress.
  EXPECT_EQ(status_82(), 2u);
  o.diarization_enabled = true;
  // The models stay in place; the missing program is enough to skip the pass.
  fs::remove(stt_local::diarization_binary_dir() / std::string(stt_local::kDiarizationNames.program));
  EXPECT_EQ(pass(o), others);
  EXPECT_EQ(logs.count("[meeting-processing] diarization skipped (models or binary not installed)"), 1u);
  EXPECT_EQ(status_82(), 2u);
}

TEST_F(SpeakerPassTest, NoTurnsAtAllChangeNothing) {
  SpeakerPassOptions o;
  o.expected_speakers = 0;
  o.save_audio = false;
  test::LogCapture logs;
  logs.clear();
  // No STDOUT switch is set here, so the fake reports no turns, and the pass ends without an error
  // and without new labels.
  EXPECT_EQ(pass(o), (std::vector<std::string>{"You", "Others", "Others"}));
  EXPECT_EQ(logs.count("[meeting-processing] diarization produced 0 RTTM turns"), 1u);
}

TEST(SortSegmentsByStart, StableAcrossChannels) {
  // Two segments start at 100 with mic listed first. They must come out in that order, which a
  // sort that isn't stable doesn't promise.
  std::vector<TranscriptSegment> list{seg("system", 500, 900), seg("mic", 100, 200), seg("system", 100, 300),
                                      seg("mic", 0, 50)};
  sort_segments_by_start(list);
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const auto& s : list) got.emplace_back(s.channel, s.start_ms);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{
                     {"mic", 0}, {"mic", 100}, {"system", 100}, {"system", 500}}));
}

TEST(DiscardMeetingAudio, KeptAudioStaysAndAFailedDeleteStillClearsThePaths) {
  test::TempDir dir;
  Meeting m;
  m.id = "m";
  m.audio_mic_path = (dir / "mic.wav").string();
  m.audio_system_path = (dir / "system.wav").string();
  test::write_file(dir / "mic.wav", "x");
  // A delete that isn't recursive fails on a folder with something in it, which stands in for a
  // file that can't be removed.
  fs::create_directories(dir / "system.wav" / "inside");
  SpeakerPassOptions keep;
  keep.save_audio = true;
  discard_meeting_audio_if_not_kept(m, dir.path(), keep);
  EXPECT_TRUE(fs::exists(dir / "mic.wav"));
  EXPECT_TRUE(m.audio_mic_path);
  SpeakerPassOptions drop;
  drop.save_audio = false;
  test::LogCapture logs;
  logs.clear();
  discard_meeting_audio_if_not_kept(m, dir.path(), drop);
  EXPECT_FALSE(fs::exists(dir / "mic.wav"));
  EXPECT_TRUE(fs::exists(dir / "system.wav"));
  EXPECT_EQ(logs.count("[meeting-processing] could not discard "), 1u);  // replay.wav absent: no warning
  // Both paths are cleared although system.wav is still on disk, so the record no longer offers
  // audio that was meant to go.
  EXPECT_FALSE(m.audio_mic_path);
  EXPECT_FALSE(m.audio_system_path);
}

}  // namespace
}  // namespace quelby::meeting
