// Resident memory of the real quelby program over one meeting of 10 minutes,
// 1, 2 and 4 hours, recorded at the simulated pace, each in a fresh program
// and folders, on three roads:
// - local: the microphone plays a minute of tone, then silence, in
//   local_only mode, post-processed on a generated Whisper model;
// - talking: speech on both tracks for the whole meeting, in local_only
//   mode: the microphone plays a minute of espeak-ng sentences over and
//   over, the system audio is another voice's minute fed through
//   meeting_browser_audio_feed at the same pace (the pauses between
//   sentences are shorter than the voice-activity model's, so each track is
//   one speech segment as long as the meeting);
// - cloud: the microphone plays a minute of espeak-ng speech, then silence,
//   recorded to be processed in the cloud, against the tests' fake cloud
//   service with the tests' echo-cancellation helper beside the program:
//   the finalisation's run (the multichannel request first, switched on and
//   answered without words, then the tracks apart: the echo-cancellation
//   pre-pass, the speech-segment uploads, the whole-track upload of the
//   silent system track), then process_meeting_recording's mixed upload.
// Printed per meeting:
// - before the meeting (the program settled after start-up);
// - the peak while recording, and at the end of the recording;
// - the peak while post-processing (cloud: each of the two runs);
// - after the meeting (post-processing done);
// - talking road: the peaks of building the player's replay.wav from both
//   tracks (prepare_meeting_replay), and of re-diarizing the system track
//   without a speaker count (rediarize_meeting, with the tests' diarization
//   fake answering two speakers in turns of 30 s, then the auto-merge
//   guard), each from the settled program after post-processing.
// Targets: while recording, the longest meeting's peak within 1.3x of the
// 10-minute meeting's (local and cloud); while post-processing, its peak at
// most the 16-bit size of the audio it reads (its two WAV files) above the
// 10-minute meeting's; the talking road's post-processing, replay and
// re-diarization peaks each within 1.3x of its 10-minute meeting's; after
// each meeting, within 50 MiB of before it.
// QUELBY_BENCH_MEETING_PACE sets the pace (default 100, the highest the
// simulated clock takes), QUELBY_BENCH_MEETING_CLOUD_PACE the cloud road's
// (default 20, or the pace when lower: at 100x its echo canceller, another
// process, falls behind on a loaded machine, and the capture's backlog, not
// the meeting, makes the peak); QUELBY_BENCH_MEETING_MAX_MINUTES caps the
// lengths.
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
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "core/process.h"
#include "fakes/fake_cloud.h"
#include "fakes/raw_http.h"
#include "gen_whisper_model/gen_whisper_model.h"
#include "meeting/record/meeting_audio_files.h"
#include "stt_local/diarization_models.h"
#include "support/program_env.h"

namespace {

using namespace quelby;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr double kMiB = 1024.0 * 1024.0;

double pace_from(const char* variable, double fallback) {
  const char* v = std::getenv(variable);
  const double p = v && *v ? std::strtod(v, nullptr) : fallback;
  return p >= 0.1 && p <= 100.0 ? p : fallback;
}
double pace() { return pace_from("QUELBY_BENCH_MEETING_PACE", 100.0); }
// The cloud road's recording runs each window through the echo-cancellation
// helper, another process: at 100x it must clean 100 s of audio a second,
// and on a shared machine it falls behind, so what waits in the capture is
// the machine's backlog rather than the meeting's memory. On a machine
// loaded by other builds 40x fell behind too (a 2 h recording's peak 1.38x
// the 10-minute one's, 0.98x at 20x); 20x keeps up.
double cloud_pace() { return pace_from("QUELBY_BENCH_MEETING_CLOUD_PACE", std::min(pace(), 20.0)); }

struct Figures {
  double before = 0;          // bytes
  double recording_peak = 0;  // bytes
  double recording_end = 0;
  double post_peak = 0;
  double mixed_peak = 0;  // cloud: the mixed upload's run
  double after = 0;
  double replay_peak = 0;     // talking: prepare_meeting_replay
  double rediarize_peak = 0;  // talking: rediarize_meeting
  double wav_bytes = 0;  // mic.wav + system.wav
  std::string status;
  double pace = 0;
};
std::map<int, Figures> g_figures;          // by minutes
std::map<int, Figures> g_cloud_figures;    // by minutes
std::map<int, Figures> g_talking_figures;  // by minutes

// A /proc/<pid>/status field in bytes; 0 when absent.
double status_bytes(pid_t pid, const char* field) {
  return static_cast<double>(bench::proc_status_kib(field, std::to_string(pid))) * 1024.0;
}

// The peak resident size starts again from the current one.
bool reset_peak(pid_t pid) { return bench::reset_peak_rss(std::to_string(pid)); }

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

struct ProgramOptions {
  fs::path exe = QUELBY_EXE;
  fs::path mic_wav;
  test::EnvList env;  // added to the private environment
  double sim_pace = pace();
};

class Program {
public:
  Program(const fs::path& root, const ProgramOptions& options) : pace_(options.sim_pace) {
    fs::create_directories(root / "xdg/quelby/models");
    tools::WhisperModelSpec spec;
    spec.script = tools::WhisperScript{"The budget was approved.", "en"};
    if (!tools::write_whisper_test_model(root / "xdg/quelby/models/ggml-base.bin", spec)) fail("write the model");
    meetings_ = root / "xdg/quelby/meetings";
    core::ProcessOptions opts;
    opts.argv = {options.exe.string()};
    opts.env = test::private_program_env(root);
    opts.env.emplace_back("QUELBY_SIM_AUDIO", options.mic_wav.string());
    opts.env.emplace_back("QUELBY_SIM_AUDIO_PACE", std::to_string(pace_));
    opts.env.insert(opts.env.end(), options.env.begin(), options.env.end());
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
  double pace() const { return pace_; }
  const fs::path& meetings() const { return meetings_; }

  Json call(const std::string& command, const Json& args = Json::object()) { return call_text(command, args.dump()); }
  // The same with the arguments' JSON text as it is.
  Json call_text(const std::string& command, const std::string& args) {
    const std::string headers = "Authorization: Bearer " + token_ + "\r\nOrigin: http://127.0.0.1:" +
                                std::to_string(port_) +
                                "\r\nX-Quelby-Window: main\r\nContent-Type: application/json\r\n";
    auto r = test::raw_request(port_, "POST", "/invoke/" + command, args, headers, 60s);
    if (!r) fail(("bridge call " + command).c_str());
    Json body = Json::parse(r->body, nullptr, false);
    if (!body.is_object() || !body.contains("ok")) {
      std::fprintf(stderr, "%s answered %s\n", command.c_str(), r->body.c_str());
      return Json();
    }
    return body["ok"];
  }

  // The meeting's status once it is ready or failed (at most two hours).
  std::string wait_processed(const Json& id) {
    const auto deadline = Clock::now() + 2h;
    for (;;) {
      const Json m = call("load_meeting", {{"meetingId", id}});
      const std::string status = m.is_object() ? m.value("status", "") : "";
      if (status == "ready" || status == "failed" || Clock::now() > deadline) return status;
      std::this_thread::sleep_for(100ms);
    }
  }

  // The size of the meeting's two WAV files.
  double wav_bytes(const Json& id) const {
    double out = 0;
    std::error_code ec;
    for (const char* name : {"mic.wav", "system.wav"}) {
      const auto size = fs::file_size(meetings_ / id.get<std::string>() / name, ec);
      if (!ec) out += double(size);
    }
    return out;
  }

  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "bench_meeting_memory: %s\n", what);
    std::exit(1);
  }

private:
  double pace_;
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

// Records a meeting of `minutes` started with `start`, through the stop:
// before, the recording's end and peak. Answers the meeting's id.
Json record_meeting(Program& q, PeakWatch& peak, bool hwm, int minutes, const Json& start, Figures& f) {
  const auto t0 = Clock::now();
  const Json id = q.call("start_meeting_session_with_mode", start);
  if (!id.is_string()) Program::fail("no meeting started");
  f.pace = q.pace();
  const auto recording = std::chrono::duration<double>(minutes * 60.0 / q.pace());
  std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(recording));
  f.recording_end = status_bytes(q.pid(), "VmRSS:");
  (void)q.call("stop_meeting_session");
  f.recording_peak = peak.take(hwm);
  return id;
}

// A local meeting from its stop: the post-processing peak once it is done,
// the time since `t0`, the memory after it and its WAVs, shown as counters.
Figures finish_local_meeting(benchmark::State& state, Program& q, PeakWatch& peak, bool hwm, const Json& id,
                             Clock::time_point t0, Figures f) {
  f.status = q.wait_processed(id);
  f.post_peak = peak.take(hwm);
  state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  f.after = settled_rss(q.pid());
  f.wav_bytes = q.wav_bytes(id);
  state.counters["before_MiB"] = f.before / kMiB;
  state.counters["recording_peak_MiB"] = f.recording_peak / kMiB;
  state.counters["post_peak_MiB"] = f.post_peak / kMiB;
  state.counters["after_MiB"] = f.after / kMiB;
  return f;
}

void BM_MeetingMemory(benchmark::State& state) {
  const int minutes = int(state.range(0));
  for (auto _ : state) {
    bench::TempDir root("quelby-bench-meeting-memory");
    Program q(root.path(), {.mic_wav = mic_wav(), .env = {}});
    Figures f;
    f.before = settled_rss(q.pid());
    const bool hwm = reset_peak(q.pid());
    PeakWatch peak(q.pid());
    const auto t0 = Clock::now();
    const Json id = record_meeting(q, peak, hwm, minutes, {{"mode", "local_only"}}, f);
    g_figures[minutes] = finish_local_meeting(state, q, peak, hwm, id, t0, f);
  }
}

// A minute of espeak-ng sentences in `voice` with 1.5 s pauses between
// them, 16 kHz mono.
std::vector<float> speech_minute(const fs::path& dir, const std::vector<const char*>& sentences, const char* voice) {
  std::vector<float> minute;
  for (std::size_t i = 0; minute.size() < 60 * 16000; ++i) {
    const fs::path said = dir / "said.wav";
    core::ProcessOptions opts;
    opts.argv = {"espeak-ng", "-v", voice, "-w", said.string(), sentences[i % sentences.size()]};
    auto proc = core::Process::spawn(opts);
    if (!proc || !proc->wait_for(60s) || !fs::exists(said)) Program::fail("espeak-ng (run scripts/setup)");
    auto samples = meeting::read_meeting_wav_16k(said);
    if (!samples || samples->empty()) Program::fail("read espeak-ng's speech");
    minute.insert(minute.end(), samples->begin(), samples->end());
    minute.resize(minute.size() + 24000, 0.0f);  // 1.5 s of pause
  }
  minute.resize(60 * 16000);
  return minute;
}

const fs::path& speech_wav() {
  static bench::TempDir dir("quelby-bench-meeting-memory-speech");
  static fs::path path = [] {
    const auto minute = speech_minute(dir.path(),
                                      {"Good morning everyone, let us start with the numbers.",
                                       "The sales team closed four new contracts in November.",
                                       "Support tickets went down by a third since the release.",
                                       "We will review the budget again next week."},
                                      "en");
    fs::path p = dir.path() / "speech.wav";
    if (!meeting::write_meeting_wav(p, minute)) Program::fail("write the speech WAV");
    return p;
  }();
  return path;
}

// The other side's minute, each sample as the text the bridge is handed.
const std::vector<std::string>& other_side_minute() {
  static bench::TempDir dir("quelby-bench-meeting-memory-other-side");
  static std::vector<std::string> texts = [] {
    const auto minute = speech_minute(dir.path(),
                                      {"Thanks, the marketing budget is still under review.",
                                       "Our team shipped the new onboarding flow on Monday.",
                                       "Could you send the figures before the end of the week?"},
                                      "en+f3");
    std::vector<std::string> out;
    out.reserve(minute.size());
    char text[32];
    for (float x : minute) {
      std::snprintf(text, sizeof text, "%.5f", double(x));
      out.emplace_back(text);
    }
    return out;
  }();
  return texts;
}

// Feeds the other side's minute, over and over, through
// meeting_browser_audio_feed at the simulated pace until dropped.
class OtherSideFeed {
public:
  explicit OtherSideFeed(Program& q) : q_(q), thread_([this](std::stop_token stop) { run(stop); }) {}

private:
  void run(std::stop_token stop) {
    const auto& minute = other_side_minute();
    const auto t0 = Clock::now();
    std::uint64_t sent = 0;
    std::string body;
    while (!stop.stop_requested()) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
      const auto due = static_cast<std::uint64_t>(elapsed * 16000.0 * q_.pace());
      // At most ten simulated seconds a call.
      const std::uint64_t n = std::min<std::uint64_t>(due - std::min(due, sent), 10 * 16000);
      if (n > 0) {
        body = "{\"samples\":[";
        for (std::uint64_t i = 0; i < n; ++i) {
          if (i) body += ',';
          body += minute[(sent + i) % minute.size()];
        }
        body += "]}";
        (void)q_.call_text("meeting_browser_audio_feed", body);
        sent += n;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  Program& q_;
  std::jthread thread_;
};

// The diarization models (placeholders) and the tests' fake program where
// the program below `root` looks for them, the fake answering two
// speakers in turns of 30 s over `minutes`.
test::EnvList install_diarization(const fs::path& root, int minutes) {
  const fs::path models = root / "xdg" / "quelby" / "models" / "diarization";
  fs::create_directories(models / std::string(stt_local::kSegmentationFolder));
  std::ofstream(models / std::string(stt_local::kSegmentationFolder) / std::string(stt_local::kSegmentationModelFile))
      << "segmentation";
  std::ofstream(models / std::string(stt_local::kEmbeddingModelFile)) << "embedding";
  const fs::path bins = root / "xdg" / "quelby" / "binaries";
  fs::create_directories(bins);
  fs::copy_file(QUELBY_BENCH_DIARIZATION, bins / std::string(stt_local::kDiarizationNames.program),
                fs::copy_options::overwrite_existing);
  const fs::path turns = root / "turns.rttm";
  std::ofstream out(turns);
  for (int s = 0; s < minutes * 60; s += 30) {
    out << "SPEAKER system 1 " << s << ".000 30.000 <NA> <NA> speaker_" << (s / 30) % 2 << " <NA> <NA>\n";
  }
  return {{"QUELBY_FAKE_DIARIZATION_STDOUT_FILE", turns.string()}};
}

// The peaks of the player's replay.wav and of a re-diarization of the
// processed meeting `id`, each from the settled program.
void replay_and_rediarize(Program& q, PeakWatch& peak, bool hwm, const Json& id, Figures& f) {
  (void)peak.take(hwm);
  const Json replay = q.call("prepare_meeting_replay", {{"meetingId", id}});
  if (!replay.is_object()) std::fprintf(stderr, "prepare_meeting_replay gave no file\n");
  f.replay_peak = peak.take(hwm);
  (void)settled_rss(q.pid());
  (void)peak.take(hwm);
  // The job saves the record at its end, whatever the new labels.
  const fs::path record = q.meetings() / id.get<std::string>() / "meeting.json";
  std::error_code ec;
  const auto saved_before = fs::last_write_time(record, ec);
  (void)q.call("rediarize_meeting", {{"meetingId", id}, {"numSpeakers", 0}});
  const auto deadline = Clock::now() + 2h;
  while (fs::last_write_time(record, ec) == saved_before && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  f.rediarize_peak = peak.take(hwm);
}

void BM_MeetingMemoryTalking(benchmark::State& state) {
  const int minutes = int(state.range(0));
  for (auto _ : state) {
    bench::TempDir root("quelby-bench-meeting-memory-talking");
    (void)other_side_minute();
    test::EnvList env = install_diarization(root.path(), minutes);
    env.emplace_back("QUELBY_SIM_AUDIO_LOOP", "1");
    Program q(root.path(), {.mic_wav = speech_wav(), .env = env});
    Figures f;
    f.before = settled_rss(q.pid());
    const bool hwm = reset_peak(q.pid());
    PeakWatch peak(q.pid());
    const auto t0 = Clock::now();
    (void)q.call("meeting_browser_audio_init");
    Json id;
    {
      OtherSideFeed feed(q);
      // The first samples reach the bridge before the meeting binds to it.
      std::this_thread::sleep_for(200ms);
      id = record_meeting(q, peak, hwm, minutes, {{"mode", "local_only"}}, f);
    }
    (void)q.call("meeting_browser_audio_stop");
    f = finish_local_meeting(state, q, peak, hwm, id, t0, f);
    replay_and_rediarize(q, peak, hwm, id, f);
    state.counters["replay_peak_MiB"] = f.replay_peak / kMiB;
    state.counters["rediarize_peak_MiB"] = f.rediarize_peak / kMiB;
    g_talking_figures[minutes] = f;
  }
}

// The program and the echo-cancellation helper beside it (where the program
// looks for the helper), linked into `dir`.
fs::path program_with_aec_helper(const fs::path& dir) {
  fs::create_directories(dir);
  auto place = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) Program::fail(("place " + to.string()).c_str());
  };
  place(QUELBY_EXE, dir / "quelby");
#if defined(__aarch64__)
  place(QUELBY_BENCH_AEC_HELPER, dir / "meeting-aec-helper-linux-arm64");
#else
  place(QUELBY_BENCH_AEC_HELPER, dir / "meeting-aec-helper-linux-x64");
#endif
  return dir / "quelby";
}

// The tests' fake cloud service with room for a whole meeting in one upload;
// of each upload it keeps only the file name and size, and answers a
// transcript, or a multichannel reply without words.
class BenchCloud {
public:
  static constexpr const char* kEmail = "ada@example.com";
  static constexpr const char* kToken = "qdt_bench-meeting-memory";

  BenchCloud() : cloud_(server_options()) {
    cloud_.add_session(kEmail, kToken);
    cloud_.server().handle("POST", "/api/stt/transcribe", [this](const test::CapturedRequest& r) {
      note(r);
      return test::FakeResponse::json(R"({"text":"The budget was approved."})");
    });
    cloud_.server().handle("POST", "/api/stt/meeting/scribe-multichannel", [this](const test::CapturedRequest& r) {
      note(r);
      return test::FakeResponse::json(R"({"result":{"transcripts":[]}})");
    });
  }

  std::string base_url() const { return cloud_.base_url(); }
  // Whether an upload's file name began with `prefix`.
  bool saw(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    return std::any_of(uploads_.begin(), uploads_.end(), [&](const auto& u) { return u.first.rfind(prefix, 0) == 0; });
  }
  // The largest upload's size.
  double largest() const {
    std::lock_guard lock(mu_);
    double out = 0;
    for (const auto& u : uploads_) out = std::max(out, u.second);
    return out;
  }

private:
  static test::FakeHttpServerOptions server_options() {
    test::FakeHttpServerOptions o;
    o.max_body_bytes = std::size_t{3} << 30;
    o.keep_bodies = false;
    return o;
  }
  void note(const test::CapturedRequest& r) {
    const std::string_view head = std::string_view(r.body).substr(0, 4096);
    std::string name;
    if (auto at = head.find("filename=\""); at != std::string_view::npos) {
      const auto from = at + 10;
      name = std::string(head.substr(from, head.find('"', from) - from));
    }
    std::lock_guard lock(mu_);
    uploads_.emplace_back(std::move(name), double(r.body.size()));
  }

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, double>> uploads_;
  test::FakeCloud cloud_;
};

void BM_MeetingMemoryCloud(benchmark::State& state) {
  const int minutes = int(state.range(0));
  for (auto _ : state) {
    bench::TempDir root("quelby-bench-meeting-memory-cloud");
    BenchCloud cloud;
    ProgramOptions options;
    options.exe = program_with_aec_helper(root.path() / "bin");
    options.sim_pace = cloud_pace();
    options.mic_wav = speech_wav();
    options.env = {{"QUELBY_CLOUD_API_BASE", cloud.base_url()},
                   {"QUELBY_MEETING_SCRIBE_BATCH_MULTICHANNEL_REPAIR", "1"}};
    Program q(root.path(), options);
    if (q.call("cloud_store_session", {{"token", BenchCloud::kToken}, {"email", BenchCloud::kEmail}}).is_object()) {
      Program::fail("sign in");
    }
    Figures f;
    f.before = settled_rss(q.pid());
    const bool hwm = reset_peak(q.pid());
    PeakWatch peak(q.pid());
    const auto t0 = Clock::now();
    const Json id =
        record_meeting(q, peak, hwm, minutes, {{"mode", "record_process_after"}, {"processingPref", "cloud"}}, f);
    f.status = q.wait_processed(id);
    f.post_peak = peak.take(hwm);
    if (!cloud.saw("scribe_multichannel_upload") || !cloud.saw("aec.vadchunk_")) {
      std::fprintf(stderr, "the cloud run took another road than the multichannel request and the chunks\n");
    }
    (void)q.call("process_meeting_recording", {{"meetingId", id}, {"mode", "cloud"}, {"separateTracks", false}});
    const auto deadline = Clock::now() + 2h;
    while (!cloud.saw("mixed_upload") && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
    f.status += "/" + q.wait_processed(id);
    f.mixed_peak = peak.take(hwm);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    f.after = settled_rss(q.pid());
    f.wav_bytes = q.wav_bytes(id);
    g_cloud_figures[minutes] = f;
    state.counters["before_MiB"] = f.before / kMiB;
    state.counters["post_peak_MiB"] = f.post_peak / kMiB;
    state.counters["mixed_peak_MiB"] = f.mixed_peak / kMiB;
    state.counters["after_MiB"] = f.after / kMiB;
    state.counters["largest_upload_MiB"] = cloud.largest() / kMiB;
  }
}

std::string fmt_mib(double bytes) {
  char out[32];
  std::snprintf(out, sizeof out, "%.0f", bytes / kMiB);
  return out;
}

int max_minutes() {
  const char* v = std::getenv("QUELBY_BENCH_MEETING_MAX_MINUTES");
  return v && *v ? std::atoi(v) : 240;
}

std::string length_name(int minutes) {
  return minutes < 60 ? std::to_string(minutes) + " min" : std::to_string(minutes / 60) + " h";
}

void print_talking_table() {
  const auto& figures = g_talking_figures;
  if (figures.empty()) return;
  std::printf("resident memory of quelby over one meeting (MiB), speech on both tracks throughout, local_only, "
              "pace %.0fx:\n",
              figures.begin()->second.pace);
  std::printf("  %-8s %8s %10s %10s %8s %12s %12s %9s %s\n", "length", "before", "rec. peak", "post peak", "after",
              "replay peak", "rediar. peak", "WAVs", "status");
  for (const auto& [minutes, f] : figures) {
    std::printf("  %-8s %8.0f %10.0f %10.0f %8.0f %12.0f %12.0f %9.0f %s\n", length_name(minutes).c_str(),
                f.before / kMiB, f.recording_peak / kMiB, f.post_peak / kMiB, f.after / kMiB, f.replay_peak / kMiB,
                f.rediarize_peak / kMiB, f.wav_bytes / kMiB, f.status.c_str());
  }
  const auto shortest = figures.find(10);
  if (shortest != figures.end()) {
    const Figures& s = shortest->second;
    for (const auto& [minutes, f] : figures) {
      if (minutes == 10) continue;
      const std::string name = length_name(minutes);
      std::printf("  post-processing peak, %s against 10 min: %.2fx (target <= 1.30x)\n", name.c_str(),
                  f.post_peak / s.post_peak);
      std::printf("  replay peak, %s against 10 min: %.2fx (target <= 1.30x)\n", name.c_str(),
                  f.replay_peak / s.replay_peak);
      std::printf("  re-diarization peak, %s against 10 min: %.2fx (target <= 1.30x)\n", name.c_str(),
                  f.rediarize_peak / s.rediarize_peak);
    }
  }
  for (const auto& [minutes, f] : figures) {
    std::printf("  after the %s meeting: %+.0f MiB against before it (target within 50 MiB)\n",
                length_name(minutes).c_str(), (f.after - f.before) / kMiB);
  }
}

void print_table(const char* road, const std::map<int, Figures>& figures, bool cloud) {
  if (figures.empty()) return;
  std::printf("resident memory of quelby over one meeting (MiB), %s road, pace %.0fx:\n", road,
              figures.begin()->second.pace);
  std::printf("  %-8s %8s %10s %10s %10s %10s %8s %9s %s\n", "length", "before", "rec. end", "rec. peak", "post peak",
              cloud ? "mixed peak" : "", "after", "WAVs", "status");
  for (const auto& [minutes, f] : figures) {
    const std::string mixed = cloud ? fmt_mib(f.mixed_peak) : std::string();
    std::printf("  %-8s %8.0f %10.0f %10.0f %10.0f %10s %8.0f %9.0f %s\n", length_name(minutes).c_str(),
                f.before / kMiB, f.recording_end / kMiB, f.recording_peak / kMiB, f.post_peak / kMiB, mixed.c_str(),
                f.after / kMiB, f.wav_bytes / kMiB, f.status.c_str());
  }
  const auto shortest = figures.find(10);
  const auto longest = std::prev(figures.end());
  if (shortest != figures.end() && longest->first > 10) {
    const Figures& s = shortest->second;
    const Figures& l = longest->second;
    std::printf("  recording peak, %d min against 10 min: %.2fx (target <= 1.30x)\n", longest->first,
                l.recording_peak / s.recording_peak);
    std::printf("  post-processing peak, %d min above 10 min: %.0f MiB, its WAVs %.0f MiB (target: at most the WAVs)\n",
                longest->first, (l.post_peak - s.post_peak) / kMiB, l.wav_bytes / kMiB);
    if (cloud) {
      std::printf("  mixed upload's peak, %d min above 10 min: %.0f MiB, its WAVs %.0f MiB (target: at most the WAVs)\n",
                  longest->first, (l.mixed_peak - s.mixed_peak) / kMiB, l.wav_bytes / kMiB);
    }
  }
  for (const auto& [minutes, f] : figures) {
    std::printf("  after the %d min meeting: %+.0f MiB against before it (target within 50 MiB)\n", minutes,
                (f.after - f.before) / kMiB);
  }
}

void print_figures() {
  print_table("local", g_figures, false);
  print_talking_table();
  print_table("cloud", g_cloud_figures, true);
}

}  // namespace

int main(int argc, char** argv) {
  for (auto [name, fn, longest] : {std::tuple{"BM_MeetingMemory/", &BM_MeetingMemory, 240},
                                   std::tuple{"BM_MeetingMemoryTalking/", &BM_MeetingMemoryTalking, 120},
                                   std::tuple{"BM_MeetingMemoryCloud/", &BM_MeetingMemoryCloud, 240}}) {
    for (int minutes : {10, 60, 120, 240}) {
      if (minutes > max_minutes() || minutes > longest) continue;
      benchmark::RegisterBenchmark((name + std::to_string(minutes) + "min").c_str(), fn)
          ->Arg(minutes)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kSecond);
    }
  }
  bench::MedianReporter reporter;
  bench::run_with(reporter, argc, argv);
  print_figures();
  return 0;
}
