// A quit of the real quelby program: SIGTERM to the end of the process, with
// the in-process engine at work (the start-up warm-up pass, a dictation's
// decode) or the program waiting on something outside it (a language model
// still answering a meeting summary, the diarization program re-diarizing a
// meeting, the cloud service taking a meeting's upload, the voice-activity
// pass over a long meeting before its first decode), against the bare
// baseline of a quit with nothing running. The model is generated with a
// real model's width and four times the "base" model's encoder layers, so
// one encoder pass takes seconds: what the quit has to stop inside. The
// outside services are the tests' fakes, which hold their answers; the
// diarization program is the tests' fake, which never ends. Target: at most
// 2 s in every case.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/process.h"
#include "fakes/fake_cloud.h"
#include "fakes/llm_fake.h"
#include "fakes/raw_http.h"
#include "gen_whisper_model/gen_whisper_model.h"
#include "meeting/record/meeting_audio_files.h"
#include "meeting/record/meeting_history.h"
#include "stt_local/diarization_models.h"
#include "support/program_env.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quelby::bench::median_of;
using namespace std::chrono_literals;

enum class Busy { Idle, WarmUp, Dictation, MeetingAi, Rediarize, CloudUpload, VoiceActivity };

std::vector<double> g_idle, g_warm, g_dictation, g_ai, g_rediarize, g_upload, g_vad;

constexpr const char* kEmail = "ada@example.com";
constexpr const char* kToken = "qdt_bench-quit";

// The fakes, for every run: a model and a cloud that hold their answers.
struct Outside {
  Outside() {
    llm.on_request([this] {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 120s, [&] { return released; });
    });
    cloud.add_session(kEmail, kToken);
    cloud.server().handle("POST", "/api/stt/transcribe", [this](const quelby::test::CapturedRequest&) {
      ++uploads;
      return quelby::test::FakeResponse::of(quelby::test::Behaviour::Stall);
    });
  }
  ~Outside() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  quelby::test::FakeLlmServer llm;
  quelby::test::FakeCloud cloud;
  std::atomic<int> uploads{0};
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};

Outside& outside() {
  static Outside* o = new Outside;  // its server threads hold answers until the process ends
  return *o;
}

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

// Ten minutes of a voice-like signal in bursts, so the voice-activity pass
// finds speech throughout and runs long before any decode.
const fs::path& long_track() {
  static const fs::path path = [] {
    std::vector<float> track(10 * 60 * 16000, 0.0f);
    for (std::size_t i = 0; i < track.size(); ++i) {
      const double t = double(i) / 16000.0;
      const bool voiced = std::fmod(t, 6.0) < 3.0;
      if (voiced) track[i] = float(0.3 * std::sin(2 * M_PI * 180 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 4 * t)));
    }
    const fs::path p = bench_folder() / "long.wav";
    (void)quelby::meeting::write_meeting_wav(p, track);
    return p;
  }();
  return path;
}

// A meeting stored below `root`: its id. `tracks` copies the long track
// as mic.wav (and system.wav).
std::string store_meeting(const fs::path& root, quelby::meeting::MeetingStatus status, int tracks) {
  quelby::meeting::MeetingStore store(root / "xdg" / "quelby" / "meetings");
  quelby::meeting::Meeting m;
  m.id = quelby::meeting::new_meeting_id();
  m.title = "Planning";
  m.status = status;
  m.started_at = "2027-01-15T08:00:00Z";
  m.ended_at = "2027-01-15T08:10:00Z";
  for (const auto& [speaker, channel] : {std::pair{"Others", "system"}, std::pair{"You", "mic"}}) {
    quelby::meeting::TranscriptSegment seg;
    seg.speaker = speaker;
    seg.channel = channel;
    seg.text = "we agreed to move the launch to march because the vendor needs more time and marketing wants a "
               "clean run of the campaign with the new pricing page and the partner webinar series in spring";
    m.segments.push_back(seg);
  }
  if (status == quelby::meeting::MeetingStatus::Recorded) m.segments.clear();
  (void)store.save(m);
  if (auto folder = store.folder(m.id)) {
    std::error_code ec;
    if (tracks >= 1) fs::copy_file(long_track(), *folder / "mic.wav", ec);
    if (tracks >= 2) fs::copy_file(long_track(), *folder / "system.wav", ec);
  }
  return m.id;
}

// The diarization models (placeholders) and the fake program where the
// program below `root` looks for them.
void install_diarization(const fs::path& root) {
  namespace names = quelby::stt_local;
  const fs::path models = root / "xdg" / "quelby" / "models" / "diarization";
  fs::create_directories(models / std::string(names::kSegmentationFolder));
  std::ofstream(models / std::string(names::kSegmentationFolder) / std::string(names::kSegmentationModelFile)) << "s";
  std::ofstream(models / std::string(names::kEmbeddingModelFile)) << "e";
  fs::create_directories(root / "xdg" / "quelby" / "binaries");
  std::error_code ec;
  fs::copy_file(QUELBY_BENCH_DIARIZATION, root / "xdg" / "quelby" / "binaries" / std::string(names::kDiarizationNames.program),
                fs::copy_options::overwrite_existing, ec);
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

// Local Whisper, and nothing after the transcript that reaches out; the
// meeting AI on the fake model, diarization as `busy` needs it.
bool use_local_whisper(const Bridge& b, Busy busy = Busy::Dictation) {
  auto got = quelby::test::raw_request(b.port, "POST", "/invoke/get_settings", "{}", b.headers, 30s);
  if (!got || got->status != 200) return false;
  nlohmann::json settings = nlohmann::json::parse(got->body, nullptr, false).value("ok", nlohmann::json());
  if (!settings.is_object()) return false;
  settings["stt_backend"] = "whisper";
  settings["language"] = "en";
  settings["llm_enabled"] = false;
  settings["auto_stop_enabled"] = false;
  settings["media_pause_on_record"] = false;
  settings["llm_provider"] = "openai";
  settings["llm_api_key"] = "sk-bench";
  settings["meeting_diarization_enabled"] = busy == Busy::Rediarize;
  // The cloud upload goes without the pass: its own case is the pass.
  settings["meeting_silero_vad_enabled"] = busy == Busy::VoiceActivity;
  return invoke(b, "save_settings_cmd", nlohmann::json{{"newSettings", settings}}.dump());
}

// The meeting's status as the program answers it.
std::string meeting_status(const Bridge& b, const std::string& id) {
  auto got = quelby::test::raw_request(b.port, "POST", "/invoke/load_meeting", nlohmann::json{{"meetingId", id}}.dump(),
                                       b.headers, 30s);
  if (!got || got->status != 200) return "";
  const auto m = nlohmann::json::parse(got->body, nullptr, false).value("ok", nlohmann::json());
  return m.is_object() ? m.value("status", "") : "";
}

// Waits until `ready` holds, at most a minute.
bool wait_until(const std::function<bool()>& ready) {
  const auto until = Clock::now() + 60s;
  while (!ready()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One start, the work begun, then the quit: its seconds, or nothing.
std::optional<double> one_quit(Busy busy) {
  const fs::path root = bench_folder() / ("run-" + std::to_string(std::random_device{}()));
  fs::create_directories(root / "xdg" / "quelby" / "models");
  // The engine's model where its work needs it (its start-up warm-up pass
  // would run beside the others and be what the quit stops).
  if (busy == Busy::WarmUp || busy == Busy::Dictation || busy == Busy::VoiceActivity) {
    fs::create_hard_link(model_file(), root / "xdg" / "quelby" / "models" / "ggml-base.bin");
  }
  std::string meeting;
  const fs::path runs = root / "diarization-runs";
  switch (busy) {
    case Busy::MeetingAi: meeting = store_meeting(root, quelby::meeting::MeetingStatus::Ready, 0); break;
    case Busy::Rediarize:
      install_diarization(root);
      meeting = store_meeting(root, quelby::meeting::MeetingStatus::Ready, 2);
      break;
    case Busy::CloudUpload:
    case Busy::VoiceActivity: meeting = store_meeting(root, quelby::meeting::MeetingStatus::Recorded, 1); break;
    default: break;
  }
  quelby::core::ProcessOptions opts;
  opts.argv = {QUELBY_EXE};
  opts.env = quelby::test::private_program_env(root);
  opts.env.emplace_back("QUELBY_LOG_LEVEL", "warn");
  opts.env.emplace_back("QUELBY_SIM_AUDIO", microphone_file().string());
  opts.env.emplace_back("QUELBY_SIM_AUDIO_PACE", "10");
  opts.env.emplace_back("QUELBY_OPENAI_API_BASE", outside().llm.base_url());
  opts.env.emplace_back("QUELBY_CLOUD_API_BASE", outside().cloud.base_url());
  opts.env.emplace_back("QUELBY_FAKE_DIARIZATION_EXIT", "hang");
  opts.env.emplace_back("QUELBY_FAKE_DIARIZATION_LOG", runs.string());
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
    const nlohmann::json id{{"meetingId", meeting}};
    if (busy == Busy::MeetingAi) {
      const auto asked = outside().llm.requests().size();
      ready = use_local_whisper(*b, busy) && invoke(*b, "meeting_summarize", id.dump()) &&
              wait_until([&] { return outside().llm.requests().size() > asked; });
    }
    if (busy == Busy::Rediarize) {
      ready = use_local_whisper(*b, busy) &&
              invoke(*b, "rediarize_meeting", nlohmann::json{{"meetingId", meeting}, {"numSpeakers", 2}}.dump()) &&
              wait_until([&] {
                std::ifstream in(runs);
                std::string all((std::istreambuf_iterator<char>(in)), {});
                return all.find("--end--") != std::string::npos;
              });
    }
    if (busy == Busy::CloudUpload) {
      const int before = outside().uploads.load();
      ready = use_local_whisper(*b, busy) &&
              invoke(*b, "cloud_store_session", nlohmann::json{{"token", kToken}, {"email", kEmail}}.dump()) &&
              invoke(*b, "process_meeting_recording",
                     nlohmann::json{{"meetingId", meeting}, {"mode", "cloud"}, {"separateTracks", false}}.dump()) &&
              wait_until([&] { return outside().uploads.load() > before; });
    }
    if (busy == Busy::VoiceActivity) {
      ready = use_local_whisper(*b, busy) &&
              invoke(*b, "process_meeting_recording",
                     nlohmann::json{{"meetingId", meeting}, {"mode", "local"}, {"separateTracks", true}}.dump()) &&
              wait_until([&] { return meeting_status(*b, meeting) == "transcribing"; });
      std::this_thread::sleep_for(1s);  // inside the pass over the ten minutes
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
void BM_QuitDuringMeetingAiCall(benchmark::State& state) { run(state, Busy::MeetingAi, g_ai); }
void BM_QuitDuringRediarization(benchmark::State& state) { run(state, Busy::Rediarize, g_rediarize); }
void BM_QuitDuringCloudUpload(benchmark::State& state) { run(state, Busy::CloudUpload, g_upload); }
void BM_QuitDuringVoiceActivityPass(benchmark::State& state) { run(state, Busy::VoiceActivity, g_vad); }

BENCHMARK(BM_QuitIdle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_QuitDuringWarmUp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_QuitDuringDictationDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_QuitDuringMeetingAiCall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_QuitDuringRediarization)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_QuitDuringCloudUpload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_QuitDuringVoiceActivityPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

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
  report("quit during a meeting summary's call", g_ai, baseline);
  report("quit during a re-diarization", g_rediarize, baseline);
  report("quit during a meeting's cloud upload", g_upload, baseline);
  report("quit during the voice-activity pass", g_vad, baseline);
  std::error_code ec;
  fs::remove_all(bench_folder(), ec);
  return 0;
}
