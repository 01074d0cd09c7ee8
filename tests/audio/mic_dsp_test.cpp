#include "audio/mic_dsp.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace quelby::audio {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

MicDspSwitches micdsp_switches(bool hpf, bool ns, bool ln) { return {true, hpf, ns, ln}; }

// Power of one frequency over a run of samples (Goertzel), per sample.
double micdsp_tone_power(std::span<const float> x, double freq, double rate) {
  const double k = 2.0 * std::cos(kTwoPi * freq / rate);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s = v + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double p = s1 * s1 + s2 * s2 - k * s1 * s2;
  return p / (static_cast<double>(x.size()) * x.size());
}

double micdsp_rms(std::span<const float> x) {
  double s = 0;
  for (float v : x) s += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : std::sqrt(s / static_cast<double>(x.size()));
}

double micdsp_db(double ratio) { return 10.0 * std::log10(ratio); }

// Runs the whole signal through the chain in blocks of `block`; every block
// must keep its length. The flushed tail is appended.
std::vector<float> micdsp_run(MicDsp& dsp, std::vector<float> signal, std::size_t block, bool flush = false) {
  for (std::size_t at = 0; at < signal.size(); at += block) {
    std::span<float> b(signal.data() + at, std::min(block, signal.size() - at));
    const auto before = b.size();
    EXPECT_TRUE(mic_dsp_process(dsp, b).has_value());
    EXPECT_EQ(b.size(), before);
  }
  if (flush) {
    auto tail = mic_dsp_flush(dsp);
    signal.insert(signal.end(), tail.begin(), tail.end());
  }
  return signal;
}

// A voiced, syllable-like signal: a 150 Hz harmonic series under a 4 Hz
// envelope, at the given peak amplitude.
std::vector<float> micdsp_speech_like(double rate, double seconds, double amplitude) {
  std::vector<float> out(static_cast<std::size_t>(rate * seconds));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    double v = 0;
    for (int h = 1; h <= 12; ++h) v += std::sin(kTwoPi * 150.0 * h * t) / h;
    const double env = 0.5 - 0.5 * std::cos(kTwoPi * 4.0 * t);
    out[i] = static_cast<float>(amplitude * env * v / 3.0);
  }
  return out;
}

double micdsp_loudness(std::span<const float> x, unsigned rate) {
  ebur128_state* st = ebur128_init(1, rate, EBUR128_MODE_I);
  ebur128_add_frames_float(st, x.data(), x.size());
  double l = 0;
  ebur128_loudness_global(st, &l);
  ebur128_destroy(&st);
  return l;
}

TEST(MicDsp, BuildFollowsTheSwitchesAndAFailureDisablesTheChain) {
  struct Case {
    std::uint32_t rate;
    MicDspSwitches sw;
    bool active, hpf, ns, ln;
    std::string log;  // expected warning, "" for none
  };
  const Case cases[] = {
      {48000, {false, true, true, true}, false, false, false, false, ""},
      {48000, {true, false, false, false}, false, false, false, false, ""},
      {48000, micdsp_switches(true, true, true), true, true, true, true, ""},
      {48000, micdsp_switches(false, false, true), true, false, false, true, ""},
      {0, micdsp_switches(true, false, false), true, true, false, false, ""},
      {0, micdsp_switches(true, true, false),
       false, false, false, false,
       "[Quelby] MicDsp::build failed at sample_rate=0 hpf=true ns=true ln=false: MicDsp::build noise suppressor: "
       "NoiseSuppressor: source_rate must be > 0; disabling chain for this session"},
      {0, micdsp_switches(false, false, true), false, false, false, false,
       "[Quelby] MicDsp::build failed at sample_rate=0 hpf=false ns=false ln=true: MicDsp::build loudness normalizer: "
       "ebur128_init failed"},
      {3000000, micdsp_switches(false, false, true), false, false, false, false, "MicDsp::build loudness normalizer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    test::LogCapture logs;
    MicDsp dsp;
    std::atomic<bool> active{false};
    // A working chain first: a failing rebuild must drop it.
    mic_dsp_build(dsp, 48000, micdsp_switches(true, true, true), active);
    ASSERT_TRUE(active.load());
    dsp.regression_reported = true;
    mic_dsp_build(dsp, c.rate, c.sw, active);
    EXPECT_EQ(active.load(), c.active);
    EXPECT_EQ(dsp.high_pass.enabled, c.hpf);
    EXPECT_EQ(dsp.noise_suppressor != nullptr, c.ns);
    EXPECT_EQ(dsp.loudness != nullptr, c.ln);
    EXPECT_FALSE(dsp.regression_reported.load());
    if (c.log.empty()) EXPECT_EQ(logs.count("MicDsp::build failed"), 0u);
    else EXPECT_EQ(logs.count(c.log), 1u) << logs.text();
    for (const auto& s : dsp.high_pass.sections) EXPECT_TRUE(std::isfinite(s.b0) && std::isfinite(s.a2));
  }
}

TEST(MicDsp, HighPassRemovesRumbleAndKeepsSpeechBand) {
  for (std::uint32_t rate : {48000u, 44100u, 16000u}) {
    SCOPED_TRACE(rate);
    MicDsp dsp;
    std::atomic<bool> active{false};
    mic_dsp_build(dsp, rate, micdsp_switches(true, false, false), active);
    std::vector<float> in(rate);  // one second
    for (std::size_t i = 0; i < in.size(); ++i) {
      const double t = static_cast<double>(i) / rate;
      in[i] = static_cast<float>(0.4 * std::sin(kTwoPi * 30.0 * t) + 0.2 * std::sin(kTwoPi * 1000.0 * t));
    }
    const auto out = micdsp_run(dsp, in, rate / 100);
    // The second half, after the filter's start-up.
    const std::span<const float> in_half(in.data() + in.size() / 2, in.size() / 2);
    const std::span<const float> out_half(out.data() + out.size() / 2, out.size() / 2);
    EXPECT_LT(micdsp_db(micdsp_tone_power(out_half, 30, rate) / micdsp_tone_power(in_half, 30, rate)), -50.0);
    EXPECT_NEAR(micdsp_db(micdsp_tone_power(out_half, 1000, rate) / micdsp_tone_power(in_half, 1000, rate)), 0.0, 0.5);
  }
}

TEST(MicDsp, SuppressorReducesNoiseBetweenToneBursts) {
  for (std::uint32_t rate : {48000u, 44100u}) {
    SCOPED_TRACE(rate);
    MicDsp dsp;
    std::atomic<bool> active{false};
    mic_dsp_build(dsp, rate, micdsp_switches(false, true, false), active);
    std::mt19937 gen(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    // 300 ms of tone, 300 ms of noise only, for four seconds.
    const std::size_t seg = rate * 3 / 10;
    std::vector<float> in(rate * 4);
    for (std::size_t i = 0; i < in.size(); ++i) {
      const bool on = (i / seg) % 2 == 0;
      in[i] = noise(gen) + (on ? static_cast<float>(0.3 * std::sin(kTwoPi * 440.0 * i / rate)) : 0.0f);
    }
    const auto out = micdsp_run(dsp, in, rate / 100);
    // The last bursts and gap, away from the edges (away from the delay of
    // the conversions to 48 kHz and back, too).
    const std::size_t edge = rate * 8 / 100;
    double noise_in = 0, noise_out = 0, tone_in = 0, tone_out = 0;
    for (std::size_t s = 10; s < 13; ++s) {
      const std::span<const float> a(in.data() + s * seg + edge, seg - 2 * edge);
      const std::span<const float> b(out.data() + s * seg + edge, seg - 2 * edge);
      if (s % 2 == 0) {
        tone_in += micdsp_tone_power(a, 440, rate);
        tone_out += micdsp_tone_power(b, 440, rate);
      } else {
        noise_in += micdsp_rms(a);
        noise_out += micdsp_rms(b);
      }
    }
    EXPECT_LT(20.0 * std::log10(noise_out / noise_in), -6.0);
    EXPECT_GT(micdsp_db(tone_out / tone_in), -3.0);
  }
}

TEST(MicDsp, LoudnessBringsSpeechTowardsTarget) {
  constexpr std::uint32_t rate = 48000;
  struct Case {
    double amplitude;
    bool clamped;  // the gain is held at +20 dB
  };
  const Case cases[] = {
      {0.08, false},   // about -38 LUFS
      {0.015, true},   // about -52 LUFS
      {0.9, false},    // about -17 LUFS: turned down
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amplitude);
    MicDsp dsp;
    std::atomic<bool> active{false};
    mic_dsp_build(dsp, rate, micdsp_switches(false, false, true), active);
    const auto in = micdsp_speech_like(rate, 6.0, c.amplitude);
    const auto out = micdsp_run(dsp, in, 480);
    // The last two seconds, once the integrated measure has settled.
    const double in_l = micdsp_loudness(std::span<const float>(in).last(2 * rate), rate);
    const double out_l = micdsp_loudness(std::span<const float>(out).last(2 * rate), rate);
    if (c.clamped) {
      EXPECT_LT(in_l, -43.5);
      EXPECT_NEAR(out_l - in_l, 20.0, 0.2);
    } else {
      EXPECT_GT(in_l, -43.0);
      EXPECT_NEAR(out_l, -23.0, 1.0);
    }
  }
}

TEST(MicDsp, LoudnessLeavesNearSilenceUnchanged) {
  constexpr std::uint32_t rate = 48000;
  MicDsp dsp;
  std::atomic<bool> active{false};
  mic_dsp_build(dsp, rate, micdsp_switches(false, false, true), active);
  std::vector<float> in(rate * 2);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(1e-4 * std::sin(kTwoPi * 1000.0 * i / rate));
  EXPECT_EQ(micdsp_run(dsp, in, 480), in);  // about -84 LUFS
}

TEST(MicDsp, NoSampleLeavesFullScale) {
  // A quiet passage that earns +20 dB, then full-scale bursts: without a
  // limit the gain and the filters' overshoot leave [-1, 1].
  for (auto sw : {micdsp_switches(true, false, false), micdsp_switches(false, false, true),
                  micdsp_switches(true, true, true)}) {
    MicDsp dsp;
    std::atomic<bool> active{false};
    mic_dsp_build(dsp, 48000, sw, active);
    auto in = micdsp_speech_like(48000, 3.0, 0.003);
    for (std::size_t i = 48000 * 2; i < in.size(); ++i) in[i] = (i / 60) % 2 ? 1.0f : -1.0f;  // square wave
    const auto out = micdsp_run(dsp, in, 512);
    const auto [lo, hi] = std::minmax_element(out.begin(), out.end());
    EXPECT_GE(*lo, -1.0f);
    EXPECT_LE(*hi, 1.0f);
  }
}

TEST(MicDsp, EmptyBlockPassesAndNeverTriggersTheGuard) {
  MicDsp dsp;
  std::atomic<bool> active{false};
  mic_dsp_build(dsp, 48000, micdsp_switches(true, true, true), active);
  int reports = 0;
  dsp.breadcrumb_sink = [&](const core::Breadcrumb&) { ++reports; };
  std::vector<float> none;
  EXPECT_TRUE(mic_dsp_process(dsp, none).has_value());
  EXPECT_EQ(reports, 0);
  EXPECT_TRUE(mic_dsp_flush(dsp).empty());
}

TEST(MicDsp, GuardReportsOncePerBuiltChain) {
  test::LogCapture logs;
  MicDsp dsp;
  std::atomic<bool> active{false};
  std::vector<core::Breadcrumb> crumbs;
  dsp.breadcrumb_sink = [&](core::Breadcrumb b) { crumbs.push_back(std::move(b)); };
  // A constant offset through the high-pass: non-silent in, silence out.
  mic_dsp_build(dsp, 48000, micdsp_switches(true, false, false), active);
  const std::vector<float> dc(48000 * 2, 0.5f);
  const auto out = micdsp_run(dsp, dc, 480);
  ASSERT_LT(micdsp_rms(std::span<const float>(out).last(480)), 1e-6);
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(crumbs[0].category, "mic_dsp.regression");
  EXPECT_EQ(crumbs[0].level, "warning");
  EXPECT_EQ(crumbs[0].type, "default");
  EXPECT_EQ(crumbs[0].message, "mic_dsp produced silence from non-silent input");
  const auto& data = crumbs[0].data;
  ASSERT_EQ(data.size(), 5u);
  EXPECT_EQ(data[0], (std::pair<std::string, core::BreadcrumbValue>{"hpf_enabled", true}));
  EXPECT_EQ(data[1], (std::pair<std::string, core::BreadcrumbValue>{"rnnoise_enabled", false}));
  EXPECT_EQ(data[2], (std::pair<std::string, core::BreadcrumbValue>{"loudness_enabled", false}));
  ASSERT_EQ(data[3].first, "input_rms");
  ASSERT_TRUE(std::holds_alternative<double>(data[3].second));
  EXPECT_NEAR(std::get<double>(data[3].second), 0.5, 1e-9);
  ASSERT_EQ(data[4].first, "output_rms");
  ASSERT_TRUE(std::holds_alternative<double>(data[4].second));
  EXPECT_LT(std::get<double>(data[4].second), 1e-6);
  EXPECT_EQ(logs.count("mic_dsp regression: non-silent input produced silent output"), 1u) << logs.text();
  EXPECT_EQ(logs.count("quelby::mic_dsp"), 1u);
  EXPECT_EQ(logs.count("hpf_enabled=true"), 1u);

  // A new session's chain reports again.
  mic_dsp_build(dsp, 48000, micdsp_switches(true, false, false), active);
  micdsp_run(dsp, dc, 480);
  EXPECT_EQ(crumbs.size(), 2u);
}

TEST(MicDsp, SuppressorAt48kHzAddsNoDelayAndNoFalseReport) {
  MicDsp dsp;
  std::atomic<bool> active{false};
  int reports = 0;
  dsp.breadcrumb_sink = [&](const core::Breadcrumb&) { ++reports; };
  mic_dsp_build(dsp, 48000, micdsp_switches(false, true, false), active);
  std::vector<float> block(480);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(0.3 * std::sin(kTwoPi * 440.0 * i / 48000));
  ASSERT_TRUE(mic_dsp_process(dsp, block).has_value());
  EXPECT_GT(micdsp_rms(block), 1e-3);  // processed at once, no zeros
  EXPECT_EQ(reports, 0);
  EXPECT_TRUE(mic_dsp_flush(dsp).empty());
}

TEST(MicDsp, BlocksKeepTheirLengthAndTheFlushCompletesTheTake) {
  struct Case {
    std::uint32_t rate;
    std::size_t block;
  };
  const Case cases[] = {{48000, 480}, {48000, 1000}, {48000, 7},   {44100, 441},
                        {44100, 4096}, {16000, 160},  {96000, 960}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, blocks of " << c.block);
    MicDsp dsp;
    std::atomic<bool> active{false};
    int reports = 0;
    dsp.breadcrumb_sink = [&](const core::Breadcrumb&) { ++reports; };
    mic_dsp_build(dsp, c.rate, micdsp_switches(true, true, true), active);
    ASSERT_TRUE(active.load());
    // Speech over a microphone's noise floor (a clean onset out of digital
    // silence is suppressed as noise at first).
    auto in = micdsp_speech_like(c.rate, c.block < 100 ? 0.125 : 1.375, 0.3);
    std::mt19937 gen(c.rate + c.block);
    std::normal_distribution<float> floor_noise(0.0f, 0.003f);
    for (float& x : in) x += floor_noise(gen);
    const auto out = micdsp_run(dsp, in, c.block, true);
    // The suppressed stream runs behind by its priming zeros; the flush hands
    // out exactly what they held back.
    ASSERT_GE(out.size(), in.size());
    EXPECT_LE(out.size() - in.size(), static_cast<std::size_t>(std::count(out.begin(), out.end(), 0.0f)));
    // Bounded by the converters' chunks (each way, with their look-ahead) and
    // one frame.
    EXPECT_LT(out.size() - in.size(), 2 * (1024 + 1024 * c.rate / 48000) + c.rate / 100);
    // The suppressor's priming zeros are not a regression.
    EXPECT_EQ(reports, 0);
    // The end of the take is real audio, not padding.
    EXPECT_GT(micdsp_rms(std::span<const float>(out).last(c.rate / 20)), 1e-3);
  }
}

}  // namespace
}  // namespace quelby::audio
