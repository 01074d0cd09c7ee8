// Conversion of captured audio to 16 kHz mono for recognition, as a whole
// take through the cached sinc converter: 48 kHz stereo float (the first
// channel is kept) and 44.1 kHz mono. Targets: at least 2,000x and 300x real
// time on one core, and within 2x of the baseline's time: libsoxr at its
// high-quality setting on the same signal, one thread, its converter likewise
// built once and cleared for each take. After the timings, both converters'
// stop-band rejection and pass-band flatness, measured on generated tones.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include "bench_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <optional>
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

using Soxr = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrFree>;

// libsoxr high quality, one channel, one thread; null (with `error`) when it refuses.
Soxr soxr_hq(std::uint32_t rate, soxr_error_t& error) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  error = nullptr;
  Soxr soxr(soxr_create(rate, 16000, 1, &error, &io, &quality, &runtime));
  if (error) soxr.reset();
  return soxr;
}

// One whole take through `soxr` into `out` (sized for it); the samples made.
std::size_t soxr_take(soxr_t soxr, const std::vector<float>& mono, std::vector<float>& out) {
  soxr_clear(soxr);
  std::size_t used = 0, done = 0, drained = 0;
  soxr_process(soxr, mono.data(), mono.size(), &used, out.data(), out.size(), &done);
  // No more input: what the filter still holds comes out.
  soxr_process(soxr, nullptr, 0, nullptr, out.data() + done, out.size() - done, &drained);
  return done + drained;
}

// What a libsoxr run needs: the input, its first channel's buffer, the
// converter and room for a whole take.
struct SoxrRun {
  std::vector<float> input;
  std::vector<float> mono;
  Soxr soxr;
  std::vector<float> out;
};

// Null (the benchmark marked skipped) when libsoxr refuses the rate.
std::optional<SoxrRun> soxr_run(benchmark::State& state, std::uint32_t rate, std::size_t channels) {
  soxr_error_t error = nullptr;
  Soxr soxr = soxr_hq(rate, error);
  if (!soxr) {
    state.SkipWithError(error);
    return std::nullopt;
  }
  SoxrRun run{interleaved(rate, channels), {}, std::move(soxr), {}};
  run.mono.resize(run.input.size() / channels);
  run.out.resize(static_cast<std::size_t>(16000 * kSeconds) + 1024);
  return run;
}

void run_soxr(benchmark::State& state, std::uint32_t rate, std::size_t channels) {
  auto run = soxr_run(state, rate, channels);
  if (!run) return;
  auto& [input, mono, soxr, out] = *run;
  std::size_t produced = 0;
  for (auto _ : state) {
    first_channel(input, channels, mono);
    produced = soxr_take(soxr.get(), mono, out);
    benchmark::DoNotOptimize(out.data());
  }
  counters(state, produced, 0);
}

// The two converters take turns, one take each per round, so that the
// machine's load falls on both alike: the median of the rounds' ratios of
// this thread's CPU time (ours over libsoxr's).
using quelby::bench::thread_cpu_ns;

void run_in_turns(benchmark::State& state, std::uint32_t rate, std::size_t channels) {
  auto run = soxr_run(state, rate, channels);
  if (!run) return;
  auto& [input, mono, soxr, out] = *run;
  quelby::audio::ResamplerCache cache;
  (void)quelby::audio::whole_buffer_to_16k(cache, rate, std::vector<float>(1024, 0.0f));
  std::vector<double> ratios;
  for (auto _ : state) {
    for (int round = 0; round < 15; ++round) {
      const double t0 = thread_cpu_ns();
      first_channel(input, channels, mono);
      auto ours = quelby::audio::whole_buffer_to_16k(cache, rate, mono);
      benchmark::DoNotOptimize(ours.data());
      const double t1 = thread_cpu_ns();
      first_channel(input, channels, mono);
      benchmark::DoNotOptimize(soxr_take(soxr.get(), mono, out));
      const double t2 = thread_cpu_ns();
      ratios.push_back((t1 - t0) / (t2 - t1));
    }
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio"] = ratios[ratios.size() / 2];
}

void BM_Stereo48kTo16kMonoInTurns(benchmark::State& state) { run_in_turns(state, 48000, 2); }
void BM_Mono44k1To16kInTurns(benchmark::State& state) { run_in_turns(state, 44100, 1); }
BENCHMARK(BM_Stereo48kTo16kMonoInTurns)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mono44k1To16kInTurns)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- filter quality on tones -------------------------------------------------

std::vector<float> tone(std::uint32_t rate, double freq, std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / rate));
  return out;
}

// The level of the middle of `out` against the 0.5-amplitude tone, in dB.
double level_db(const std::vector<float>& out) {
  const std::size_t from = out.size() / 5, to = out.size() * 4 / 5;
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(out[i]) * out[i];
  const double rms = std::sqrt(sum / static_cast<double>(std::max<std::size_t>(to - from, 1)));
  return 20 * std::log10(std::max(rms, 1e-20) / (0.5 / std::sqrt(2.0)));
}

struct Quality {
  double worst_stop_db = -1e9;  // loudest stop-band tone after conversion
  double pass_ripple_db = 0;    // largest pass-band deviation from unity gain
};

// Tones of half a second: the pass band from 100 Hz to 7 kHz, the stop band
// from 8 kHz (the new Nyquist frequency: all above it folds back) to the
// input's Nyquist frequency. `convert` maps a take to 16 kHz.
template <class Convert>
Quality measure(std::uint32_t rate, Convert convert) {
  Quality q;
  const std::size_t n = rate / 2;
  for (double f = 100; f <= 7000; f += 230)
    q.pass_ripple_db = std::max(q.pass_ripple_db, std::abs(level_db(convert(tone(rate, f, n)))));
  for (double f = 8000; f < rate / 2.0 - 50; f += 173)
    q.worst_stop_db = std::max(q.worst_stop_db, level_db(convert(tone(rate, f, n))));
  return q;
}

void print_quality(std::uint32_t rate) {
  quelby::audio::ResamplerCache cache;
  const Quality ours = measure(rate, [&](const std::vector<float>& in) {
    return quelby::audio::whole_buffer_to_16k(cache, rate, in);
  });
  soxr_error_t error = nullptr;
  const Soxr soxr = soxr_hq(rate, error);
  if (!soxr) return;
  const Quality theirs = measure(rate, [&](const std::vector<float>& in) {
    std::vector<float> out(in.size() * 16000 / rate + 1024);
    out.resize(soxr_take(soxr.get(), in, out));
    return out;
  });
  std::printf("%.1f kHz -> 16 kHz stop band (8 kHz up): ours %.1f dB, libsoxr HQ %.1f dB at the loudest tone; "
              "pass band to 7 kHz within %.3f dB (ours) and %.3f dB (libsoxr HQ)\n",
              rate / 1000.0, ours.worst_stop_db, theirs.worst_stop_db, ours.pass_ripple_db, theirs.pass_ripple_db);
}

// 48 kHz: an integer ratio, one table phase per output sample.
void BM_Stereo48kTo16kMono(benchmark::State& state) { run_ours(state, 48000, 2, 512); }
void BM_Stereo48kTo16kMonoSoxr(benchmark::State& state) { run_soxr(state, 48000, 2); }
// 44.1 kHz: the ratio 441/160, one folded filter row (513 taps) per output;
// rows in groups of four that share their samples, each group over two
// windows a cycle (441 samples) apart, steps of 16 chunks.
void BM_Mono44k1To16k(benchmark::State& state) { run_ours(state, 44100, 1, 513); }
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
  for (const auto& [what, name] : {std::pair{"48 kHz stereo", "BM_Stereo48kTo16kMonoInTurns"},
                                   std::pair{"44.1 kHz mono", "BM_Mono44k1To16kInTurns"}})
    if (const double r = reporter.median_counter(name, 1, "ratio"); r > 0)
      std::printf("%s -> 16 kHz, in turns with libsoxr (median of 15 rounds, CPU time): ours takes %.2fx its time\n",
                  what, r);
  std::printf("target: each within 2.00x of libsoxr's time\n");
  print_quality(44100);
  print_quality(48000);
  return 0;
}
