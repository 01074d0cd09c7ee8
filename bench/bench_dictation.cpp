// From the stop of a dictation (the hotkey release) to its transcription
// result, minus the engine's own time: the stage's waits, gates, trim and
// hand-over, on a running shell with a simulated microphone. The engine is
// Whisper in process on a generated model (scripted, the test model's size),
// timed separately; its real-time factor is printed beside.
//   Target: pipeline time p50 at most 20 ms (printed without the recorder's
//   fixed 100 ms wait for the last buffers, and with it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio_state.h"
#include "bench_support.h"
#include "dictation/capture/capture_start.h"
#include "dictation/dictation_services.h"
#include "dictation/dictation_state.h"
#include "dictation/hotkeys/hotkey_actions.h"
#include "gen_whisper_model/gen_whisper_model.h"
#include "host/audio.h"
#include "host/shell.h"
#include "host/win32.h"
#include "input/app_classifier.h"
#include "input/input_state.h"
#include "meeting/meeting_state.h"
#include "settings/settings_state.h"
#include "stt_local/stt_local_state.h"
#include "stt_local/whisper_context_cache.h"
#include "stt_local/whisper_transcribe.h"

namespace {

namespace fs = std::filesystem;
using namespace quelby;
using Clock = std::chrono::steady_clock;

constexpr double kAudioSeconds = 2.0;
constexpr std::chrono::milliseconds kRecorderSettle{100};  // recorder_take_samples_16k's own wait

struct Figures {
  std::vector<double> pipeline_ms;
  double engine_s = 0, audio_s = 0;
};
Figures g_figures;

class DictationBench {
public:
  DictationBench() {
    home_ = fs::temp_directory_path() / ("quelby-bench-dictation-" + std::to_string(::getpid()));
    fs::create_directories(home_ / "quelby" / "models");
    ::setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    tools::WhisperModelSpec spec;
    spec.script = tools::WhisperScript{"Please send this report to our team today.", "en"};
    if (auto w = tools::write_whisper_test_model(home_ / "quelby" / "models" / "ggml-base.bin", spec); !w) {
      std::fprintf(stderr, "bench_dictation: %s\n", w.error().message.c_str());
      std::exit(1);
    }
    settings_->value.stt_backend = "whisper";
    settings_->value.whisper_model = "base";
    settings_->value.hotkey_mode = "toggle";
    settings_->value.auto_stop_enabled = false;
    settings_->value.media_pause_on_record = false;
    host::AudioDevice mic;
    mic.id = "mic";
    mic.name = "Bench Mic";
    mic.is_default = true;
    mic.config = {1, 16000, host::SampleFormat::F32};
    mic.block_frames = 160;
    mic.signal = host::AudioSignal::tone(220, 0.3);
    host::AudioSystemOptions o;
    o.capture_devices = {mic};
    o.pace = 8.0;
    audio_->devices = std::make_shared<host::AudioSystem>(std::move(o));
    input_->desktop = desktop_;
    input_->app_context = std::make_shared<input::AppContext>(desktop_);
    desktop_->open_app({"C:\\Windows\\notepad.exe", "Notepad"});
    services_->surrounding_field_snapshot = [](auto, auto, auto) { return std::optional<std::string>(); };
    // The engine, timed on its own.
    services_->cuda_server_transcribe = [this](const stt_local::DecodeOptions& o, std::span<const float> samples,
                                               const std::optional<std::string>& prompt) -> std::optional<std::string> {
      const auto t0 = Clock::now();
      auto context = stt_local::whisper_context_for(*stt_->whisper_context_cache, o.whisper_model);
      if (!context) return std::nullopt;
      std::optional<std::string_view> p;
      if (prompt) p = *prompt;
      const auto env = stt_local::whisper_decode_env(*stt_, o);
      auto text = stt_local::whisper_transcribe(env, *context, samples, o.language, p);
      engine_ = Clock::now() - t0;
      audio_seconds_ = static_cast<double>(samples.size()) / 16000.0;
      if (!text) return std::nullopt;
      return *text;
    };
    host::ShellBuilder b;
    host::WindowConfig overlay;
    overlay.label = "overlay";
    overlay.visible = false;
    overlay.focus = false;
    b.window(overlay);
    b.manage(settings_).manage(audio_).manage(input_).manage(dictation_).manage(stt_).manage(meeting_).manage(services_);
    auto app = b.build();
    if (!app) {
      std::fprintf(stderr, "bench_dictation: %s\n", app.error().message.c_str());
      std::exit(1);
    }
    app_.emplace(std::move(*app));
    handle_ = app_->handle();
    loop_ = std::jthread([this] { (void)app_->run(); });
    handle_->subscribe_emitted([this](const host::Event& e) {
      if (e.name != "transcription-done" && e.name != "transcription-error") return;
      {
        std::lock_guard lock(mu_);
        ++results_;
      }
      cv_.notify_all();
    });
    // Load the model once, outside the measured part.
    (void)stt_local::whisper_context_for(*stt_->whisper_context_cache, "base");
  }
  ~DictationBench() {
    handle_->exit(0);
    loop_.join();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // One capture; answers the time from the stop to the result, and the engine's part.
  std::pair<Clock::duration, Clock::duration> one() {
    const auto& app = *handle_;
    while (dictation::current_capture_mode(app) != dictation::CaptureMode::Idle || dictation::capture_running(app)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!dictation::claim_capture(app, dictation::CaptureMode::Dictation)) std::abort();
    dictation::capture_focused_app_before_recording(app);
    dictation::start_recording(app);
    const std::size_t want = static_cast<std::size_t>(kAudioSeconds * 16000);
    for (;;) {
      {
        std::lock_guard lock(audio_->capture.buffer->mutex);
        if (audio_->capture.buffer->value.size() >= want) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::unique_lock lock(mu_);
    const std::uint64_t before = results_;
    lock.unlock();
    const auto t0 = Clock::now();
    dictation::stop_recording_and_transcribe(app);
    lock.lock();
    cv_.wait(lock, [&] { return results_ > before; });
    return {Clock::now() - t0, engine_};
  }
  double audio_seconds() const { return audio_seconds_; }

private:
  fs::path home_;
  std::shared_ptr<settings::SettingsState> settings_ = std::make_shared<settings::SettingsState>();
  std::shared_ptr<audio::AudioState> audio_ = std::make_shared<audio::AudioState>();
  std::shared_ptr<input::InputState> input_ = std::make_shared<input::InputState>();
  std::shared_ptr<dictation::DictationState> dictation_ = std::make_shared<dictation::DictationState>();
  std::shared_ptr<stt_local::SttLocalState> stt_ = std::make_shared<stt_local::SttLocalState>();
  std::shared_ptr<meeting::MeetingState> meeting_ = std::make_shared<meeting::MeetingState>();
  std::shared_ptr<dictation::DictationServices> services_ = std::make_shared<dictation::DictationServices>();
  std::shared_ptr<host::win32::Desktop> desktop_ = std::make_shared<host::win32::Desktop>();
  std::optional<host::App> app_;
  std::optional<host::AppHandle> handle_;
  std::jthread loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t results_ = 0;
  Clock::duration engine_{};
  double audio_seconds_ = 0;
};

void BM_ReleaseToResult(benchmark::State& state) {
  static DictationBench bench;
  for (auto _ : state) {
    const auto [total, engine] = bench.one();
    const double pipeline = std::chrono::duration<double, std::milli>(total - engine).count();
    g_figures.pipeline_ms.push_back(pipeline);
    g_figures.engine_s += std::chrono::duration<double>(engine).count();
    g_figures.audio_s += bench.audio_seconds();
    state.SetIterationTime(std::chrono::duration<double>(total - engine).count());
  }
}
BENCHMARK(BM_ReleaseToResult)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  if (g_figures.pipeline_ms.empty()) return 0;
  const double settle = static_cast<double>(kRecorderSettle.count());
  const double p50 = percentile(g_figures.pipeline_ms, 0.5), p99 = percentile(g_figures.pipeline_ms, 0.99);
  std::printf("release -> transcription result, minus the engine (%zu captures of %.1f s):\n",
              g_figures.pipeline_ms.size(), kAudioSeconds);
  std::printf("  with the recorder's fixed %.0f ms settle wait: p50 %.1f ms, p99 %.1f ms\n", settle, p50, p99);
  std::printf("  without it:                                 p50 %.1f ms, p99 %.1f ms (target p50 <= 20 ms)\n",
              p50 - settle, p99 - settle);
  if (g_figures.engine_s > 0) {
    std::printf("engine real-time factor: %.3f (%.1fx real time)\n", g_figures.engine_s / g_figures.audio_s,
                g_figures.audio_s / g_figures.engine_s);
  }
  return 0;
}
