#include "audio/sinc_resampler.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include "audio/sinc_reference.h"
#include "support/log_capture.h"

namespace quelby::audio {
namespace {

std::vector<float> rs_tone(std::uint32_t rate, double freq, std::size_t n, double amplitude = 0.5) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / rate));
  return out;
}

// Amplitude of the component at `freq` (one DFT bin, Goertzel-style).
double rs_amplitude_at(std::span<const float> x, std::uint32_t rate, double freq) {
  std::complex<double> acc = 0;
  for (std::size_t i = 0; i < x.size(); ++i)
    acc += static_cast<double>(x[i]) *
           std::polar(1.0, -2 * std::numbers::pi * freq * static_cast<double>(i) / static_cast<double>(rate));
  return 2.0 * std::abs(acc) / static_cast<double>(x.size());
}

double rs_rms(std::span<const float> x) {
  double s = 0;
  for (float v : x) s += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : std::sqrt(s / static_cast<double>(x.size()));
}

std::vector<float> rs_process_all(SincResampler& r, std::span<const float> input) {
  std::vector<float> out;
  EXPECT_TRUE(r.process(input, out));
  return out;
}

// A deterministic signal with energy across the band: noise, a sweep and a
// tone, peaking near full scale. Channel c gets its own noise and tone.
std::vector<float> rs_test_signal(std::uint32_t rate, std::size_t n, std::size_t channel) {
  std::vector<float> out(n);
  std::uint32_t seed = 12345u + 977u * static_cast<std::uint32_t>(channel);
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double noise = static_cast<double>(seed >> 8) / static_cast<double>(1u << 24) * 2.0 - 1.0;
    const double t = static_cast<double>(i) / rate;
    const double sweep = std::sin(2 * std::numbers::pi * (50.0 + 0.5 * rate / 2 * t) * t);
    const double tone = std::sin(2 * std::numbers::pi * (300.0 + 200.0 * static_cast<double>(channel)) * t);
    out[i] = static_cast<float>(0.35 * noise + 0.3 * sweep + 0.3 * tone);
  }
  return out;
}

double rs_worst_difference(std::span<const float> a, std::span<const float> b) {
  double worst = 0;
  for (std::size_t j = 0; j < a.size(); ++j) worst = std::max(worst, std::abs(double{a[j]} - double{b[j]}));
  return worst;
}

const std::uint32_t kRsRates[] = {8000, 16000, 22050, 44100, 48000, 96000};

// Every rate of the table to every other (and to itself), and 24 kHz to
// 16 kHz (the one ratio class the table lacks: 384 taps, cubic), fed in
// uneven pieces and flushed: each output sample within 1e-6 of the reference
// converter's. With the widest kernel this processor runs, and with the
// portable one on a pair of each kind (taps, interpolation, up or down). One
// chunk and a rest: the flush's steps continue the stream.
TEST(SincResampler, MatchesTheReferenceConverterOnEveryRateOfTheTable) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs = {{24000, 16000}};
  for (std::uint32_t from : kRsRates)
    for (std::uint32_t to : kRsRates) pairs.emplace_back(from, to);
  const std::pair<std::uint32_t, std::uint32_t> each_kind[] = {
      {48000, 16000}, {44100, 16000}, {24000, 16000}, {22050, 16000}, {16000, 16000}, {44100, 48000}, {16000, 48000}};
  const std::size_t pieces[] = {1, 700, 1024, 3000, 5};
  for (const auto& [from, to] : pairs) {
    const auto input = rs_test_signal(from, 1100, 0);
    const auto expected = sinc_reference::Converter(from, to).convert(input);
    std::vector<SincKernel> kernels = {best_sinc_kernel()};
    if (kernels[0] != SincKernel::Portable && std::ranges::count(each_kind, std::pair{from, to}) > 0)
      kernels.push_back(SincKernel::Portable);
    for (SincKernel kernel : kernels) {
      auto r = SincResampler::create(from, to, kernel);
      ASSERT_TRUE(r);
      std::vector<float> got;
      for (std::size_t at = 0, k = 0; at < input.size(); ++k) {
        const std::size_t len = std::min(pieces[k % std::size(pieces)], input.size() - at);
        ASSERT_TRUE(r->process(std::span(input).subspan(at, len), got));
        at += len;
      }
      ASSERT_TRUE(r->flush(got));
      ASSERT_EQ(got.size(), expected.size()) << from << " -> " << to;
      EXPECT_LE(rs_worst_difference(got, expected), 1e-6)
          << from << " -> " << to << (kernel == SincKernel::Portable ? ", portable" : ", 8-wide");
    }
  }
}

// Streams far longer than one step of the phase rows (which takes up to 16
// chunks at once, its rows in groups of four over windows one cycle apart):
// each output sample within 1e-6 of the reference converter's, across every
// step's end and the history carried over it. Ratios with groups of four
// (160, 320 and 480 phases) and with single rows (147 and 3 phases).
TEST(SincResampler, LongStreamsMatchTheReferenceConverter) {
  const std::pair<std::uint32_t, std::uint32_t> pairs[] = {
      {44100, 16000}, {22050, 16000}, {44100, 48000}, {48000, 44100}, {16000, 48000}};
  for (const auto& [from, to] : pairs) {
    const auto input = rs_test_signal(from, 40 * SincResampler::kChunk + 300, 0);
    const auto expected = sinc_reference::Converter(from, to).convert(input);
    auto r = SincResampler::create(from, to);
    ASSERT_TRUE(r);
    std::vector<float> got;
    ASSERT_TRUE(r->process(input, got));
    ASSERT_TRUE(r->flush(got));
    ASSERT_EQ(got.size(), expected.size()) << from << " -> " << to;
    EXPECT_LE(rs_worst_difference(got, expected), 1e-6) << from << " -> " << to;
  }
}

// The whole-take conversion to 16 kHz of every rate of the table, mono and
// stereo (the two channels one after the other through one cache: each take
// is a stream of its own).
TEST(WholeBufferTo16k, MatchesTheReferenceConverterOnEveryRateOfTheTable) {
  for (std::uint32_t from : kRsRates) {
    ResamplerCache cache;
    std::optional<sinc_reference::Converter> reference;
    for (std::size_t channels : {1u, 2u}) {
      for (std::size_t c = 0; c < channels; ++c) {
        const auto input = rs_test_signal(from, from / 8 + 11 * c, c);
        const auto got = whole_buffer_to_16k(cache, from, input);
        if (from == 16000) {
          EXPECT_EQ(got, input);
          continue;
        }
        if (!reference) reference.emplace(from, 16000);
        const auto expected = reference->convert(input);
        ASSERT_EQ(got.size(), expected.size()) << from;
        EXPECT_LE(rs_worst_difference(got, expected), 1e-6) << from << " Hz, channel " << c << " of " << channels;
      }
    }
  }
}

TEST(SincResampler, RefusesZeroRatesAndCallersFallBack) {
  auto bad_source = SincResampler::create(0, 16000);
  ASSERT_FALSE(bad_source);
  EXPECT_EQ(bad_source.error().message, "source_rate must be > 0");
  auto bad_target = SincResampler::create(48000, 0);
  ASSERT_FALSE(bad_target);
  EXPECT_EQ(bad_target.error().message, "target_rate must be > 0");

  test::LogCapture logs;
  ResamplerCache cache;
  std::vector<float> out;
  ASSERT_TRUE(resample_with_sinc(cache, 48000, std::vector<float>(2048, 0.1f), out));
  EXPECT_FALSE(resample_with_sinc(cache, 0, std::vector<float>(2048, 0.1f), out));
  EXPECT_EQ(logs.count("SincResampler::new failed; caller will fall back to linear"), 1u);
  EXPECT_EQ(logs.count("source_rate must be > 0"), 1u);
  EXPECT_EQ(logs.count("audio.resample_with_sinc"), 1u);
  // The failed build leaves the cached converter alone.
  ASSERT_TRUE(cache.resampler);
  EXPECT_EQ(cache.resampler->source_rate(), 48000u);
}

// Rates exactly 256 times apart are the widest the converter takes, either
// way; beyond that it refuses. A take of one sample or none keeps its length.
TEST(SincResampler, TakesRatesUpTo256TimesApartAndBuffersOfOneSample) {
  ASSERT_TRUE(SincResampler::create(16000, 16000 * 256));
  auto widest = SincResampler::create(16000 * 256, 16000);
  ASSERT_TRUE(widest);
  const auto input = rs_test_signal(16000 * 256, 4000, 0);
  std::vector<float> out;
  ASSERT_TRUE(widest->process(input, out));
  ASSERT_TRUE(widest->flush(out));
  const auto expected = sinc_reference::Converter(16000 * 256, 16000).convert(input);
  ASSERT_EQ(out.size(), expected.size());
  EXPECT_EQ(out.size(), 15u);
  EXPECT_LE(rs_worst_difference(out, expected), 1e-6);

  for (const auto& [from, to] : {std::pair{16000u * 256 + 1, 16000u}, std::pair{16000u, 16000u * 256 + 1}}) {
    auto refused = SincResampler::create(from, to);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, fmt::format("cannot convert {} Hz to {} Hz: the rates differ by more than a "
                                                   "factor of 256", from, to));
  }

  ResamplerCache cache;
  const std::vector<float> one = {0.5f};
  EXPECT_EQ(whole_buffer_to_16k(cache, 8000, one).size(), 2u);
  EXPECT_EQ(whole_buffer_to_16k(cache, 48000, one).size(), 0u);
  EXPECT_EQ(whole_buffer_to_16k(cache, 44100, {}).size(), 0u);
  std::vector<float> streamed;
  EXPECT_TRUE(resample_with_sinc(cache, 44100, one, streamed));
  EXPECT_TRUE(streamed.empty());
}

TEST(SincResampler, ChunksOf48kHzGive255Then341Or342) {
  auto r = SincResampler::create(48000, 16000);
  ASSERT_TRUE(r);
  const auto input = rs_tone(48000, 440, 1024 * 30);
  std::vector<std::size_t> sizes;
  std::vector<float> out;
  for (std::size_t i = 0; i < input.size(); i += 1024) {
    const std::size_t before = out.size();
    ASSERT_TRUE(r->process(std::span(input).subspan(i, 1024), out));
    sizes.push_back(out.size() - before);
  }
  EXPECT_EQ(sizes[0], 255u);
  EXPECT_EQ(sizes[1], 341u);
  EXPECT_EQ(sizes[2], 342u);
  for (std::size_t i = 1; i < sizes.size(); ++i) EXPECT_TRUE(sizes[i] == 341 || sizes[i] == 342) << i;
  // Exactly a third of the input over every three chunks.
  for (std::size_t i = 1; i + 2 < sizes.size(); ++i) EXPECT_EQ(sizes[i] + sizes[i + 1] + sizes[i + 2], 1024u) << i;
}

TEST(SincResampler, ThePendingRestWaitsForTheNextCall) {
  ResamplerCache cache;
  std::vector<float> out;
  ASSERT_TRUE(resample_with_sinc(cache, 48000, rs_tone(48000, 300, 1000), out));
  EXPECT_TRUE(out.empty());

  ResamplerCache fresh;
  const auto input = rs_tone(48000, 300, 3072);
  ASSERT_TRUE(resample_with_sinc(fresh, 48000, std::span(input).first(3000), out));
  EXPECT_EQ(out.size(), 596u);
  // 952 samples were held back: 72 more complete the third chunk.
  ASSERT_TRUE(resample_with_sinc(fresh, 48000, std::span(input).subspan(3000), out));
  EXPECT_EQ(out.size(), 596u + 342u);
}

TEST(SincResampler, CallsWithOneCacheContinueOneStream) {
  const auto input = rs_tone(44100, 1234, 44100);
  ResamplerCache whole;
  std::vector<float> expected;
  ASSERT_TRUE(resample_with_sinc(whole, 44100, input, expected));

  ResamplerCache pieces;
  std::vector<float> got;
  std::size_t at = 0;
  for (std::size_t len : {1u, 1500u, 333u, 4096u, 7u, 20000u}) {
    ASSERT_TRUE(resample_with_sinc(pieces, 44100, std::span(input).subspan(at, len), got));
    at += len;
  }
  ASSERT_TRUE(resample_with_sinc(pieces, 44100, std::span(input).subspan(at), got));
  EXPECT_EQ(got, expected);

  // A fresh converter on the second half alone starts from silence instead:
  // its first samples differ from the stream's (output 8000 lies at input 22050).
  ResamplerCache second;
  std::vector<float> alone;
  ASSERT_TRUE(resample_with_sinc(second, 44100, std::span(input).subspan(22050), alone));
  ASSERT_GT(alone.size(), 50u);
  double differ = 0;
  for (std::size_t j = 0; j < 50; ++j) differ += std::abs(alone[j] - expected[8000 + j]);
  EXPECT_GT(differ, 0.01);
}

TEST(SincResampler, ACacheHoldsOneRateAtATime) {
  ResamplerCache cache;
  std::vector<float> out;
  const auto at48 = rs_tone(48000, 500, 2048);
  ASSERT_TRUE(resample_with_sinc(cache, 48000, at48, out));
  EXPECT_EQ(out.size(), 255u + 341u);
  ASSERT_TRUE(resample_with_sinc(cache, 44100, rs_tone(44100, 500, 2048), out));
  ASSERT_TRUE(cache.resampler);
  EXPECT_EQ(cache.resampler->source_rate(), 44100u);
  EXPECT_EQ(cache.resampler->target_rate(), 16000u);
  // Back at 48 kHz the converter is new: its first chunk is short again.
  out.clear();
  ASSERT_TRUE(resample_with_sinc(cache, 48000, std::span(at48).first(1024), out));
  EXPECT_EQ(out.size(), 255u);
}

// Output sample j sits at input position (j + 1) * ratio: no leading delay.
TEST(SincResampler, OutputIsAlignedWithTheInput) {
  struct Case {
    std::uint32_t from, to;
  };
  for (const Case c : {Case{48000, 16000}, Case{44100, 16000}, Case{16000, 48000}, Case{48000, 44100},
                       Case{8000, 16000}, Case{22050, 16000}}) {
    auto r = SincResampler::create(c.from, c.to);
    ASSERT_TRUE(r);
    const double freq = 440.0;
    const auto out = rs_process_all(*r, rs_tone(c.from, freq, c.from / 4));
    const double ratio = static_cast<double>(c.from) / c.to;
    double worst = 0;
    for (std::size_t j = out.size() / 10; j < out.size() * 9 / 10; ++j) {
      const double expected = 0.5 * std::sin(2 * std::numbers::pi * freq * (static_cast<double>(j) + 1) * ratio / c.from);
      worst = std::max(worst, std::abs(out[j] - expected));
    }
    EXPECT_LT(worst, 1e-3) << c.from << " -> " << c.to;
  }
}

TEST(SincResampler, FlushGivesEveryOutputSampleAndStartsANewStream) {
  auto r = SincResampler::create(48000, 16000);
  ASSERT_TRUE(r);
  const auto input = rs_tone(48000, 1000, 5000);
  std::vector<float> first;
  ASSERT_TRUE(r->process(input, first));
  ASSERT_TRUE(r->flush(first));
  EXPECT_EQ(first.size(), 5000u / 3);
  std::vector<float> again;
  ASSERT_TRUE(r->process(input, again));
  ASSERT_TRUE(r->flush(again));
  EXPECT_EQ(again, first);

  // Lengths for other rates and sizes, also below one chunk and empty.
  struct Case {
    std::uint32_t from, to;
    std::size_t n;
  };
  for (const Case c : {Case{44100, 16000, 44100}, Case{16000, 48000, 700}, Case{48000, 44100, 1024},
                       Case{8000, 16000, 1}, Case{96000, 16000, 0}, Case{48000, 16000, 2}}) {
    auto s = SincResampler::create(c.from, c.to);
    ASSERT_TRUE(s);
    std::vector<float> out{9.0f};  // flush appends; it never clears
    ASSERT_TRUE(s->process(rs_tone(c.from, 300, c.n), out));
    ASSERT_TRUE(s->flush(out));
    EXPECT_EQ(out.size(), 1 + c.n * c.to / c.from) << c.from << " -> " << c.to << " n=" << c.n;
    EXPECT_EQ(out[0], 9.0f);
  }
}

struct SpectrumCase {
  std::uint32_t rate;
  double freq;
  double min_gain, max_gain;
};

// A tone's level after conversion (the middle of the output, away from the ends).
double rs_gain_after_16k(const SpectrumCase& c, double at_freq, double* rms = nullptr) {
  ResamplerCache cache;
  const auto out = whole_buffer_to_16k(cache, c.rate, rs_tone(c.rate, c.freq, c.rate));
  EXPECT_EQ(out.size(), 16000u);
  const auto middle = std::span(out).subspan(1600, 12800);  // 1.25 Hz bins: every tone here lies on one
  if (rms) *rms = rs_rms(middle);
  return rs_amplitude_at(middle, 16000, at_freq) / 0.5;
}

TEST(WholeBufferTo16k, KeepsTheSpeechBandAndRemovesWhatWouldAlias) {
  // The pass band is flat to 7 kHz; the cut-off (-6 dB) lies at 7.6 kHz, so
  // 7.9 kHz comes through about 35 to 40 dB down, at its own frequency.
  for (const SpectrumCase c : {SpectrumCase{48000, 1000, 0.99, 1.01}, SpectrumCase{44100, 1000, 0.99, 1.01},
                               SpectrumCase{96000, 1000, 0.99, 1.01}, SpectrumCase{22050, 1000, 0.99, 1.01},
                               SpectrumCase{48000, 7000, 0.99, 1.01}, SpectrumCase{44100, 7000, 0.99, 1.01},
                               SpectrumCase{48000, 7900, 0.012, 0.025}, SpectrumCase{44100, 7900, 0.007, 0.015}}) {
    double rms = 0;
    const double gain = rs_gain_after_16k(c, c.freq, &rms);
    EXPECT_GE(gain, c.min_gain) << c.rate << " Hz, tone " << c.freq;
    EXPECT_LE(gain, c.max_gain) << c.rate << " Hz, tone " << c.freq;
    // The tone is still that tone: its bin holds the signal's power.
    EXPECT_NEAR(gain * 0.5 / std::sqrt(2.0), rms, rms * 0.01) << c.rate << " Hz, tone " << c.freq;
  }
  // Above the new Nyquist frequency: gone, also where it would fold to (7 kHz).
  for (std::uint32_t rate : {48000u, 44100u}) {
    double rms = 0;
    const SpectrumCase c{rate, 9000, 0, 0};
    EXPECT_LT(rs_gain_after_16k(c, 7000, &rms), 1e-5) << rate;
    EXPECT_LT(rms, 1e-5) << rate;
  }
}

// The level of a 0.5-amplitude tone at `freq` after conversion to 16 kHz
// (the middle of the output), in dB.
double rs_level_db_after_16k(std::uint32_t rate, double freq) {
  ResamplerCache cache;
  const auto out = whole_buffer_to_16k(cache, rate, rs_tone(rate, freq, rate / 4));
  const auto middle = std::span(out).subspan(out.size() / 5, out.size() * 3 / 5);
  return 20 * std::log10(std::max(rs_rms(middle), 1e-20) / (0.5 / std::sqrt(2.0)));
}

// Tones across each band of the rates whose ratio to 16 kHz is a fraction
// (441/160, 441/320): the pass band flat to 7 kHz, and every tone above the
// new Nyquist frequency (which would fold back into the speech band) at least
// 130 dB down, right up to the input's own Nyquist frequency. The filter
// reaches about -140 dB here (libsoxr's high quality about -137 dB); a row
// that reads the wrong samples lifts it far above that.
TEST(WholeBufferTo16k, RejectsTheStopBandAndKeepsThePassBandOnTones) {
  for (std::uint32_t rate : {44100u, 22050u}) {
    double ripple = 0, loudest = -400;
    for (double f = 100; f <= 7000; f += 490) ripple = std::max(ripple, std::abs(rs_level_db_after_16k(rate, f)));
    for (double f = 8400; f < rate / 2.0 - 30; f += 613) loudest = std::max(loudest, rs_level_db_after_16k(rate, f));
    EXPECT_LT(ripple, 0.01) << rate << " Hz";
    EXPECT_LT(loudest, -130) << rate << " Hz";
  }
}

// Ratios of small whole numbers (44.1 kHz to 16 kHz is 441/160) convert
// through one folded filter per output phase: fed in pieces that end
// anywhere in a chunk, the stream gives the very samples of one call (whose
// steps take many chunks at once, where the pieces' take one or a few), and
// the 8-wide and portable kernels agree.
TEST(SincResampler, RationalRatiosGiveTheSameSamplesForAnyPieces) {
  const std::pair<std::uint32_t, std::uint32_t> pairs[] = {{44100, 16000}, {22050, 16000}, {11025, 16000},
                                                           {44100, 48000}, {48000, 44100}, {16000, 48000},
                                                           {24000, 16000}};
  for (const auto& [from, to] : pairs) {
    const auto input = rs_test_signal(from, 40 * SincResampler::kChunk + 77, 1);
    std::vector<SincKernel> kernels = {SincKernel::Portable};
    if (best_sinc_kernel() != SincKernel::Portable) kernels.push_back(best_sinc_kernel());
    std::vector<std::vector<float>> by_kernel;
    for (SincKernel kernel : kernels) {
      auto whole = SincResampler::create(from, to, kernel);
      auto pieces = SincResampler::create(from, to, kernel);
      ASSERT_TRUE(whole && pieces);
      std::vector<float> one, many;
      ASSERT_TRUE(whole->process(input, one));
      const std::size_t sizes[] = {1, 1023, 1025, 2, 4000};
      for (std::size_t at = 0, k = 0; at < input.size(); ++k) {
        const std::size_t len = std::min(sizes[k % std::size(sizes)], input.size() - at);
        ASSERT_TRUE(pieces->process(std::span(input).subspan(at, len), many));
        at += len;
      }
      ASSERT_GT(one.size(), 0u);
      EXPECT_EQ(many, one) << from << " -> " << to;
      by_kernel.push_back(std::move(one));
    }
    if (by_kernel.size() == 2) {
      ASSERT_EQ(by_kernel[0].size(), by_kernel[1].size());
      EXPECT_LE(rs_worst_difference(by_kernel[0], by_kernel[1]), 1e-6) << from << " -> " << to;
    }
  }
}

TEST(WholeBufferTo16k, UpsamplesLowRates) {
  ResamplerCache cache;
  const auto out = whole_buffer_to_16k(cache, 8000, rs_tone(8000, 1000, 8000));
  ASSERT_EQ(out.size(), 16000u);
  const auto middle = std::span(out).subspan(1600, 12800);
  EXPECT_NEAR(rs_amplitude_at(middle, 16000, 1000) / 0.5, 1.0, 0.01);
  // Nothing new above the old Nyquist frequency.
  EXPECT_NEAR(rs_rms(middle), 0.5 / std::sqrt(2.0), 0.005);
}

TEST(WholeBufferTo16k, KeepsTheEndOfTheTakeAndNothingOfTheLastOne) {
  // Silence, then a 1 kHz burst in the last 20 ms: the end of the last word.
  std::vector<float> take(48000, 0.0f);
  const auto burst = rs_tone(48000, 1000, 960);
  std::copy(burst.begin(), burst.end(), take.end() - 960);

  ResamplerCache cache;
  const auto out = whole_buffer_to_16k(cache, 48000, take);
  ASSERT_EQ(out.size(), 16000u);
  const auto tail = std::span(out).last(300);
  EXPECT_NEAR(rs_rms(tail), 0.5 / std::sqrt(2.0), 0.05);
  EXPECT_LT(rs_rms(std::span(out).first(15000)), 1e-6);

  // The same buffer again gives the same samples: no history carried over,
  // not even after a streaming use of the same cache.
  EXPECT_EQ(whole_buffer_to_16k(cache, 48000, take), out);
  std::vector<float> streamed;
  ASSERT_TRUE(resample_with_sinc(cache, 48000, rs_tone(48000, 3000, 5000, 0.9), streamed));
  EXPECT_EQ(whole_buffer_to_16k(cache, 48000, take), out);
}

TEST(WholeBufferTo16k, CopiesAt16kAndFallsBackToLinear) {
  ResamplerCache cache;
  const auto at16 = rs_tone(16000, 1000, 1234);
  EXPECT_EQ(whole_buffer_to_16k(cache, 16000, at16), at16);
  EXPECT_TRUE(whole_buffer_to_16k(cache, 48000, {}).empty());
  EXPECT_FALSE(cache.resampler);

  // A rate the converter refuses (a ratio of 300) goes the linear way.
  test::LogCapture logs;
  const std::uint32_t odd_rate = 16000 * 300;
  const auto input = rs_tone(odd_rate, 1000, 30000);
  std::vector<float> linear;
  resample_linear_to_16k(input, odd_rate, linear);
  EXPECT_EQ(whole_buffer_to_16k(cache, odd_rate, input), linear);
  EXPECT_EQ(linear.size(), 100u);
  EXPECT_EQ(logs.count("SincResampler::new failed; caller will fall back to linear"), 1u);
}

TEST(ResampleLinearTo16k, InterpolatesWithoutFilter) {
  struct Case {
    std::uint32_t rate;
    std::vector<float> input;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {48000, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 3, 6}},
      {8000, {0, 1}, {0, 0.5f, 1, 1}},
      {16000, {0.25f, -0.5f}, {0.25f, -0.5f}},
      {48000, {}, {}},
      {0, {1, 2, 3}, {}},
  };
  for (const auto& c : cases) {
    std::vector<float> out{42.0f};
    resample_linear_to_16k(c.input, c.rate, out);
    EXPECT_EQ(out, c.expected) << c.rate;
  }
  std::vector<float> out;
  resample_linear_to_16k(rs_tone(44100, 100, 100), 44100, out);
  EXPECT_EQ(out.size(), 36u);
}

TEST(ResampleTo16k, GivesFloatAndTruncated16BitSamples) {
  ResamplerCache cache;
  const std::vector<float> input = {1.0f, -1.0f, 0.99999f, std::numeric_limits<float>::quiet_NaN(), 2.0f, -2.0f,
                                    0.5f, -0.00002f};
  std::vector<float> f32{7.0f};
  std::vector<std::int16_t> i16{7};
  resample_to_16k(16000, input, cache, f32, i16);
  ASSERT_EQ(f32.size(), input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (std::isnan(input[i]))
      EXPECT_TRUE(std::isnan(f32[i]));
    else
      EXPECT_EQ(f32[i], input[i]);
  }
  EXPECT_EQ(i16, (std::vector<std::int16_t>{32767, -32767, 32766, 0, 32767, -32768, 16383, 0}));
  EXPECT_FALSE(cache.resampler);

  // At 48 kHz the sinc stream, continued from call to call.
  const auto tone = rs_tone(48000, 1000, 4096, 0.8);
  ResamplerCache reference;
  std::vector<float> expected;
  ASSERT_TRUE(resample_with_sinc(reference, 48000, tone, expected));
  resample_to_16k(48000, std::span(tone).first(2048), cache, f32, i16);
  std::vector<float> joined = f32;
  resample_to_16k(48000, std::span(tone).subspan(2048), cache, f32, i16);
  joined.insert(joined.end(), f32.begin(), f32.end());
  EXPECT_EQ(joined, expected);
  ASSERT_EQ(i16.size(), f32.size());
  for (std::size_t i = 0; i < f32.size(); ++i) EXPECT_EQ(i16[i], static_cast<std::int16_t>(std::trunc(f32[i] * 32767.0f)));
}

}  // namespace
}  // namespace quelby::audio
