// Resident memory of the real quelby program over one meeting of 10 minutes,
// 1, 2 and 4 hours, recorded at the simulated pace (the microphone plays a
// minute of tone, then silence) in local_only mode and post-processed on a
// generated Whisper model, each in a fresh program and folders:
// - before the meeting (the program settled after start-up);
// - the peak while recording, and at the end of the recording;
// - the peak while post-processing;
// - after the meeting (post-processing done).
// Targets: while recording, the 4-hour meeting's peak within 1.3x of the
// 10-minute meeting's; while post-processing, its peak at most the 16-bit
// size of the audio it reads (its two WAV files) above the 10-minute
// meeting's; after each meeting, within 50 MiB of before it.
// QUELBY_BENCH_MEETING_PACE sets the pace (default 100, the highest the
// simulated clock takes); QUELBY_BENCH_MEETING_MAX_MINUTES caps the lengths.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "core/process.h"
#include "fakes/raw_http.h"
#include "gen_whisper_model/gen_whisper_model.h"
#include "meeting/record/meeting_audio_files.h"
#include "support/program_env.h"

namespace {

using namespace quelby;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr double kMiB = 1024.0 * 1024.0;

double pace() {
  const char* v = std::getenv("QUELBY_BENCH_MEETING_PACE");
  const double p = v && *v ? std::strtod(v, nullptr) : 100.0;
  return p >= 0.1 && p <= 100.0 ? p : 100.0;
}

struct Figures {
  double before = 0;          // bytes
  double recording_peak = 0;  // bytes
  double recording_end = 0;
  double post_peak = 0;
  double after = 0;
  double wav_bytes = 0;  // mic.wav + system.wav
  std::string status;
};
std::map<int, Figures> g_figures;  // by minutes

// A /proc/<pid>/status field in bytes; 0 when absent.
double status_bytes(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::strlen(field), nullptr) * 1024.0;
  }
  return 0;
}

// The peak resident size starts again from the current one.
bool reset_peak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return bool(out);
}

// Samples the resident size every 20 ms while it runs, as a second measure of
// the peak (the kernel's high-water mark is the first).
class PeakWatch {
public:
  explicit PeakWatch(pid_t pid) : pid_(pid), thread_([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const double rss = status_bytes(pid_, "VmRSS:");
        double seen = peak_.load();
        while (rss > seen && !peak_.compare_exchange_weak(seen, rss)) {
        }
        std::this_thread::sleep_for(20ms);
      }
    }) {}
  // The larger of the sampled peak and the kernel's mark since the reset.
  double take(bool hwm_valid) {
    const double hwm = hwm_valid ? status_bytes(pid_, "VmHWM:") : 0;
    const double sampled = peak_.exchange(0);
    if (hwm_valid) reset_peak(pid_);
    return std::max(hwm, sampled);
  }

private:
  pid_t pid_;
  std::atomic<double> peak_{0};
  std::jthread thread_;
};

class Program {
public:
  Program(const fs::path& root, const fs::path& mic_wav) {
    fs::create_directories(root / "xdg/quelby/models");
    tools::WhisperModelSpec spec;
    spec.script = tools::WhisperScript{"The budget was approved.", "en"};
    if (!tools::write_whisper_test_model(root / "xdg/quelby/models/ggml-base.bin", spec)) fail("write the model");
    meetings_ = root / "xdg/quelby/meetings";
    core::ProcessOptions opts;
    opts.argv = {QUELBY_EXE};
    opts.env = test::private_program_env(root);
    opts.env.emplace_back("QUELBY_SIM_AUDIO", mic_wav.string());
    opts.env.emplace_back("QUELBY_SIM_AUDIO_PACE", std::to_string(pace()));
    auto proc = core::Process::spawn(opts);
    if (!proc) fail("spawn quelby");
    process_.emplace(std::move(*proc));
    auto line = process_->read_line(core::Stream::Stdout, 60s);
    const std::string prefix = "bridge: http://127.0.0.1:";
    if (!line || !*line || (**line).rfind(prefix, 0) != 0) fail("no bridge line");
    const std::string& l = **line;
    port_ = std::uint16_t(std::stoi(l.substr(prefix.size())));
    token_ = l.substr(l.find("token=") + 6);
    while (!token_.empty() && (token_.back() == '\n' || token_.back() == '\r')) token_.pop_back();
    // Its log is read away, so a full pipe never stops it.
    drain_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto chunk = process_->read_some(core::Stream::Stderr, 200ms);
        if (chunk && !*chunk) break;
      }
    });
  }
  ~Program() {
    ::kill(process_->pid(), SIGTERM);
    (void)process_->wait_for(60s);
    drain_.request_stop();
  }

  pid_t pid() const { return process_->pid(); }
  const fs::path& meetings() const { return meetings_; }

  Json call(const std::string& command, const Json& args = Json::object()) {
    const std::string headers = "Authorization: Bearer " + token_ + "\r\nOrigin: http://127.0.0.1:" +
                                std::to_string(port_) +
                                "\r\nX-Quelby-Window: main\r\nContent-Type: application/json\r\n";
    auto r = test::raw_request(port_, "POST", "/invoke/" + command, args.dump(), headers, 60s);
    if (!r) fail(("bridge call " + command).c_str());
    Json body = Json::parse(r->body, nullptr, false);
    if (!body.is_object() || !body.contains("ok")) {
      std::fprintf(stderr, "%s answered %s\n", command.c_str(), r->body.c_str());
      return Json();
    }
    return body["ok"];
  }

  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "bench_meeting_memory: %s\n", what);
    std::exit(1);
  }

private:
  fs::path meetings_;
  std::optional<core::Process> process_;
  std::uint16_t port_ = 0;
  std::string token_;
  std::jthread drain_;
};

// Waits until the resident size moved less than 1 MiB over a second (at
// most 30 s), and answers it.
double settled_rss(pid_t pid) {
  double last = status_bytes(pid, "VmRSS:");
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(1s);
    const double now = status_bytes(pid, "VmRSS:");
    if (std::abs(now - last) < kMiB) return now;
    last = now;
  }
  return last;
}

const fs::path& mic_wav() {
  static bench::TempDir dir("quelby-bench-meeting-memory-wav");
  static fs::path path = [] {
    std::vector<float> tone(60 * 16000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.4f * float(std::sin(2.0 * M_PI * 440.0 * double(i) / 16000.0));
    fs::path p = dir.path() / "mic.wav";
    if (!meeting::write_meeting_wav(p, tone)) Program::fail("write the microphone's WAV");
    return p;
  }();
  return path;
}

void BM_MeetingMemory(benchmark::State& state) {
  const int minutes = int(state.range(0));
  for (auto _ : state) {
    bench::TempDir root("quelby-bench-meeting-memory");
    Program q(root.path(), mic_wav());
    Figures f;
    f.before = settled_rss(q.pid());
    const bool hwm = reset_peak(q.pid());
    PeakWatch peak(q.pid());

    const auto t0 = Clock::now();
    const Json id = q.call("start_meeting_session_with_mode", {{"mode", "local_only"}});
    if (!id.is_string()) Program::fail("no meeting started");
    const auto recording = std::chrono::duration<double>(minutes * 60.0 / pace());
    std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(recording));
    f.recording_end = status_bytes(q.pid(), "VmRSS:");
    (void)q.call("stop_meeting_session");
    f.recording_peak = peak.take(hwm);

    const auto deadline = Clock::now() + 2h;
    for (;;) {
      const Json m = q.call("load_meeting", {{"meetingId", id}});
      f.status = m.is_object() ? m.value("status", "") : "";
      if (f.status == "ready" || f.status == "failed" || Clock::now() > deadline) break;
      std::this_thread::sleep_for(100ms);
    }
    f.post_peak = peak.take(hwm);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    f.after = settled_rss(q.pid());
    std::error_code ec;
    for (const char* name : {"mic.wav", "system.wav"}) {
      const auto size = fs::file_size(q.meetings() / id.get<std::string>() / name, ec);
      if (!ec) f.wav_bytes += double(size);
    }
    g_figures[minutes] = f;
    state.counters["before_MiB"] = f.before / kMiB;
    state.counters["recording_peak_MiB"] = f.recording_peak / kMiB;
    state.counters["post_peak_MiB"] = f.post_peak / kMiB;
    state.counters["after_MiB"] = f.after / kMiB;
  }
}

int max_minutes() {
  const char* v = std::getenv("QUELBY_BENCH_MEETING_MAX_MINUTES");
  return v && *v ? std::atoi(v) : 240;
}

void print_figures() {
  std::printf("resident memory of quelby over one meeting (MiB), pace %.0fx:\n", pace());
  std::printf("  %-8s %8s %10s %10s %10s %8s %9s %s\n", "length", "before", "rec. end", "rec. peak", "post peak",
              "after", "WAVs", "status");
  for (const auto& [minutes, f] : g_figures) {
    std::printf("  %-8s %8.0f %10.0f %10.0f %10.0f %8.0f %9.0f %s\n",
                (minutes < 60 ? std::to_string(minutes) + " min" : std::to_string(minutes / 60) + " h").c_str(),
                f.before / kMiB, f.recording_end / kMiB, f.recording_peak / kMiB, f.post_peak / kMiB, f.after / kMiB,
                f.wav_bytes / kMiB, f.status.c_str());
  }
  const auto shortest = g_figures.find(10);
  const auto longest = g_figures.empty() ? g_figures.end() : std::prev(g_figures.end());
  if (shortest != g_figures.end() && longest != g_figures.end() && longest->first > 10) {
    const Figures& s = shortest->second;
    const Figures& l = longest->second;
    std::printf("  recording peak, %d min against 10 min: %.2fx (target <= 1.30x)\n", longest->first,
                l.recording_peak / s.recording_peak);
    std::printf("  post-processing peak, %d min above 10 min: %.0f MiB, its WAVs %.0f MiB (target: at most the WAVs)\n",
                longest->first, (l.post_peak - s.post_peak) / kMiB, l.wav_bytes / kMiB);
  }
  for (const auto& [minutes, f] : g_figures) {
    std::printf("  after the %d min meeting: %+.0f MiB against before it (target within 50 MiB)\n", minutes,
                (f.after - f.before) / kMiB);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int minutes : {10, 60, 120, 240}) {
    if (minutes > max_minutes()) continue;
    benchmark::RegisterBenchmark(("BM_MeetingMemory/" + std::to_string(minutes) + "min").c_str(), BM_MeetingMemory)
        ->Arg(minutes)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  }
  bench::MedianReporter reporter;
  bench::run_with(reporter, argc, argv);
  print_figures();
  return 0;
}
