// The GPU road's overhead, measured on the CPU: the same audio and model
// through the whisper.cpp HTTP server (started once, as the program keeps
// it; each call writes the WAV, checks health and uploads) against
// whisper_transcribe in process. The two take turns, so a change of the
// machine's load falls on both alike. Prints both times and the ratio.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "gen_whisper_model/gen_whisper_model.h"
#include "stt_local/cuda_server.h"
#include "stt_local/cuda_transcribe.h"
#include "stt_local/stt_local_state.h"
#include "stt_local/whisper_context_cache.h"
#include "stt_local/whisper_transcribe.h"

namespace {

namespace fs = std::filesystem;
using namespace quelby;

constexpr double kSeconds = 10.0;
constexpr const char* kSentence = "The quick brown fox jumps over the lazy dog near our old barn.";

fs::path g_home;
double g_server_ms = 0, g_process_ms = 0;

std::vector<float> speechlike(double seconds) {
  const auto n = static_cast<std::size_t>(seconds * 16000);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    out[i] = static_cast<float>(0.2 * (0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t)) * std::sin(2 * M_PI * 180.0 * t));
  }
  return out;
}

void BM_ServerAgainstInProcess(benchmark::State& state) {
  stt_local::SttLocalState stt;
  stt.cuda_options.ready_timeout = std::chrono::seconds(120);
  stt_local::DecodeOptions options;
  options.whisper_model = "tiny";
  const auto samples = speechlike(kSeconds);
  auto context = stt_local::whisper_context_for(*stt.whisper_context_cache, "tiny");
  if (!context) return state.SkipWithError(context.error().message.c_str());
  const stt_local::WhisperDecodeEnv env{stt.cached_auto_language, std::nullopt};
  // Both warmed before timing: the server started and one decode each.
  if (!stt_local::cuda_server_transcribe(stt, options, samples, std::nullopt))
    return state.SkipWithError("the server road declined");
  (void)stt_local::whisper_transcribe(env, *context, samples, "en", std::nullopt);
  using Clock = std::chrono::steady_clock;
  Clock::duration server{}, process{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto a = stt_local::cuda_server_transcribe(stt, options, samples, std::nullopt);
    const auto t1 = Clock::now();
    auto b = stt_local::whisper_transcribe(env, *context, samples, "en", std::nullopt);
    const auto t2 = Clock::now();
    if (!a || !b || b->empty()) return state.SkipWithError("a transcription failed");
    server += t1 - t0;
    process += t2 - t1;
  }
  const auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  g_server_ms = ms(server);
  g_process_ms = ms(process);
  state.counters["server_ms"] = g_server_ms;
  state.counters["in_process_ms"] = g_process_ms;
  state.counters["ratio"] = g_server_ms / g_process_ms;
}
BENCHMARK(BM_ServerAgainstInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace

int main(int argc, char** argv) {
  g_home = fs::temp_directory_path() / ("quelby-bench-whisper-server-" + std::to_string(::getpid()));
  fs::create_directories(g_home / "quelby" / "models");
  ::setenv("XDG_CONFIG_HOME", g_home.c_str(), 1);
  auto spec = tools::whisper_model_spec_for_size("tiny");
  spec->script = tools::WhisperScript{kSentence, "en"};
  if (auto written = tools::write_whisper_test_model(g_home / "quelby" / "models" / "ggml-tiny.bin", *spec); !written) {
    std::fprintf(stderr, "bench_whisper_server: %s\n", written.error().message.c_str());
    return 1;
  }
  // The CPU build of the server under the GPU build's name.
  const fs::path dir = stt_local::cuda_server_dir();
  fs::copy_file(QUELBY_WHISPER_SERVER, dir / stt_local::kCudaServerExe, fs::copy_options::overwrite_existing);
  bench::MedianReporter reporter;
  bench::run_with(reporter, argc, argv);
  if (g_process_ms > 0)
    std::printf("server road / in process: %.3f (%.1f ms against %.1f ms, %.0f s of audio)\n", g_server_ms / g_process_ms,
                g_server_ms, g_process_ms, kSeconds);
  std::error_code ec;
  fs::remove_all(g_home, ec);
  return 0;
}
