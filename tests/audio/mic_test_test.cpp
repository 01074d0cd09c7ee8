/*
 * Checks the arithmetic behind the microphone test by calling its functions directly on made-up
 * samples: the bounds on the requested length, the stretch of audio the live meter reads, the rule
 * for when a recording holds sound, and the exact JSON text.
 */
#include "audio/mic_test.h"

#include <gtest/gtest.h>

#include <vector>

namespace quelby::audio {
namespace {

TEST(MicTestMeasure, DurationAndLevelWindow) {
  EXPECT_EQ(mic_test_duration_ms(std::nullopt), 2000u);
  // A given length is clamped to 500..5000 ms, so an explicit 0 becomes 500 and not the default of
  // 2000.
  EXPECT_EQ(mic_test_duration_ms(0), 500u);
  EXPECT_EQ(mic_test_duration_ms(100), 500u);
  EXPECT_EQ(mic_test_duration_ms(3000), 3000u);
  EXPECT_EQ(mic_test_duration_ms(10000), 5000u);
  // A twelfth of a second, rounded down: 16000 / 12 = 1333. At 1000 Hz that would be 83, so the
  // minimum of 160 applies.
  EXPECT_EQ(mic_test_level_window(48000), 4000u);
  EXPECT_EQ(mic_test_level_window(16000), 1333u);
  EXPECT_EQ(mic_test_level_window(1000), 160u);

  // Only the newest window counts; nothing recorded yet reads as zeros.
  std::vector<float> recorded(48000, 0.9f);
  // The window at 48 kHz is 4000 samples, exactly these zeros; one sample more would take in a 0.9
  // and raise the peak.
  recorded.insert(recorded.end(), 4000, 0.0f);
  const auto level = mic_test_window_level(recorded, 48000);
  EXPECT_EQ(level.peak, 0.0f);
  EXPECT_EQ(level.rms, 0.0f);
  const auto empty = mic_test_window_level({}, 48000);
  EXPECT_EQ(empty.peak, 0.0f);
  EXPECT_EQ(empty.rms, 0.0f);
}

TEST(MicTestMeasure, SummaryAndHasAudio) {
  auto alternating = [](float a, std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = (i % 2) ? a : -a;
    return v;
  };
  struct Case {
    const char* what;
    std::vector<float> samples;
    bool has_audio;
  };
  const Case cases[] = {
      {"silence", std::vector<float>(16000, 0.0f), false},
      {"a constant offset has no spread", std::vector<float>(16000, 0.4f), false},
      {"rms above 0.003, peak at 0.004", alternating(0.004f, 16000), false},
      {"rms and peak above their bounds", alternating(0.006f, 16000), true},
      {"a loud tone", alternating(0.5f, 16000), true},
  };
  for (const auto& c : cases) {
    const auto r = mic_test_summary(c.samples, 16000, 2000, "Mic");
    EXPECT_EQ(r.has_audio, c.has_audio) << c.what << " peak " << r.peak << " rms " << r.rms;
    EXPECT_EQ(r.samples, c.samples.size());
    EXPECT_EQ(r.duration_ms, 1000u);
  }
  const auto dc = mic_test_summary(std::vector<float>(100, 0.4f), 16000, 2000, "Mic");
  EXPECT_FLOAT_EQ(dc.peak, 0.4f);
  EXPECT_EQ(dc.rms, 0.0f);

  const auto none = mic_test_summary({}, 48000, 2000, "<unknown>");
  EXPECT_EQ(none.samples, 0u);
  EXPECT_EQ(none.duration_ms, 0u);
  EXPECT_EQ(none.peak, 0.0f);
  // A rate of 0 gives no way to compute a length, so the requested 1500 ms is reported.
  EXPECT_EQ(mic_test_summary(std::vector<float>(10, 0.1f), 0, 1500, "x").duration_ms, 1500u);
  // 44099 * 1000 / 44100 is 999.98, which is cut to 999, not rounded.
  EXPECT_EQ(mic_test_summary(std::vector<float>(44099, 0.1f), 44100, 2000, "x").duration_ms, 999u);
}

TEST(MicTestMeasure, JsonShapes) {
  EXPECT_EQ(mic_test_level_json({0.1f, 0.25f, 80, 2000}), R"({"peak":0.1,"rms":0.25,"elapsed_ms":80,"total_ms":2000})");
  EXPECT_EQ(mic_test_result_json({0.5f, 0.3f, 96000, 2000, true, "Desk \"Mic\""}),
            R"({"peak":0.5,"rms":0.3,"samples":96000,"duration_ms":2000,"has_audio":true,"device_label":"Desk \"Mic\""})");
}

}  // namespace
}  // namespace quelby::audio
