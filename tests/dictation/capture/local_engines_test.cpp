// The engine-side helpers: the quiet-audio boost, the temporary WAV, the
// Parakeet hot words and the keyword extractor, and the stage's silence trim.
#include "dictation/capture/local_engines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include "dictation/capture/transcription.h"
#include "settings/app_settings.h"
#include "text/initial_prompt.h"
#include "text/text_options.h"

namespace quelby::dictation {
namespace {

// Checks the engine helpers mostly with literal inputs and results worked out by hand: the gain
// for quiet audio, samples scaled and written as a 16-bit WAV, keywords picked from text, hot
// words joined into a file, and trailing silence cut. The Whisper tests go one level up and run a
// whole batch transcription against a lambda in place of the GPU server, which records what it was
// handed, so boost and prompt are checked where they leave the stage. The WAV and hot-word tests
// write real files and remove them at their end.
std::vector<float> engines_constant(std::size_t n, float rms) { return std::vector<float>(n, rms); }

TEST(LowAudioBoost, GainFollowsTheRmsWithinItsBand) {
  struct Case {
    float rms;
    std::optional<float> gain;
  };
  // The gain lifts the RMS to 0.05 but stops at 20: 0.004 x 12.5 = 0.05, while 0.001 would need 50
  // and gets 20. At 0.02 the audio is loud enough to be left alone, and a zero or almost zero RMS
  // gives no gain, so silence is not amplified.
  for (const Case& c : {Case{0.02f, std::nullopt}, Case{0.001f, 20.0f}, Case{0.004f, 12.5f},
                        Case{0.00000005f, std::nullopt}, Case{0.0f, std::nullopt}}) {
    const auto gain = low_audio_gain(engines_constant(1600, c.rms));
    ASSERT_EQ(gain.has_value(), c.gain.has_value()) << c.rms;
    if (gain) {
      EXPECT_NEAR(*gain, *c.gain, 1e-3) << c.rms;
    }
  }
}

// A gain of 20 turns 0.9 into 18, which must come out as full scale, while 0.01 becomes 0.2 and
// stays below the limit. NaN is a case of its own because every ordering comparison with it is
// false, so a plain clamp can let it through.
TEST(LowAudioBoost, BoostedSamplesStayInRangeAndNanBecomesZero) {
  const std::vector<float> in = {0.9f, -0.9f, 0.01f, std::numeric_limits<float>::quiet_NaN()};
  const auto out = apply_gain(in, 20.0f);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], -1.0f);
  EXPECT_FLOAT_EQ(out[2], 0.2f);
  EXPECT_EQ(out[3], 0.0f);
}

TEST(TempWav, EachCallGetsItsOwnFileWithTheRoundedSamples) {
  const std::vector<float> samples = {0.5f, -1.5f, std::numeric_limits<float>::quiet_NaN(), 0.25f};
  auto a = write_temp_wav(samples);
  auto b = write_temp_wav(samples);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // same millisecond, still two files
  EXPECT_EQ(a->filename().string().rfind("quelby-parakeet-", 0), 0u);
  std::ifstream in(*a, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A 44-byte header and four samples of two bytes each, 52 bytes in all. The test must stop here
  // on a mismatch, since the lambda below indexes into these bytes.
  ASSERT_EQ(bytes.size(), 44u + 8u);
  auto sample = [&](std::size_t i) {
    // The low byte comes first. Going through uint8_t keeps a negative char from spreading its
    // sign bits over the other half: the bytes 01 80 give 0x8001, or 32769, which is -32767 as
    // int16_t.
    return static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[44 + 2 * i]) |
                                     (static_cast<std::uint8_t>(bytes[45 + 2 * i]) << 8));
  };
  EXPECT_EQ(sample(0), 16384);   // 16383.5 rounds away from zero
  EXPECT_EQ(sample(1), -32767);  // clamped to -1 first
  EXPECT_EQ(sample(2), 0);       // NaN
  // 0.25 x 32767 = 8191.75, so truncating instead of rounding would give 8191.
  EXPECT_EQ(sample(3), 8192);
  std::filesystem::remove(*a);
  std::filesystem::remove(*b);
}

TEST(ExtractKeywords, CapitalisedWordsComeFirstWithoutStopWordsOrShortTokens) {
  EXPECT_EQ(extract_keywords("Meeting with Anna about the Q3 roadmap and rollout plan", 30),
            (std::vector<std::string>{"Meeting", "Anna", "roadmap", "rollout", "plan"}));
  // Dashes around a word are stripped, a bare number is no keyword, and repeats are found without
  // regard to case. The first spelling stays, so the later Hello does not replace hello.
  EXPECT_EQ(extract_keywords("--hello-- 1234 hello Hello", 30), (std::vector<std::string>{"hello"}));
  EXPECT_EQ(extract_keywords("Zürich liegt östlich, Zürich", 30), (std::vector<std::string>{"Zürich", "liegt", "östlich"}));
  // The second argument caps the list, here after two of four usable words.
  EXPECT_EQ(extract_keywords("alpha bravo charlie delta", 2), (std::vector<std::string>{"alpha", "bravo"}));
}

TEST(ParakeetHotwords, DictionaryVocabularyAndContextInOrderWithoutRepeats) {
  settings::AppSettings s = settings::app_settings_default();
  // An empty replacement adds no line, while gh brings both of its sides. Neither the single x nor
  // the 51-character replacement reaches the file.
  s.custom_dictionary = {{"Kubernetes", ""}, {"gh", "GitHub"}, {"x", std::string(51, 'y')}};
  // The lower-case repeat gives way to the dictionary's spelling, and Postgres loses its outer
  // spaces.
  s.user_vocabulary = {"kubernetes", "  Postgres  "};
  auto path = write_parakeet_hotwords_file(text::text_options_from_settings(s).prompt, std::string("Deploying Terraform now"), std::string("Code code-editor"));
  ASSERT_TRUE(path);
  std::ifstream in(*path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Words from the surrounding text come before those of the application, and no newline follows
  // the last entry.
  EXPECT_EQ(text, "Kubernetes\ngh\nGitHub\nPostgres\nDeploying\nTerraform\nCode\ncode-editor");
  std::filesystem::remove(*path);

  settings::AppSettings empty = settings::app_settings_default();
  EXPECT_FALSE(write_parakeet_hotwords_file(text::text_options_from_settings(empty).prompt, std::nullopt, std::nullopt));
}

// The recognisers on their inputs, with a stand-in GPU server: no shell.
struct EngineCall {
  stt_local::DecodeOptions decode;
  // A copy, because the span handed to the lambda only views audio that belongs to the caller.
  std::vector<float> samples;
  std::optional<std::string> prompt;
};

EngineInputs engines_with_gpu_server(std::vector<EngineCall>& calls, std::optional<std::string> answer) {
  auto services = std::make_shared<DictationServices>();
  // calls is captured by reference, so the test's vector must outlive the returned inputs; answer
  // is copied into the lambda.
  services->cuda_server_transcribe = [&calls, answer](const stt_local::DecodeOptions& decode,
                                                      std::span<const float> samples,
                                                      const std::optional<std::string>& prompt) {
    calls.push_back({decode, {samples.begin(), samples.end()}, prompt});
    return answer;
  };
  EngineInputs inputs;
  inputs.services = services;
  inputs.target_app = [] { return std::optional<std::string>("Code code-editor"); };
  inputs.surrounding = [] { return std::optional<std::string>("Dear Anna,"); };
  return inputs;
}

TEST(WhisperBatch, QuietAudioReachesTheGpuServerBoostedWithTheCapturesPrompt) {
  std::vector<EngineCall> calls;
  const EngineInputs inputs = engines_with_gpu_server(calls, "hello there");
  settings::AppSettings s = settings::app_settings_default();
  s.whisper_model = "small";
  s.language = "de";
  s.user_vocabulary = {"Quelby"};
  const DictationOptions options = dictation_options_from_settings(s);

  auto r = transcribe_whisper_batch(inputs, options, engines_constant(1600, 0.001f), true);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text, "hello there");
  EXPECT_EQ(r->model_label, "small");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].decode, options.decode);
  EXPECT_FLOAT_EQ(calls[0].samples[0], 0.02f) << "boosted 20 times";
  const auto want = text::build_whisper_initial_prompt(options.text.prompt, text::DictionaryPart::Dictionary,
                                                       "Code code-editor", "Dear Anna,", "de",
                                                       text::PromptCaller::Dictation);
  EXPECT_EQ(calls[0].prompt, want);
  // The expected prompt comes from the real builder, so the equality above would also hold if both
  // sides lacked the vocabulary word.
  EXPECT_NE(want.value_or("").find("Quelby"), std::string::npos);

  // Not a dictation: no dictionary in the prompt; loud audio is not boosted.
  calls.clear();
  ASSERT_TRUE(transcribe_whisper_batch(inputs, options, engines_constant(1600, 0.3f), false));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FLOAT_EQ(calls[0].samples[0], 0.3f);
  EXPECT_EQ(calls[0].prompt.value_or("").find("Quelby"), std::string::npos);
}

TEST(WhisperBatch, WithoutAnAnswerOrALocalEngineItSaysLocalTranscriptionIsUnavailable) {
  std::vector<EngineCall> calls;
  const EngineInputs inputs = engines_with_gpu_server(calls, std::nullopt);
  auto r = transcribe_whisper_batch(inputs, DictationOptions{}, engines_constant(1600, 0.3f), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Local transcription is not available");
  EXPECT_EQ(calls.size(), 1u) << "the GPU server was asked first";
}

TEST(TrailingSilenceTrim, KeepsTheLastLoudWindowAndTwoTenthsOfASecond) {
  // Flipping the sign on each sample keeps the mean near zero while the RMS is 0.3, far above the
  // 0.008 threshold used below.
  auto loud_then_silent = [](std::size_t loud, std::size_t silent) {
    std::vector<float> v;
    for (std::size_t i = 0; i < loud; ++i) v.push_back(i % 2 ? 0.3f : -0.3f);
    v.resize(loud + silent, 0.0f);
    return v;
  };
  struct Case {
    const char* label;
    std::vector<float> samples;
    std::size_t want;
  };
  // At 16 kHz, 3200 samples are 0.2 s. In the last case the sound ends at sample 16000, so 19200
  // of 48000 samples stay. Audio without a loud window comes back whole instead of being cut to
  // nothing.
  const std::vector<Case> cases = {
      {"3200 samples are never trimmed", loud_then_silent(0, 3200), 3200},
      {"a loud last window keeps everything", loud_then_silent(4801, 0), 4801},
      {"no loud window: nothing trimmed", loud_then_silent(0, 48000), 48000},
      {"loud window then 2 s of silence", loud_then_silent(16000, 32000), 16000 + 3200},
  };
  for (const auto& c : cases) EXPECT_EQ(trimmed_length(c.samples, 0.008f), c.want) << c.label;
}

TEST(CenteredRms, IgnoresTheOffset) {
  std::vector<float> v;
  // The samples alternate between 0.25 and 0.75 around a mean of 0.5, so the deviation is 0.25; an
  // RMS that kept the offset would give about 0.56.
  for (int i = 0; i < 1000; ++i) v.push_back(0.5f + (i % 2 ? 0.25f : -0.25f));
  EXPECT_NEAR(centered_rms(v), 0.25, 1e-6);
}

}  // namespace
}  // namespace quelby::dictation
