// The microphone chain (high-pass, noise suppression, loudness) on the
// capture thread's 10 ms blocks: how many times faster than real time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

#include "audio/mic_dsp.h"
#include "bench_support.h"

namespace {

using quelby::audio::MicDsp;

// A voice-like test signal: a 150 Hz tone with its harmonics, swelling and fading, over faint
// noise. The fixed seed gives the same samples in every run.
std::vector<float> one_second(std::uint32_t rate) {
  std::mt19937 gen(3);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> out(rate);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * std::numbers::pi * 150.0 * h * t) / h;
    // The raised cosine goes from 0 to 1 and back four times a second: 0 at t = 0, 1 at t = 0.125
    // s.
    out[i] = static_cast<float>(0.05 * v * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * 4.0 * t))) + noise(gen);
  }
  return out;
}

void BM_FullChain(benchmark::State& state, std::uint32_t rate) {
  MicDsp dsp;
  std::atomic<bool> active{false};
  quelby::audio::mic_dsp_build(dsp, rate, {true, true, true, true}, active);
  // The build reports through `active`; without this check an inactive chain would be timed.
  if (!active) {
    state.SkipWithError("chain did not build");
    return;
  }
  const auto source = one_second(rate);
  std::vector<float> work(source.size());
  // 480 samples at 48 kHz and 441 at 44.1 kHz; both divide the second into exactly 100 blocks, so
  // no tail is left over.
  const std::size_t block = rate / 100;
  for (auto _ : state) {
    // The chain works in place, so the untouched signal is restored for each iteration; this copy
    // is timed too.
    work = source;
    for (std::size_t at = 0; at + block <= work.size(); at += block) {
      auto st = quelby::audio::mic_dsp_process(dsp, std::span<float>(work.data() + at, block));
      benchmark::DoNotOptimize(st);
    }
    benchmark::ClobberMemory();
  }
  // Seconds of audio per second of measured time.
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

constexpr int kRepetitions = 5;
BENCHMARK_CAPTURE(BM_FullChain, 48000, 48000u)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK_CAPTURE(BM_FullChain, 44100, 44100u)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  for (const char* name : {"BM_FullChain/48000", "BM_FullChain/44100"}) {
    const double ns_per_second = reporter.median_ns(name);
    // The source lasts one second, so 5,000,000 ns per iteration prints as 200x. Adding 13 to the
    // name skips "BM_FullChain/" and leaves the rate.
    if (ns_per_second > 0)
      std::printf("microphone chain %s Hz: %.0fx real time on one core (target 100x)\n", name + 13, 1e9 / ns_per_second);
  }
  return 0;
}
