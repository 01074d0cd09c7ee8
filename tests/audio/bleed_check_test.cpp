/*
 * Runs meeting_bleed_energy_check on synthetic noise whose relation to the system audio is known
 * in advance, so the verdict and the measured fields can be predicted. Seeded Gaussian noise
 * stands for the system audio, and a weighted mix of two independent noises stands for a
 * microphone that hears part of it. The tests then vary one thing at a time: likeness, level,
 * slice length, and samples that are not finite. Every call passes the microphone first and the
 * system audio second, and swapping the two can change the verdict.
 */
#include "audio/bleed_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace quelby::audio {
namespace {

// Gaussian noise of standard deviation `sigma`, the same for one seed.
std::vector<float> bleed_noise(std::size_t n, float sigma, unsigned seed) {
  // The generator's sequence is fixed by the standard but the distribution's algorithm is not, so
  // the values may differ between standard libraries. That is why levels are checked with a
  // tolerance.
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, sigma);
  std::vector<float> out(n);
  for (auto& s : out) s = dist(gen);
  return out;
}

// a * y + b * z, z independent of y: the correlation with y is about
// a / sqrt(a^2 + b^2) when y and z have the same level.
std::vector<float> bleed_mix(const std::vector<float>& y, float a, const std::vector<float>& z, float b) {
  // The length follows y and z is not checked, so z must hold at least as many samples as y.
  std::vector<float> out(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) out[i] = a * y[i] + b * z[i];
  return out;
}

// With weight 0 the second operand adds nothing for finite samples; y is passed again only because
// it has the right length.
std::vector<float> bleed_scaled(const std::vector<float>& y, float a) { return bleed_mix(y, a, y, 0.0f); }

// Long enough for chance to matter little: two independent runs of this length correlate by about
// 1 / sqrt(48000) = 0.005.
constexpr std::size_t kN = 48000;

TEST(BleedCheck, EmptySlicesHaveNothingToCompare) {
  const auto y = bleed_noise(100, 0.1f, 1);
  for (auto [mic, sys] : {std::pair{std::span<const float>{}, std::span<const float>(y)},
                          std::pair{std::span<const float>(y), std::span<const float>{}}}) {
    const auto c = meeting_bleed_energy_check(mic, sys);
    EXPECT_EQ(c.verdict, BleedVerdict::empty);
    // Exact zeros, even for the level of the side that does have samples: an empty slice ends the
    // comparison before anything is reported.
    EXPECT_EQ(c.correlation, 0.0f);
    EXPECT_EQ(c.residual_ratio, 0.0f);
    EXPECT_EQ(c.explained, 0.0f);
    EXPECT_EQ(c.mic_rms, 0.0f);
    EXPECT_EQ(c.system_rms, 0.0f);
  }
}

TEST(BleedCheck, ScaledCopiesOfTheSystemAudio) {
  const auto y = bleed_noise(kN, 0.1f, 2);
  const auto half = meeting_bleed_energy_check(bleed_scaled(y, 0.5f), y);
  EXPECT_NEAR(half.correlation, 1.0f, 1e-4);
  EXPECT_NEAR(half.residual_ratio, 0.0f, 1e-4);
  EXPECT_NEAR(half.explained, 1.0f, 1e-4);
  // Half of 0.1 is 0.05. The microphone is then at 0.5 times the system level, well under the 1.25
  // mark.
  EXPECT_NEAR(half.mic_rms, 0.05f, 2e-3);
  EXPECT_NEAR(half.system_rms, 0.1f, 2e-3);
  EXPECT_EQ(half.verdict, BleedVerdict::strong_bleed);

  // Louder than the loudspeakers by more than 1.25: only likely.
  const auto twice = meeting_bleed_energy_check(bleed_scaled(y, 2.0f), y);
  EXPECT_NEAR(twice.correlation, 1.0f, 1e-4);
  EXPECT_EQ(twice.verdict, BleedVerdict::likely_bleed);
}

TEST(BleedCheck, SilentSystemAudioReportsTheMicrophoneLevel) {
  const auto x = bleed_noise(kN, 0.1f, 3);
  const std::vector<float> zeros(kN, 0.0f);
  const auto c = meeting_bleed_energy_check(x, zeros);
  EXPECT_EQ(c.correlation, 0.0f);
  // With no system energy there is nothing to fit, so the whole microphone signal counts as
  // residual: ratio 1, explained 0, and no NaN from dividing by zero.
  EXPECT_EQ(c.residual_ratio, 1.0f);
  EXPECT_EQ(c.explained, 0.0f);
  EXPECT_NEAR(c.mic_rms, 0.1f, 2e-3);
  EXPECT_EQ(c.system_rms, 0.0f);
  EXPECT_EQ(c.verdict, BleedVerdict::no_bleed);
}

TEST(BleedCheck, VerdictsAlongTheLikeness) {
  const auto y = bleed_noise(kN, 0.1f, 4);
  const auto z = bleed_noise(kN, 0.1f, 5);
  struct Case {
    const char* what;
    // Weights of the system audio and of the unrelated voice. Squares adding up to 1 keep the
    // microphone at the system's level: 0.8 and 0.6 give 0.64 + 0.36.
    float a, b;
    BleedVerdict expected;
  };
  // The second and third rows have nearly the same correlation and differ in level: sqrt(1.33^2 +
  // 0.44^2) is about 1.4, above 1.25, which turns strong into likely.
  const Case cases[] = {
      {"unrelated voice", 0.0f, 1.0f, BleedVerdict::no_bleed},
      {"correlation about 0.95 at the same level", 0.95f, 0.31f, BleedVerdict::strong_bleed},
      {"correlation about 0.95, 1.4 times as loud", 1.33f, 0.44f, BleedVerdict::likely_bleed},
      {"correlation about 0.8", 0.8f, 0.6f, BleedVerdict::likely_bleed},
      {"correlation about 0.65", 0.65f, 0.76f, BleedVerdict::weak_bleed},
      {"correlation about 0.4", 0.4f, 0.92f, BleedVerdict::no_bleed},
  };
  for (const auto& c : cases) {
    const auto r = meeting_bleed_energy_check(bleed_mix(y, c.a, z, c.b), y);
    EXPECT_EQ(r.verdict, c.expected) << c.what << ": correlation " << r.correlation << " residual "
                                     << r.residual_ratio << " explained " << r.explained;
    // A least-squares fit explains the square of the correlation.
    EXPECT_NEAR(r.explained, r.correlation * r.correlation, 1e-3) << c.what;
  }
}

TEST(BleedCheck, QuietSignalsAreNotJudged) {
  const auto y = bleed_noise(kN, 0.01f, 6);
  // A perfect copy, but the microphone at about 0.005 RMS.
  const auto quiet_mic = meeting_bleed_energy_check(bleed_scaled(y, 0.5f), y);
  EXPECT_NEAR(quiet_mic.mic_rms, 0.005f, 2e-4);
  EXPECT_NEAR(quiet_mic.correlation, 1.0f, 1e-4);
  EXPECT_EQ(quiet_mic.verdict, BleedVerdict::no_bleed);

  // Now the system side is the quiet one at 0.003, with the microphone three times louder at about
  // 0.009. A perfect copy is still not called bleed.
  const auto quiet_sys = bleed_noise(kN, 0.003f, 7);
  EXPECT_EQ(meeting_bleed_energy_check(bleed_scaled(quiet_sys, 3.0f), quiet_sys).verdict, BleedVerdict::no_bleed);
}

TEST(BleedCheck, OnlyTheCommonPrefixCounts) {
  const auto y = bleed_noise(kN, 0.1f, 8);
  auto x = bleed_scaled(y, 0.5f);
  const auto unrelated = bleed_noise(kN, 0.3f, 9);
  // If this tail were counted, the microphone level would be about sqrt((0.05^2 + 0.3^2) / 2) =
  // 0.22 instead of 0.05.
  x.insert(x.end(), unrelated.begin(), unrelated.end());
  const auto c = meeting_bleed_energy_check(x, y);
  EXPECT_EQ(c.verdict, BleedVerdict::strong_bleed);
  // In the swapped call below, the microphone is at 0.1 against a system prefix at 0.05. That
  // ratio of 2 is why it gets only the likely verdict.
  EXPECT_NEAR(c.mic_rms, 0.05f, 2e-3);
  // The other way round too.
  EXPECT_EQ(meeting_bleed_energy_check(y, x).verdict, BleedVerdict::likely_bleed);
}

TEST(BleedCheck, NanFallsThroughToNoBleedWithFieldsInRange) {
  const auto y = bleed_noise(kN, 0.1f, 10);
  auto x = bleed_scaled(y, 0.5f);
  x[100] = std::numeric_limits<float>::quiet_NaN();
  auto nan_sys = y;
  nan_sys[7] = std::numeric_limits<float>::quiet_NaN();
  auto inf_sys = y;
  inf_sys[7] = std::numeric_limits<float>::infinity();
  using Pair = std::pair<const std::vector<float>*, const std::vector<float>*>;
  // One bad sample is enough to spoil any sum it enters. The pairs hold pointers, so the
  // initializer list does not copy the long vectors.
  for (auto [mic, sys] : {Pair{&x, &y}, Pair{&y, &nan_sys}, Pair{&y, &inf_sys}}) {
    const auto c = meeting_bleed_energy_check(*mic, *sys);
    EXPECT_EQ(c.verdict, BleedVerdict::no_bleed);
    EXPECT_EQ(c.residual_ratio, 1.0f);
    EXPECT_EQ(c.explained, 0.0f);
  }
}

}  // namespace
}  // namespace quelby::audio
