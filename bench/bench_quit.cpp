// A quit of the real quelby program: SIGTERM to the end of the process, with
// the in-process engine at work (the start-up warm-up pass, a dictation's
// decode) against the bare baseline of a quit with nothing running. The
// model is generated with a real model's width and four times the "base"
// model's encoder layers, so one encoder pass takes seconds: what the quit
// has to stop inside. Target: at most 2 s in every case.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/process.h"
#include "fakes/raw_http.h"
#include "gen_whisper_model/gen_whisper_model.h"
#include "meeting/record/meeting_audio_files.h"
#include "support/program_env.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quelby::bench::median_of;
using namespace std::chrono_literals;

enum class Busy { Idle, WarmUp, Dictation };

std::vector<double> g_idle, g_warm, g_dictation;

fs::path bench_folder() {
  static const fs::path folder = [] {
    std::random_device rd;
    auto f = fs::temp_directory_path() / ("quelby-bench-quit-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(f);
    return f;
  }();
  return folder;
}

const fs::path& model_file() {
  static const fs::path path = [] {
    quelby::tools::WhisperModelSpec spec;
    spec.n_state = 512;
    spec.n_head = 8;
    spec.n_audio_layer = 24;
    spec.script = quelby::tools::WhisperScript{"We ship on Friday.", "en"};
    const fs::path p = bench_folder() / "model.bin";
    if (!quelby::tools::write_whisper_test_model(p, spec)) std::fprintf(stderr, "cannot write the model\n");
    return p;
  }();
  return path;
}

const fs::path& microphone_file() {
  static const fs::path path = [] {
    std::vector<float> tone(30 * 16000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * float(std::sin(double(i) * 0.2));
    const fs::path p = bench_folder() / "mic.wav";
    (void)quelby::meeting::write_meeting_wav(p, tone);
    return p;
  }();
  return path;
}

struct Bridge {
  std::uint16_t port = 0;
  std::string headers;
};

std::optional<Bridge> bridge_of(quelby::core::Process& proc) {
  auto line = proc.read_line(quelby::core::Stream::Stdout, 60s);
  if (!line || !*line) return std::nullopt;
  const std::string& l = **line;
  const std::string prefix = "bridge: http://127.0.0.1:";
  const auto slash = l.find('/', prefix.size());
  const auto tok = l.find("token=");
  if (l.rfind(prefix, 0) != 0 || slash == std::string::npos || tok == std::string::npos) return std::nullopt;
  Bridge b;
  b.port = static_cast<std::uint16_t>(std::stoi(l.substr(prefix.size(), slash - prefix.size())));
  std::string token = l.substr(tok + 6);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  const std::string origin = "http://127.0.0.1:" + std::to_string(b.port);
  b.headers = "Authorization: Bearer " + token + "\r\nOrigin: " + origin +
              "\r\nX-Quelby-Window: main\r\nContent-Type: application/json\r\n";
  return b;
}

bool invoke(const Bridge& b, const std::string& command, const std::string& body = "{}") {
  auto r = quelby::test::raw_request(b.port, "POST", "/invoke/" + command, body, b.headers, 30s);
  return r && r->status == 200;
}

// Local Whisper, and nothing after the transcript that reaches out.
bool use_local_whisper(const Bridge& b) {
  auto got = quelby::test::raw_request(b.port, "POST", "/invoke/get_settings", "{}", b.headers, 30s);
  if (!got || got->status != 200) return false;
  nlohmann::json settings = nlohmann::json::parse(got->body, nullptr, false).value("ok", nlohmann::json());
  if (!settings.is_object()) return false;
  settings["stt_backend"] = "whisper";
  settings["language"] = "en";
  settings["llm_enabled"] = false;
  settings["auto_stop_enabled"] = false;
  settings["media_pause_on_record"] = false;
  return invoke(b, "save_settings_cmd", nlohmann::json{{"newSettings", settings}}.dump());
}

// One start, the work begun, then the quit: its seconds, or nothing.
std::optional<double> one_quit(Busy busy) {
  const fs::path root = bench_folder() / ("run-" + std::to_string(std::random_device{}()));
  fs::create_directories(root / "xdg" / "quelby" / "models");
  if (busy != Busy::Idle) fs::create_hard_link(model_file(), root / "xdg" / "quelby" / "models" / "ggml-base.bin");
  quelby::core::ProcessOptions opts;
  opts.argv = {QUELBY_EXE};
  opts.env = quelby::test::private_program_env(root);
  opts.env.emplace_back("QUELBY_LOG_LEVEL", "warn");
  opts.env.emplace_back("QUELBY_SIM_AUDIO", microphone_file().string());
  opts.env.emplace_back("QUELBY_SIM_AUDIO_PACE", "10");
  auto proc = quelby::core::Process::spawn(opts);
  if (!proc) return std::nullopt;
  std::optional<double> out;
  if (auto b = bridge_of(*proc)) {
    bool ready = true;
    if (busy == Busy::Idle) std::this_thread::sleep_for(500ms);
    // The model loads, then its warm-up pass runs for seconds.
    if (busy == Busy::WarmUp) std::this_thread::sleep_for(700ms);
    if (busy == Busy::Dictation) {
      ready = use_local_whisper(*b) && invoke(*b, "start_recording");
      std::this_thread::sleep_for(2s);  // twenty seconds of audio at this pace
      ready = ready && invoke(*b, "stop_recording_and_transcribe");
      std::this_thread::sleep_for(500ms);  // inside the decode's encoder pass
    }
    if (ready) {
      const auto sent = Clock::now();
      ::kill(proc->pid(), SIGTERM);
      if (auto status = proc->wait_for(60s); status && status->success()) {
        out = std::chrono::duration<double>(Clock::now() - sent).count();
      }
    }
  }
  if (!out) {
    ::kill(proc->pid(), SIGKILL);
    (void)proc->wait_for(30s);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return out;
}

void run(benchmark::State& state, Busy busy, std::vector<double>& into) {
  for (auto _ : state) {
    auto s = one_quit(busy);
    if (!s) {
      state.SkipWithError("quelby did not start, or did not quit with exit code 0");
      return;
    }
    state.SetIterationTime(*s);
    into.push_back(*s);
  }
}

void BM_QuitIdle(benchmark::State& state) { run(state, Busy::Idle, g_idle); }
void BM_QuitDuringWarmUp(benchmark::State& state) { run(state, Busy::WarmUp, g_warm); }
void BM_QuitDuringDictationDecode(benchmark::State& state) { run(state, Busy::Dictation, g_dictation); }

BENCHMARK(BM_QuitIdle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_QuitDuringWarmUp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_QuitDuringDictationDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void report(const char* what, const std::vector<double>& seconds, double baseline) {
  if (seconds.empty()) return;
  const double worst = *std::max_element(seconds.begin(), seconds.end());
  std::printf("%-36s median %5.2f s, worst %5.2f s, %4.1fx the idle quit (target <= 2 s: %s)\n", what,
              median_of(seconds), worst, baseline > 0 ? median_of(seconds) / baseline : 0.0, worst <= 2.0 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double baseline = median_of(g_idle);
  std::printf("quit with nothing running              median %5.2f s (the baseline)\n", baseline);
  report("quit during the start-up warm-up pass", g_warm, baseline);
  report("quit during a dictation's decode", g_dictation, baseline);
  std::error_code ec;
  fs::remove_all(bench_folder(), ec);
  return 0;
}
