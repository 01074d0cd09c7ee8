#include "audio/samples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quelby::audio {
namespace {

TEST(Samples, StdDevIsExactForConstantSignals) {
  struct Case {
    std::vector<float> samples;
    float expected;
  };
  const Case cases[] = {
      {{}, 0.0f},
      {{0.25f}, 0.0f},
      {std::vector<float>(1000, 0.1f), 0.0f},  // a plain float mean misses 0.1 and reports a spread
      {std::vector<float>(4097, -0.7f), 0.0f},
      {{1.0f, -1.0f}, 1.0f},
      {{2, 4, 4, 4, 5, 5, 7, 9}, 2.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(samples_std_dev(c.samples), c.expected) << c.samples.size();

  // Against a double reference on an uneven signal.
  std::vector<float> wave;
  for (int i = 0; i < 16000; ++i) wave.push_back(0.5f * std::sin(i * 0.01f) + 0.3f);
  double mean = 0;
  for (float s : wave) mean += s;
  mean /= wave.size();
  double var = 0;
  for (float s : wave) var += (s - mean) * (s - mean);
  EXPECT_NEAR(samples_std_dev(wave), std::sqrt(var / wave.size()), 1e-4);
}

}  // namespace
}  // namespace quelby::audio
