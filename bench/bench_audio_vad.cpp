// Silero voice activity over 10 minutes of 16 kHz audio, model load included,
// with the process held on one core. Target: at least 200 times real time
// (counter "x_realtime").
#include <benchmark/benchmark.h>

#include <sched.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "audio/silero_vad.h"

namespace {

constexpr double kSeconds = 600.0;

// Voiced bursts (a 140 Hz buzz with harmonics, syllable-rate envelope) of 4 s
// between 2.5 s pauses of faint noise: work for every state of the detector.
std::vector<float> ten_minutes() {
  const auto n = static_cast<std::size_t>(kSeconds * quelby::audio::kVadSampleRate);
  std::vector<float> out(n);
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / quelby::audio::kVadSampleRate;
    noise = noise * 1664525u + 1013904223u;
    double v = (static_cast<double>(noise >> 8) / (1 << 24) - 0.5) * 0.002;
    if (std::fmod(t, 6.5) < 4.0) {
      const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * t);
      double voice = 0;
      for (int h = 1; h <= 8; ++h) voice += std::sin(2 * M_PI * 140.0 * h * t) / h;
      v += 0.2 * env * voice;
    }
    out[i] = static_cast<float>(v);
  }
  return out;
}

bool pin_to_one_core() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return false;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof(one), &one) != 0) return false;
    std::printf("bench_audio_vad: pinned to cpu %d\n", cpu);
    return true;
  }
  return false;
}

void BM_SileroTenMinutes(benchmark::State& state) {
  const std::vector<float> audio = ten_minutes();
  std::size_t segments = 0;
  double wall = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto got = quelby::audio::silero_vad_segment_speech(audio);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!got) {
      state.SkipWithError(got.error().message.c_str());
      return;
    }
    if (got->empty()) {
      state.SkipWithError("no segments: is the Silero model installed (scripts/setup)?");
      return;
    }
    segments = got->size();
  }
  state.counters["x_realtime"] = kSeconds * static_cast<double>(state.iterations()) / wall;
  state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_SileroTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // Threads ONNX Runtime starts later inherit the mask.
  if (!pin_to_one_core()) std::printf("bench_audio_vad: could not pin to one core\n");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
