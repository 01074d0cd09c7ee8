// Speaker embeddings: the similarity, the spectral fallback and the
// filterbank features the model reads.
#include "meeting/speakers/speaker_embeddings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "core/process.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "test_paths.h"

namespace quelby::meeting {
namespace {

// A generated model of `outputs` values (made once per process).
std::filesystem::path speaker_model(int outputs = 512) {
  // Generating a model starts Python, so the result is kept per output size. The lock covers the
  // generation too, so that two callers cannot build the same model at once. The map holds the
  // temp folders until the process ends, which keeps the returned paths valid.
  static std::mutex mu;
  static std::map<int, std::shared_ptr<test::TempDir>> made;
  std::lock_guard lock(mu);
  auto& dir = made[outputs];
  if (!dir) {
    dir = std::make_shared<test::TempDir>();
    auto run = core::run_capture({"/usr/bin/python3", std::string(QUELBY_SOURCE_DIR) + "/tests/fixtures/gen_speaker_model.py",
                                  (dir->path() / "model.onnx").string(), "--outputs", std::to_string(outputs)},
                                 std::chrono::seconds(120));
    EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error().message);
  }
  return dir->path() / "model.onnx";
}

// A sine wave of n samples at 16 kHz, the rate that the expected bins and filters in these tests
// are worked out for.
std::vector<float> tone(std::size_t n, double hz, float amplitude = 0.3f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = amplitude * float(std::sin(2 * 3.141592653589793 * hz * double(i) / 16000.0));
  return v;
}

TEST(SpeakerEmbeddings, CosineSimilarity) {
  // Not of unit length, so the similarity comes out as 1 only if it divides by both lengths.
  const std::vector<float> a{0.3f, -1.2f, 2.0f};
  const std::vector<float> neg{-0.3f, 1.2f, -2.0f};
  EXPECT_NEAR(embedding_cosine_similarity(a, a), 1.0, 1e-12);
  EXPECT_NEAR(embedding_cosine_similarity(a, neg), -1.0, 1e-12);
  // Two zero vectors have no direction; the answer is 0 and not the NaN of 0/0.
  EXPECT_EQ(embedding_cosine_similarity(std::vector<float>(3, 0.0f), std::vector<float>(3, 0.0f)), 0.0);
  // 4 / (1 × 5) = 0.8.
  EXPECT_NEAR(embedding_cosine_similarity(std::vector<float>{1, 0}, std::vector<float>{4, 3}), 0.8, 1e-15);
}

TEST(SpeakerEmbeddings, SpectralFallback) {
  // Below 512 samples there is no full window, and silence has no length to divide by. Both give
  // 192 zeros.
  EXPECT_EQ(spectral_speaker_embedding(std::vector<float>(511, 0.5f)), std::vector<float>(192, 0.0f));
  EXPECT_EQ(spectral_speaker_embedding(std::vector<float>(1024, 0.0f)), std::vector<float>(192, 0.0f));
  // A bin is 16000 / 512 = 31.25 Hz wide, so 500 Hz falls exactly on one, and 3000 Hz on bin 96,
  // far away from it.
  const auto e = spectral_speaker_embedding(tone(16000, 500));
  ASSERT_EQ(e.size(), 192u);
  double norm = 0;
  for (float v : e) norm += double(v) * v;
  EXPECT_NEAR(norm, 1.0, 1e-5);
  // 500 Hz is bin 16 of 512 at 16 kHz.
  EXPECT_EQ(std::max_element(e.begin(), e.end()) - e.begin(), 16);
  EXPECT_LT(embedding_cosine_similarity(e, spectral_speaker_embedding(tone(16000, 3000))), 0.2);
}

TEST(SpeakerEmbeddings, PowerSpectrumMatchesADirectTransform) {
  // A frame has 400 samples but the transform has 512 points, so the rest counts as zeros. The
  // direct sum therefore stops at 400 while its angles divide by 512. Real input needs 512 / 2 + 1
  // = 257 bins.
  std::vector<float> frame(400);
  for (std::size_t i = 0; i < frame.size(); ++i)
    frame[i] = float(0.4 * std::sin(0.3 * double(i)) + 0.2 * std::cos(1.9 * double(i)) + 0.05 * double(i % 7));
  const auto power = speaker_power_spectrum(frame);
  ASSERT_EQ(power.size(), 257u);
  for (std::size_t k = 0; k < 257; ++k) {
    double re = 0, im = 0;
    for (std::size_t n = 0; n < frame.size(); ++n) {
      re += frame[n] * std::cos(2 * 3.141592653589793 * double(k * n) / 512.0);
      im -= frame[n] * std::sin(2 * 3.141592653589793 * double(k * n) / 512.0);
    }
    const double want = re * re + im * im;
    // The tolerance grows with the power but does not shrink below 1e-3, so bins near zero do not
    // fail on rounding.
    EXPECT_NEAR(power[k], want, 1e-3 * std::max(1.0, want)) << k;
  }
}

TEST(SpeakerEmbeddings, FilterbankFramesAndPeak) {
  // The first frame needs 400 samples and yields 80 values. With a step of 160 samples, 8240 give
  // 1 + (8240 − 400) / 160 = 50 frames.
  EXPECT_TRUE(speaker_fbank_features(std::vector<float>(399, 0.1f)).empty());
  EXPECT_EQ(speaker_fbank_features(std::vector<float>(400, 0.1f)).size(), 80u);
  EXPECT_EQ(speaker_fbank_features(std::vector<float>(8240, 0.1f)).size(), 50u * 80u);
  // Silence sits at the energy floor.
  const auto quiet = speaker_fbank_features(std::vector<float>(800, 0.0f));
  for (float v : quiet) EXPECT_FLOAT_EQ(v, float(std::log(1e-10)));
  // A 1 kHz tone peaks in the filter around 1 kHz and rises with loudness.
  const auto f = speaker_fbank_features(tone(4000, 1000));
  const auto loud = speaker_fbank_features(tone(4000, 1000, 0.6f));
  // The sixth frame: the rows lie one after another, 80 values each.
  const auto row = std::span(f).subspan(80 * 5, 80);
  const auto peak = std::max_element(row.begin(), row.end()) - row.begin();
  // mel(1000 Hz) is 1000, point 28.5 of the 82 between mel(20) and mel(7600).
  EXPECT_GE(peak, 26);
  EXPECT_LE(peak, 29);
  // Twice the amplitude is four times the power: + ln 4.
  EXPECT_NEAR(loud[80 * 5 + peak] - row[peak], std::log(4.0), 1e-3);
}

TEST(SpeakerEmbeddings, AnEmbedderWithoutModelAnswersSpectral) {
  // With no model or a path that does not exist, the caller still gets an embedding, the spectral
  // one of 192 values.
  SpeakerEmbedder none;
  EXPECT_EQ(none.compute(tone(20000, 440)).size(), 192u);
  SpeakerEmbedder missing(std::filesystem::path("/nonexistent/model.onnx"));
  EXPECT_EQ(missing.compute(tone(20000, 440)), spectral_speaker_embedding(tone(20000, 440)));
}

TEST(SpeakerEmbeddings, TheRunnerSeesFeaturesFromTheMinimumLengthOn) {
  std::vector<std::size_t> frames;
  SpeakerEmbedder embedder([&](std::span<const float> features, std::size_t t) -> std::optional<std::vector<float>> {
    EXPECT_EQ(features.size(), t * 80);
    frames.push_back(t);
    return std::vector<float>(512, 2.0f);
  });
  // One sample short of 50 frames, so the runner is passed over; its vector would have had 512
  // values.
  EXPECT_EQ(embedder.compute(tone(8239, 300)).size(), 192u);
  const auto e = embedder.compute(tone(8240, 300));
  ASSERT_EQ(e.size(), 512u);
  // The runner's 512 values of 2.0 have the length 2 × √512. Scaled to unit length each becomes 1
  // / √512, about 0.044.
  EXPECT_NEAR(e[0], 1.0 / std::sqrt(512.0), 1e-6);
  EXPECT_EQ(frames, std::vector<std::size_t>{50});
}

TEST(SpeakerEmbeddings, TheModelAnswersFromTheMinimumLengthOn) {
  // Capture starts before the first request, since that is when the model is loaded and logged.
  test::LogCapture log;
  log.clear();
  SpeakerEmbedder embedder(speaker_model());
  EXPECT_EQ(embedder.compute(tone(8239, 300)).size(), 192u);
  const auto low = embedder.compute(tone(8240, 300));
  ASSERT_EQ(low.size(), 512u);
  double norm = 0;
  for (float v : low) norm += double(v) * v;
  EXPECT_NEAR(norm, 1.0, 1e-5);
  // The same voice again, and a very different one.
  EXPECT_GT(embedding_cosine_similarity(low, embedder.compute(tone(16000, 300))), 0.95);
  EXPECT_LT(embedding_cosine_similarity(low, embedder.compute(tone(16000, 3500))), 0.8);
  // Three requests reach the model, but the load is logged once.
  EXPECT_EQ(log.count("[speaker] ERes2Net speaker embedding model loaded (512-dim, CPU)"), 1u);
}

TEST(SpeakerEmbeddings, AModelOfTheWrongSizeFallsBackWithAWarning) {
  test::LogCapture log;
  log.clear();
  // The model loads and runs, but its 256 values cannot be compared with embeddings of 512, so the
  // answer is the spectral one.
  SpeakerEmbedder embedder(speaker_model(256));
  const auto e = embedder.compute(tone(16000, 300));
  EXPECT_EQ(e, spectral_speaker_embedding(tone(16000, 300)));
  EXPECT_EQ(log.count("[speaker] Unexpected embedding dim 256, expected 512"), 1u);
}

TEST(SpeakerEmbeddings, TheModelIsLoadedOnceAtTheFirstRequest) {
  test::TempDir dir;
  const auto path = dir.path() / "model.onnx";
  {
    // Missing at the first request: spectral for the embedder's life.
    SpeakerEmbedder embedder(path);
    EXPECT_EQ(embedder.compute(tone(16000, 300)).size(), 192u);
    // The file is there now, yet the embedder does not try again. Its embeddings keep one size for
    // its whole life, which matters because they are compared with one another.
    std::filesystem::copy_file(speaker_model(), path);
    EXPECT_EQ(embedder.compute(tone(16000, 300)).size(), 192u);
  }
  SpeakerEmbedder embedder(path);
  EXPECT_EQ(embedder.compute(tone(16000, 300)).size(), 512u);
  // The loaded model no longer needs its file.
  std::filesystem::remove(path);
  EXPECT_EQ(embedder.compute(tone(16000, 300)).size(), 512u);
}

TEST(SpeakerEmbeddings, AFileThatIsNoModelFallsBack) {
  test::TempDir dir;
  // The file exists, so the failure comes from loading it; the caller gets the fallback and no
  // exception.
  test::write_file(dir.path() / "model.onnx", "not a model");
  SpeakerEmbedder embedder(dir.path() / "model.onnx");
  EXPECT_EQ(embedder.compute(tone(16000, 300)).size(), 192u);
}

}  // namespace
}  // namespace quelby::meeting
