// The diarization run against the fake program: its command line, both
// output forms, label renumbering, and the failures a user can meet.
#include "meeting/speakers/diarization_run.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/processors.h"
#include "meeting/speakers/diarization_rig.h"

namespace quelby::meeting {
namespace {

using test_rig::DiarizationRig;
using Turns = std::vector<DiarizationTurn>;

// Checks the diarization run at two levels. Parsing, renumbering, thread count and time limit are
// called directly with chosen values, while run_speaker_diarization starts the fake program that
// the rig copies into a temp folder. The fake's output, exit code and delays come from environment
// variables, so a test sets them before the run. A result holds either the turns, already
// renumbered, or an error whose message is compared word for word.
TEST(DiarizationRun, PassesTheNineArgumentsForEachHint) {
  DiarizationRig rig;
  // Switches the fake's argument log on. Without this call before the first run nothing would be
  // recorded, and runs() would find no file.
  rig.log_path();
  const auto wav = rig.wav();
  ASSERT_TRUE(run_speaker_diarization(wav, 3));
  ASSERT_TRUE(run_speaker_diarization(wav, 0));
  const auto runs = rig.runs();
  ASSERT_EQ(runs.size(), 2u);
  // Worked out from the machine's own processor count, so the expected arguments hold on any test
  // machine.
  const std::string threads = std::to_string(diarization_thread_count(core::usable_processor_count()));
  const auto models = rig.models_dir();
  const std::vector<std::string> hinted{
      "--segmentation.pyannote-model=" + (models / "sherpa-onnx-pyannote-segmentation-3-0" / "model.onnx").string(),
      "--segmentation.num-threads=" + threads,
      "--embedding.model=" + (models / "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx").string(),
      "--embedding.num-threads=" + threads,
      "--clustering.num-clusters=3",
      "--clustering.cluster-threshold=0.55",
      "--min-duration-on=0.2",
      "--min-duration-off=0.5",
      wav.string()};
  EXPECT_EQ(runs[0], hinted);
  auto unhinted = hinted;
  // A hint of 0 means the number of speakers is unknown: the cluster count becomes -1 and the
  // threshold rises from 0.55 to 0.7. The other seven arguments stay the same.
  unhinted[4] = "--clustering.num-clusters=-1";
  unhinted[5] = "--clustering.cluster-threshold=0.7";
  EXPECT_EQ(runs[1], unhinted);
}

TEST(DiarizationRun, ThreadCount) {
  // Four threads are the ceiling; below that the processor count is used as it is.
  EXPECT_EQ(diarization_thread_count(16), 4u);
  EXPECT_EQ(diarization_thread_count(4), 4u);
  EXPECT_EQ(diarization_thread_count(2), 2u);
  EXPECT_EQ(diarization_thread_count(1), 1u);
  EXPECT_EQ(diarization_thread_count(0), 2u);  // unknown
}

struct OutputCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  std::string output;
  Turns turns;  // before renumbering
};

class DiarizationOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(DiarizationOutput, Parses) { EXPECT_EQ(parse_diarization_output(GetParam().output), GetParam().turns); }

// Where a time too large for 64 bits ends up: it is held at the maximum instead of wrapping round.
constexpr std::uint64_t kMax = UINT64_MAX;

// RTTM lines give start and length, dash lines start and end: 0.318 to 6.865 s becomes start 318
// and length 6865 − 318 = 6547 ms. A dash line whose end is not after its start is dropped, and
// words after the label are ignored. RTTM times that are no numbers at all drop their line, but
// NaN and negative values count as 0, and 1e30, 1e400 and inf as the maximum.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiarizationOutput,
    ::testing::Values(
        OutputCase{"Rttm", "SPEAKER meeting 1 12.340 3.210 <NA> <NA> speaker_01 <NA> <NA>\r\n", {{"speaker_01", 12340, 3210}}},
        OutputCase{"Dashes", "0.318 -- 6.865 speaker_00\n", {{"speaker_00", 318, 6547}}},
        OutputCase{"OnlyRttmWhenBoth",
                   "0.000 -- 1.000 speaker_09\n  SPEAKER f 1 2.0 1.5 <NA> <NA> spk_b\nprogress 50%\n",
                   {{"spk_b", 2000, 1500}}},
        OutputCase{"DashesWithoutTimeOrder", "2.0 -- 2.0 a\n3.0 -- 1.0 b\n4 -- 5 c extra\n", {{"c", 4000, 1000}}},
        OutputCase{"RttmWithBadTokens",
                   "SPEAKER f 1 x 1.0 <NA> <NA> a\nSPEAKER f 1 1.0 y <NA> <NA> b\nSPEAKER f 1 1.0\n"
                   "SPEAKER f 1 1.0 2.0 <NA> <NA> c\n",
                   {{"c", 1000, 2000}}},
        OutputCase{"HostileTimes",
                   "SPEAKER f 1 NaN 1.0 <NA> <NA> a\nSPEAKER f 1 -3.5 1e30 <NA> <NA> b\n"
                   "SPEAKER f 1 +1.5 inf <NA> <NA> c\nSPEAKER f 1 1e400 -inf <NA> <NA> d\n",
                   {{"a", 0, 1000}, {"b", 0, kMax}, {"c", 1500, kMax}, {"d", kMax, 0}}},
        OutputCase{"Nothing", "Started\nDone\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiarizationRun, RenumbersByFirstStartInOneMapping) {
  // The turns are out of time order on purpose, and "speaker_1" is both an old label and a new
  // one. Renaming label by label in place would turn speaker_02 into speaker_1 and then, with the
  // old speaker_1, into speaker_2.
  Turns turns{{"speaker_07", 4000, 10}, {"speaker_02", 1000, 10}, {"speaker_07", 500, 10}, {"speaker_1", 9000, 1}};
  renumber_turn_speakers(turns);
  // speaker_07 starts first at 500; speaker_02 second; speaker_1 last, and
  // no label is renamed twice on the way.
  EXPECT_EQ(turns, (Turns{{"speaker_0", 4000, 10}, {"speaker_1", 1000, 10}, {"speaker_0", 500, 10}, {"speaker_2", 9000, 1}}));
  // An empty list has no first start to look for and must pass through unharmed.
  Turns none;
  renumber_turn_speakers(none);
  EXPECT_TRUE(none.empty());
}

TEST(DiarizationRun, ReadsTheProgramsOutputAndRenumbers) {
  DiarizationRig rig;
  // The doubled backslash puts a backslash and an n into the variable; the fake writes them as a
  // line break.
  rig.fake("STDOUT",
           "SPEAKER system 1 4.000 2.000 <NA> <NA> speaker_07 <NA> <NA>\\n"
           "SPEAKER system 1 1.000 2.500 <NA> <NA> speaker_02 <NA> <NA>\\n");
  // Text on standard error is no failure by itself and must not mix with the turns.
  rig.fake("STDERR", "loading models\\n");
  auto turns = run_speaker_diarization(rig.wav(), 0);
  ASSERT_TRUE(turns) << turns.error().message;
  // The turns keep the order of the program's lines; just the labels follow the start times.
  // speaker_02 starts first, at 1000 ms, and so becomes speaker_0 although it was printed second.
  EXPECT_EQ(*turns, (Turns{{"speaker_1", 4000, 2000}, {"speaker_0", 1000, 2500}}));
}

TEST(DiarizationRun, LastNonEmptyLine) {
  // Lines of nothing but white space are skipped from the end. The line ending goes, the carriage
  // return included, but the blank after "cause" stays.
  EXPECT_EQ(last_nonempty_line("first\nthe cause \r\n\n   \n"), "the cause ");
  EXPECT_EQ(last_nonempty_line(" \n\t\r\n"), std::nullopt);
  EXPECT_EQ(last_nonempty_line(""), std::nullopt);
}

struct FailureCase {
  const char* name;
  // Name and value of the switches handed to rig.fake(), without their common prefix.
  std::vector<std::pair<std::string, std::string>> fake;
  std::string message;
};

class DiarizationFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DiarizationFailure, IsTheErrorShown) {
  DiarizationRig rig;
  // Set before the run, because a program receives its environment when it starts.
  for (const auto& [k, v] : GetParam().fake) rig.fake(k, v);
  auto turns = run_speaker_diarization(rig.wav(), 2);
  ASSERT_FALSE(turns);
  EXPECT_EQ(turns.error().message, GetParam().message);
}

// The user sees the last line of standard error that is not blank, behind a fixed prefix. The exit
// code does not show up in the text; with blank output a fixed sentence stands in.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiarizationFailure,
    ::testing::Values(
        FailureCase{"LastLineOfStandardError",
                    {{"STDERR", "loading\\nInvalid sample rate 8000\\n\\n   \\n"}, {"EXIT", "1"}},
                    "Diarization sidecar failed: Invalid sample rate 8000"},
        FailureCase{"NoDetails", {{"STDERR", " \\n"}, {"EXIT", "3"}},
                    "Diarization sidecar failed: Diarization binary exited without details"},
        // Megabytes of log lines first: the pipes are drained while it runs
        // and the last line is the one shown.
        FailureCase{"FloodedStandardError",
                    {{"FLOOD", "6000000"}, {"STDERR", "out of memory\\n"}, {"EXIT", "1"}},
                    "Diarization sidecar failed: out of memory"},
        FailureCase{"FloodAloneShowsItsLastLine", {{"FLOOD", "3000000"}, {"EXIT", "7"}},
                    "Diarization sidecar failed: segmentation progress: processing chunk of the recording ..."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiarizationRun, FloodedStandardErrorWithSuccessStillReadsTheTurns) {
  DiarizationRig rig;
  // If standard error were left unread, the program would block on a full pipe and the run would
  // end in the time limit instead of turns.
  rig.fake("FLOOD", "5000000");
  rig.fake("STDOUT", "0.5 -- 1.5 speaker_00\\n");
  auto turns = run_speaker_diarization(rig.wav(), 0);
  ASSERT_TRUE(turns) << turns.error().message;
  EXPECT_EQ(*turns, (Turns{{"speaker_0", 500, 1000}}));
}

TEST(DiarizationRun, AHangingProgramIsStoppedAtTheTimeLimit) {
  DiarizationRig rig;
  rig.fake("EXIT", "hang");
  DiarizationRunOptions options;
  // With no share for the audio the limit is 300 ms, whatever the length of the WAV. The message
  // counts in whole seconds and rounds up, hence "within 1 s".
  options.time_limit_base = std::chrono::milliseconds(300);
  options.time_limit_per_audio = 0;
  const auto started = std::chrono::steady_clock::now();
  auto turns = run_speaker_diarization(rig.wav(), 0, options);
  ASSERT_FALSE(turns);
  EXPECT_EQ(turns.error().kind, core::ErrorKind::Timeout);
  EXPECT_EQ(turns.error().message, "Diarization sidecar failed: no answer within 1 s, the program was stopped");
  // A wide bound, so that a slow machine passes, yet one that fails if the run waits for the
  // hanging program.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(DiarizationRun, TimeLimitGrowsWithTheAudio) {
  using std::chrono::milliseconds;
  // With the audio length unknown the base of five minutes stands alone. Known audio adds its own
  // length: 7,200,000 + 300,000 = 7,500,000 ms.
  EXPECT_EQ(diarization_time_limit(std::nullopt), milliseconds(300'000));
  EXPECT_EQ(diarization_time_limit(7'200'000), milliseconds(7'500'000));  // two hours: 2 h 5 min
  DiarizationRunOptions options;
  // The product is far beyond what milliseconds can hold, so the limit must stop at the maximum;
  // converting such a double to an integer would be undefined.
  options.time_limit_per_audio = 1e300;
  EXPECT_EQ(diarization_time_limit(7'200'000, options), milliseconds::max());
}

TEST(DiarizationRun, MissingFilesAreTheirOwnMessages) {
  {
    // Models missing but the program present: the models message.
    DiarizationRig rig(false);
    rig.install_program();
    auto r = run_speaker_diarization(rig.wav(), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Diarization models not downloaded. Please download them from Settings.");
  }
  {
    // The reverse case: models in place, program missing.
    DiarizationRig rig(false);
    rig.install_models();
    auto r = run_speaker_diarization(rig.wav(), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Speaker recognition is not ready yet. Open Settings → Meetings and download the speaker recognition "
              "files, then try again.");
  }
  {
    DiarizationRig rig;
    // The byte 0xff cannot occur in UTF-8. The file does not exist either, but the message about
    // the path is the one expected.
    auto r = run_speaker_diarization(rig.dir() / "bad\xff.wav", 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Invalid WAV path");
  }
  {
    // A program that cannot be started.
    DiarizationRig rig;
    // The file stays in place without its execute bits, so it is found and the failure comes from
    // the launch itself.
    std::filesystem::permissions(rig.program(), std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::remove);
    auto r = run_speaker_diarization(rig.wav(), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Failed to launch diarization binary " + rig.program().string());
  }
}

}  // namespace
}  // namespace quelby::meeting
