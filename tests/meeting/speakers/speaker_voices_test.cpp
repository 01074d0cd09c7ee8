// The guard on real speech: espeak-ng voices joined with sox into one
// channel, one voice split over two labels as the program sometimes does.
#include <gtest/gtest.h>

#include "core/process.h"
#include "meeting/record/meeting_audio_files.h"
#include "meeting/speakers/speaker_embeddings.h"
#include "meeting/speakers/speaker_merge.h"
#include "support/test_support.h"

namespace quelby::meeting {
namespace {

namespace fs = std::filesystem;

bool run_ok(const std::vector<std::string>& argv) {
  auto r = core::run_capture(argv, std::chrono::seconds(60));
  return r && r->status.success();
}

TEST(SpeakerVoices, OneVoiceSplitOverTwoLabelsIsMergedBack) {
  test::TempDir tmp;
  const auto part = [&](const char* name) { return (tmp.path() / name).string(); };
  ASSERT_TRUE(run_ok({"espeak-ng", "-v", "en-us+m3", "-w", part("a1.wav"),
                      "We looked at the quarterly numbers and the budget for next year."}));
  ASSERT_TRUE(run_ok({"espeak-ng", "-v", "en-us+m3", "-w", part("a2.wav"),
                      "Then we planned the garden party and the travel to Paris."}));
  ASSERT_TRUE(run_ok({"espeak-ng", "-v", "en-us+f4", "-p", "85", "-w", part("b.wav"),
                      "I think the hotel invoice still has to be paid by Friday, and the flight too."}));
  ASSERT_TRUE(run_ok({"sox", part("a1.wav"), part("a2.wav"), part("b.wav"), "-r", "16000", part("mix.wav")}));
  const auto mix = read_meeting_wav_16k(tmp.path() / "mix.wav");
  ASSERT_TRUE(mix);
  std::vector<std::uint64_t> ms;
  for (const char* p : {"a1.wav", "a2.wav", "b.wav"}) ms.push_back(read_meeting_wav_16k(tmp.path() / p)->size() / 16);
  std::vector<DiarizationTurn> turns{{"spk_3", 0, ms[0]}, {"spk_1", ms[0], ms[1]}, {"spk_2", ms[0] + ms[1], ms[2]}};
  const auto same = embedding_cosine_similarity(
      spectral_speaker_embedding(std::span(*mix).subspan(0, ms[0] * 16)),
      spectral_speaker_embedding(std::span(*mix).subspan(ms[0] * 16, ms[1] * 16)));
  const auto other = embedding_cosine_similarity(
      spectral_speaker_embedding(std::span(*mix).subspan(0, ms[0] * 16)),
      spectral_speaker_embedding(std::span(*mix).subspan((ms[0] + ms[1]) * 16, ms[2] * 16)));
  EXPECT_GT(same, 0.8);
  EXPECT_LT(other, 0.8);
  MergeGuardOptions options;
  options.embed = [](std::span<const float> a) { return spectral_speaker_embedding(a); };
  // The channel read in blocks from its file, as a stored meeting's is,
  // gives the turns the samples in memory give.
  auto from_file = turns;
  auto audio = open_meeting_wav_16k(tmp.path() / "mix.wav");
  ASSERT_TRUE(audio) << audio.error().message;
  ASSERT_TRUE(diarization_auto_merge_guard(from_file, *audio, options));
  diarization_auto_merge_guard(turns, *mix, options);
  // The second voice, short, is then folded into the now long first one.
  EXPECT_EQ(turns[0].speaker, "speaker_0");
  EXPECT_EQ(turns[1].speaker, "speaker_0");
  EXPECT_EQ(from_file, turns);
}

}  // namespace
}  // namespace quelby::meeting
