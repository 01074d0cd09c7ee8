// The capture path's added latency: from a device block handed to the
// session data callback to its samples in the recording buffer. Counters:
// p50 and p99 per block in microseconds, and the block's duration as a
// multiple of the p50 (how many times faster than real time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "audio/capture.h"

namespace {

using namespace quelby;

template <class T>
void run_blocks(benchmark::State& state, std::uint16_t channels, std::uint32_t rate, std::uint32_t frames) {
  audio::SessionSink sink{std::make_shared<std::atomic<bool>>(true), std::make_shared<std::atomic<std::uint64_t>>(1), 1,
                          std::make_shared<std::atomic<bool>>(false), std::make_shared<audio::RecordingBuffer>(),
                          channels};
  sink.buffer->value.reserve(std::size_t(60) * rate);
  std::vector<T> block(std::size_t(frames) * channels);
  for (std::size_t i = 0; i < block.size(); ++i) {
    const double x = 0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * double(i / channels) / rate);
    if constexpr (std::is_same_v<T, float>) {
      block[i] = static_cast<float>(x);
    } else {
      block[i] = static_cast<std::int16_t>(std::lround(x * 32767.0));
    }
  }
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if constexpr (std::is_same_v<T, float>) {
      audio::input_stream_data_callback(sink, block);
    } else {
      audio::input_stream_data_callback_i16(sink, block);
    }
    const auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    // A minute of audio, as a capture start pre-sizes it; then start over.
    if (sink.buffer->value.size() >= std::size_t(60) * rate) sink.buffer->value.clear();
  }
  std::sort(us.begin(), us.end());
  const double p50 = us[us.size() / 2];
  const double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["x_realtime_p50"] = (double(frames) / rate * 1e6) / std::max(p50, 1e-3);
}

void BM_capture_block_f32_mono_16k(benchmark::State& s) { run_blocks<float>(s, 1, 16000, 160); }
void BM_capture_block_f32_stereo_48k(benchmark::State& s) { run_blocks<float>(s, 2, 48000, 480); }
void BM_capture_block_i16_mono_44k(benchmark::State& s) { run_blocks<std::int16_t>(s, 1, 44100, 441); }
void BM_capture_block_i16_6ch_8k(benchmark::State& s) { run_blocks<std::int16_t>(s, 6, 8000, 80); }

BENCHMARK(BM_capture_block_f32_mono_16k);
BENCHMARK(BM_capture_block_f32_stereo_48k);
BENCHMARK(BM_capture_block_i16_mono_44k);
BENCHMARK(BM_capture_block_i16_6ch_8k);

}  // namespace

BENCHMARK_MAIN();
