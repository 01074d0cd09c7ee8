// The in-process Whisper engine on a generated model of the tiny model's
// size, scripted to say a twelve-word sentence whatever it hears:
//  - our whisper_transcribe (taking and returning the decoding state, the
//    language choice, the segment join, the hallucination check) against a
//    bare whisper_full call on the same context, audio and parameters.
//    Target: ratio at most 1.05 (our overhead 5 % or less);
//  - the real-time factor of the bare decode at 1, 4 and 8 threads
//    (counter "x_realtime": seconds of audio per second of decoding);
//  - the first transcription after start-up, cold (the model loads first)
//    against pre-warmed (whisper_prewarm ran before).
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <whisper.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "gen_whisper_model/gen_whisper_model.h"
#include "settings/settings_state.h"
#include "stt_local/stt_local_state.h"
#include "stt_local/whisper_context_cache.h"
#include "stt_local/whisper_engine.h"
#include "stt_local/whisper_transcribe.h"

namespace {

namespace fs = std::filesystem;
using namespace quelby;

constexpr double kSeconds = 10.0;
constexpr const char* kSentence = "The quick brown fox jumps over the lazy dog near our old barn.";

fs::path g_home;
double g_ratio = 0;

std::vector<float> audio(double seconds) {
  const auto n = static_cast<std::size_t>(seconds * 16000);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    out[i] = static_cast<float>(0.2 * (0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t)) * std::sin(2 * M_PI * 180.0 * t));
  }
  return out;
}

stt_local::WhisperContextRef load_context() {
  auto context = stt_local::whisper_context_from_file(g_home / "quelby" / "models" / "ggml-tiny.bin",
                                                      stt_local::HardwareProfile{});
  if (!context) {
    std::fprintf(stderr, "bench_whisper: %s\n", context.error().message.c_str());
    std::exit(1);
  }
  return *context;
}

// What whisper_transcribe hands the library for an "en" dictation.
whisper_full_params bare_params(int threads) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.greedy.best_of = 1;
  p.n_threads = threads;
  p.no_context = true;
  p.no_timestamps = true;
  p.print_progress = p.print_realtime = p.print_special = p.print_timestamps = false;
  p.language = "en";
  p.suppress_blank = false;
  p.suppress_nst = true;
  p.temperature = 0.0f;
  p.temperature_inc = 0.0f;
  p.logprob_thold = -2.0f;
  p.no_speech_thold = 0.1f;
  return p;
}

// Ours and the bare call take turns on the same context, so a change in the
// machine's load falls on both alike.
void BM_OursAgainstBare(benchmark::State& state) {
  auto context = load_context();
  const auto samples = audio(kSeconds);
  stt_local::CachedAutoLanguage cache;
  const stt_local::WhisperDecodeEnv env{cache, std::nullopt};
  // The bare call keeps one state, as whisper_full keeps its context's; ours
  // finds the context's idle state from its first call on, as after the
  // start-up pre-warm. Both are made before timing.
  whisper_state* ws = whisper_init_state(context.get());
  const whisper_full_params p = bare_params(stt_local::whisper_thread_count());
  (void)stt_local::whisper_transcribe(env, context, samples, "en", std::nullopt);
  (void)whisper_full_with_state(context.get(), ws, p, samples.data(), static_cast<int>(samples.size()));
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, bare{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto text = stt_local::whisper_transcribe(env, context, samples, "en", std::nullopt);
    const auto t1 = Clock::now();
    const int rc = whisper_full_with_state(context.get(), ws, p, samples.data(), static_cast<int>(samples.size()));
    const auto t2 = Clock::now();
    if (!text || text->empty() || rc != 0) return state.SkipWithError("decode failed");
    ours += t1 - t0;
    bare += t2 - t1;
  }
  whisper_free_state(ws);
  const auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["ours_ms"] = ms(ours);
  state.counters["bare_ms"] = ms(bare);
  state.counters["ratio"] = ms(ours) / ms(bare);
  state.counters["x_realtime"] = kSeconds * 1000.0 / ms(ours);
  g_ratio = ms(ours) / ms(bare);
}
BENCHMARK(BM_OursAgainstBare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_RealTimeFactor(benchmark::State& state) {
  auto context = load_context();
  const auto samples = audio(30.0);
  whisper_state* ws = whisper_init_state(context.get());
  const whisper_full_params p = bare_params(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (whisper_full_with_state(context.get(), ws, p, samples.data(), static_cast<int>(samples.size())) != 0)
      return state.SkipWithError("decode failed");
  }
  whisper_free_state(ws);
  state.counters["x_realtime"] = benchmark::Counter(30.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RealTimeFactor)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The first dictation after start-up: the cache lookup (a load when cold)
// and the decode.
void first_transcription(benchmark::State& state, bool prewarmed) {
  const auto samples = audio(kSeconds);
  settings::SettingsState settings;
  settings.value.whisper_model = "tiny";
  std::optional<stt_local::SttLocalState> stt;
  for (auto _ : state) {
    state.PauseTiming();
    stt.reset();  // the previous start-up's model goes
    stt.emplace();
    if (prewarmed) stt_local::whisper_prewarm(*stt, settings);
    state.ResumeTiming();
    auto context = stt_local::whisper_context_for(*stt->whisper_context_cache, "tiny");
    if (!context) return state.SkipWithError(context.error().message.c_str());
    auto text = stt_local::whisper_transcribe(stt_local::WhisperDecodeEnv{stt->cached_auto_language, std::nullopt},
                                              std::move(*context), samples, "en", std::nullopt);
    if (!text || text->empty()) return state.SkipWithError("no text");
  }
}
void BM_FirstTranscriptionCold(benchmark::State& state) { first_transcription(state, false); }
void BM_FirstTranscriptionPrewarmed(benchmark::State& state) { first_transcription(state, true); }
BENCHMARK(BM_FirstTranscriptionCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3);
BENCHMARK(BM_FirstTranscriptionPrewarmed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3);

void print_ratio(const bench::MedianReporter& r, const char* label, const char* ours, const char* bare,
                 const char* target) {
  const double a = r.median_us(ours), b = r.median_us(bare);
  if (a > 0 && b > 0) std::printf("%s: %.3f (%.1f ms against %.1f ms)%s\n", label, a / b, a / 1e3, b / 1e3, target);
}

}  // namespace

int main(int argc, char** argv) {
  // The models folder of this run: a temporary roaming folder.
  g_home = fs::temp_directory_path() / ("quelby-bench-whisper-" + std::to_string(::getpid()));
  fs::create_directories(g_home / "quelby" / "models");
  ::setenv("XDG_CONFIG_HOME", g_home.c_str(), 1);
  auto spec = tools::whisper_model_spec_for_size("tiny");
  spec->script = tools::WhisperScript{kSentence, "en"};
  if (auto written = tools::write_whisper_test_model(g_home / "quelby" / "models" / "ggml-tiny.bin", *spec); !written) {
    std::fprintf(stderr, "bench_whisper: %s\n", written.error().message.c_str());
    return 1;
  }
  bench::MedianReporter reporter;
  bench::run_with(reporter, argc, argv);
  if (g_ratio > 0) std::printf("whisper_transcribe / bare whisper_full: %.3f target <= 1.05\n", g_ratio);
  print_ratio(reporter, "first transcription cold / pre-warmed", "BM_FirstTranscriptionCold",
              "BM_FirstTranscriptionPrewarmed", "");
  std::error_code ec;
  fs::remove_all(g_home, ec);
  return 0;
}
