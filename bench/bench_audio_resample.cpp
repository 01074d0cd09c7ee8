// Conversion of captured audio to 16 kHz mono for recognition, as a whole
// take through the cached sinc converter: 48 kHz stereo float (the first
// channel is kept) and 44.1 kHz mono. Targets: at least 2,000x and 300x real
// time on one core. The baseline is libsoxr at its high-quality setting on the
// same signal, one thread, its converter likewise built once and cleared for
// each take; the ratio printed is its time over ours.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include "bench_support.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <type_traits>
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

void first_channel(const std::vector<float>& input, std::size_t channels, std::vector<float>& mono) {
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = input[i * channels];
}

void counters(benchmark::State& state, std::size_t produced, double taps_per_output) {
  state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
  if (taps_per_output > 0)
    state.counters["mac_per_s"] = benchmark::Counter(static_cast<double>(produced) * taps_per_output,
                                                     benchmark::Counter::kIsIterationInvariantRate);
}

void run_ours(benchmark::State& state, std::uint32_t rate, std::size_t channels, double taps_per_output) {
  const auto input = interleaved(rate, channels);
  std::vector<float> mono(input.size() / channels);
  quelby::audio::ResamplerCache cache;
  // The converter and its table are built once per session and cached.
  (void)quelby::audio::whole_buffer_to_16k(cache, rate, std::vector<float>(1024, 0.0f));
  std::size_t produced = 0;
  for (auto _ : state) {
    first_channel(input, channels, mono);
    auto out = quelby::audio::whole_buffer_to_16k(cache, rate, mono);
    produced = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  counters(state, produced, taps_per_output);
}

struct SoxrFree {
  void operator()(soxr_t s) const { soxr_delete(s); }
};

void run_soxr(benchmark::State& state, std::uint32_t rate, std::size_t channels) {
  const auto input = interleaved(rate, channels);
  std::vector<float> mono(input.size() / channels);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  const std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrFree> soxr(
      soxr_create(rate, 16000, 1, &error, &io, &quality, &runtime));
  if (error) {
    state.SkipWithError(error);
    return;
  }
  std::vector<float> out(static_cast<std::size_t>(16000 * kSeconds) + 1024);
  std::size_t produced = 0;
  for (auto _ : state) {
    first_channel(input, channels, mono);
    soxr_clear(soxr.get());
    std::size_t used = 0, done = 0, drained = 0;
    soxr_process(soxr.get(), mono.data(), mono.size(), &used, out.data(), out.size(), &done);
    // No more input: what the filter still holds comes out.
    soxr_process(soxr.get(), nullptr, 0, nullptr, out.data() + done, out.size() - done, &drained);
    produced = done + drained;
    benchmark::DoNotOptimize(out.data());
  }
  counters(state, produced, 0);
}

// 48 kHz: an integer ratio, one table phase per output sample.
void BM_Stereo48kTo16kMono(benchmark::State& state) { run_ours(state, 48000, 2, 512); }
void BM_Stereo48kTo16kMonoSoxr(benchmark::State& state) { run_soxr(state, 48000, 2); }
// 44.1 kHz: a fractional ratio, cubic interpolation over four phases.
void BM_Mono44k1To16k(benchmark::State& state) { run_ours(state, 44100, 1, 4 * 512); }
void BM_Mono44k1To16kSoxr(benchmark::State& state) { run_soxr(state, 44100, 1); }

constexpr int kRepetitions = 5;
#define QUELBY_RESAMPLE_BENCH(fn) \
  BENCHMARK(fn)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)
QUELBY_RESAMPLE_BENCH(BM_Stereo48kTo16kMono);
QUELBY_RESAMPLE_BENCH(BM_Stereo48kTo16kMonoSoxr);
QUELBY_RESAMPLE_BENCH(BM_Mono44k1To16k);
QUELBY_RESAMPLE_BENCH(BM_Mono44k1To16kSoxr);

void print(const quelby::bench::MedianReporter& reporter, const char* what, const char* ours, const char* soxr,
           double target) {
  const double ns = reporter.median_ns(ours);
  const double soxr_ns = reporter.median_ns(soxr);
  if (ns <= 0) return;
  std::printf("%s: %.0fx real time median (target %.0fx)", what, kSeconds * 1e9 / ns, target);
  if (soxr_ns > 0)
    std::printf("; libsoxr (high quality) %.0fx; ours takes %.2fx its time", kSeconds * 1e9 / soxr_ns, ns / soxr_ns);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  std::printf("converter kernel: %s\n",
              quelby::audio::best_sinc_kernel() == quelby::audio::SincKernel::Avx2 ? "8-wide (AVX2, FMA)" : "portable");
  print(reporter, "48 kHz stereo -> 16 kHz mono", "BM_Stereo48kTo16kMono", "BM_Stereo48kTo16kMonoSoxr", 2000);
  print(reporter, "44.1 kHz mono -> 16 kHz", "BM_Mono44k1To16k", "BM_Mono44k1To16kSoxr", 300);
  return 0;
}
