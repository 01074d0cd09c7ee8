// Conversion of captured audio to 16 kHz mono for recognition: 48 kHz stereo
// float (the first channel is kept), through the cached sinc converter, as a
// whole take. Target: at least 300x real time on one core. There is no
// physical bound worth a ratio: the work is 512 multiply-adds per output
// sample out of the caches, far from memory bandwidth; the multiply-add rate
// is printed instead.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "audio/sinc_resampler.h"

namespace {

constexpr double kSeconds = 10.0;

std::vector<float> interleaved(std::uint32_t rate, std::size_t channels) {
  const auto frames = static_cast<std::size_t>(rate * kSeconds);
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i)
    for (std::size_t c = 0; c < channels; ++c)
      out[i * channels + c] = static_cast<float>(
          0.3 * std::sin(2 * std::numbers::pi * (220.0 * (c + 1)) * static_cast<double>(i) / rate) +
          0.1 * std::sin(2 * std::numbers::pi * 3100.0 * static_cast<double>(i) / rate));
  return out;
}

void run(benchmark::State& state, std::uint32_t rate, std::size_t channels, double taps_per_output) {
  const auto input = interleaved(rate, channels);
  std::vector<float> mono(input.size() / channels);
  quelby::audio::ResamplerCache cache;
  std::size_t produced = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = input[i * channels];
    auto out = quelby::audio::whole_buffer_to_16k(cache, rate, mono);
    produced = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["mac_per_s"] =
      benchmark::Counter(static_cast<double>(produced) * taps_per_output, benchmark::Counter::kIsIterationInvariantRate);
}

// 48 kHz: an integer ratio, one table phase per output sample.
void BM_Stereo48kTo16kMono(benchmark::State& state) { run(state, 48000, 2, 512); }
// 44.1 kHz: a fractional ratio, cubic interpolation over four phases.
void BM_Mono44k1To16k(benchmark::State& state) { run(state, 44100, 1, 4 * 512); }

constexpr int kRepetitions = 5;
BENCHMARK(BM_Stereo48kTo16kMono)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mono44k1To16k)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  const double stereo = reporter.median_ns("BM_Stereo48kTo16kMono");
  if (stereo > 0)
    std::printf("48 kHz stereo -> 16 kHz mono: %.0fx real time median (target 300x); physical bound: none\n",
                kSeconds * 1e9 / stereo);
  const double mono44 = reporter.median_ns("BM_Mono44k1To16k");
  if (mono44 > 0) std::printf("44.1 kHz mono -> 16 kHz: %.0fx real time median\n", kSeconds * 1e9 / mono44);
  return 0;
}
