// The back half of a dictation on the simulated desktop.
// 1. From the transcription result (100 words) to the last character in the
//    editor: clean-up, smart formatting, the formatting pass and the paste.
//    The desktop runs on a virtual clock, so the paste's fixed waits (30 ms
//    settle, 250 ms for the application, which the real Windows paste needs
//    too) cost nothing and what is measured is the work. Target: p50 <= 10 ms.
// 2. The whole dictation from the stop (hotkey release) to the pasted text,
//    with a stand-in recogniser that takes a fixed time, as a multiple of
//    that engine time. Target: <= 1.1x.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_state.h"
#include "bench_support.h"
#include "dictation/capture/capture_start.h"
#include "dictation/dictation_services.h"
#include "dictation/delivery/dictation_session.h"
#include "dictation/dictation_state.h"
#include "dictation/delivery/final_injection.h"
#include "dictation/dictation_options.h"
#include "dictation/hotkeys/hotkey_actions.h"
#include "host/audio.h"
#include "host/shell.h"
#include "host/win32.h"
#include "input/app_classifier.h"
#include "input/foreground_elevation.h"
#include "input/input_state.h"
#include "input/text_injector.h"
#include "settings/settings_state.h"
#include "text/postprocess.h"
#include "text/smart_formatting.h"

namespace {

namespace w = quelby::host::win32;
namespace d = quelby::dictation;
using Clock = std::chrono::steady_clock;

std::string hundred_words() {
  const char* words[] = {"so", "we", "ship", "the", "release", "on", "friday", "and", "then", "review"};
  std::string text;
  for (int i = 0; i < 100; ++i) {
    if (i) text += ' ';
    text += words[i % 10];
    if (i % 12 == 11) text += '.';
  }
  return text;
}

struct Rig {
  std::shared_ptr<w::VirtualClock> clock = std::make_shared<w::VirtualClock>(w::VirtualClock::Mode::Auto);
  std::shared_ptr<w::Desktop> desktop = std::make_shared<w::Desktop>(w::DesktopOptions{.clock = clock});
  std::shared_ptr<quelby::settings::SettingsState> settings = std::make_shared<quelby::settings::SettingsState>();
  std::shared_ptr<quelby::input::InputState> input = std::make_shared<quelby::input::InputState>();
  std::shared_ptr<d::DictationState> dictation = std::make_shared<d::DictationState>();
  std::shared_ptr<d::DictationServices> services = std::make_shared<d::DictationServices>();
  std::shared_ptr<quelby::audio::AudioState> audio = std::make_shared<quelby::audio::AudioState>();
  std::optional<quelby::host::App> app;
  std::optional<quelby::host::AppHandle> handle;
  w::HWND editor = 0;

  Rig() {
    input->desktop = desktop;
    input->elevation = std::make_shared<quelby::input::ForegroundElevation>(desktop);
    input->text_injector =
        std::make_shared<quelby::input::ClipboardPasteInjector>(desktop, input->held_trigger_vk, input->elevation);
    input->app_context = std::make_shared<quelby::input::AppContext>(desktop);
    services->config_dir = std::filesystem::temp_directory_path() / ("bench_dictation_" + std::to_string(::getpid()));
    settings->value.save_history = false;
    quelby::host::ShellBuilder builder;
    builder.manage(settings);
    builder.manage(input);
    builder.manage(dictation);
    builder.manage(services);
    builder.manage(audio);
    auto built = builder.build();
    if (built) {
      app.emplace(std::move(*built));
      handle.emplace(app->handle());
    }
    editor = desktop->open_app(w::AppSpec{.image_path = "C:\\Windows\\notepad.exe", .file_description = "Notepad"});
  }
  ~Rig() {
    desktop->shutdown();
    std::error_code ec;
    std::filesystem::remove_all(*services->config_dir, ec);
  }
};

void BM_ResultToLastCharacter(benchmark::State& state) {
  Rig rig;
  if (!rig.handle) return state.SkipWithError("no shell");
  const std::string raw = hundred_words();
  const auto s = rig.settings->value;
  const auto formatting = quelby::text::text_options_from_settings(s).formatting;
  for (auto _ : state) {
    rig.desktop->set_window_text(rig.editor, "");
    const auto cleaned = quelby::text::postprocess_clean_transcript(raw, s.filler_words, s.custom_dictionary);
    const auto formatted = quelby::text::smart_format_transcript(cleaned, formatting, s.language, false);
    auto r = d::deliver_final_text(d::delivery_inputs(*rig.handle), d::dictation_options_from_settings(s),
                                   d::FinalText{.text = formatted,
                                                .streamed = false,
                                                .formatted_text = formatted,
                                                .app_name = "Notepad",
                                                .app_category = "document-editor",
                                                .focus_target = std::nullopt});
    if (!r.delivered) return state.SkipWithError("paste failed");
  }
}

// The engine's own time in this benchmark.
constexpr std::chrono::milliseconds kEngineTime{1000};

void BM_StopToPasted(benchmark::State& state) {
  Rig rig;
  if (!rig.handle) return state.SkipWithError("no shell");
  quelby::host::AudioDevice mic;
  mic.id = mic.name = "Desk Mic";
  mic.is_default = true;
  mic.config = {1, 48000, quelby::host::SampleFormat::F32};
  mic.block_frames = 480;
  mic.signal = quelby::host::AudioSignal::tone(220, 0.3);
  quelby::host::AudioSystemOptions o;
  o.capture_devices = {mic};
  o.pace = 8.0;
  rig.audio->devices = std::make_shared<quelby::host::AudioSystem>(std::move(o));
  auto& s = rig.settings->value;
  s.stt_backend = "local";
  s.auto_stop_enabled = false;
  s.media_pause_on_record = false;
  s.surrounding_field_enabled = false;
  const std::string text = hundred_words();
  rig.services->dictation_session = [](const quelby::host::AppHandle& a, quelby::settings::AppSettings snap) {
    d::dictation_session(a, std::move(snap));
  };
  rig.services->cuda_server_transcribe = [&](const quelby::stt_local::DecodeOptions&, std::span<const float>,
                                             const std::optional<std::string>&) {
    std::this_thread::sleep_for(kEngineTime);
    return std::optional<std::string>(text);
  };
  double total_ms = 0;
  for (auto _ : state) {
    rig.desktop->set_window_text(rig.editor, "");
    if (!d::claim_capture(*rig.handle, d::CaptureMode::Dictation)) return state.SkipWithError("capture busy");
    d::start_recording(*rig.handle);
    while (rig.audio->capture.buffer->get().size() < 48000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto stop = Clock::now();
    d::stop_recording_and_transcribe(*rig.handle);
    while (rig.desktop->window_text(rig.editor).empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto pasted = Clock::now();
    total_ms += std::chrono::duration<double, std::milli>(pasted - stop).count();
    while (d::current_capture_mode(*rig.handle) != d::CaptureMode::Idle) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  state.counters["stop_to_pasted_ms"] = total_ms / static_cast<double>(state.iterations());
}

BENCHMARK(BM_ResultToLastCharacter)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopToPasted)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  const double work_ms = reporter.median_ns("BM_ResultToLastCharacter") / 1e6;
  const double whole_ms = reporter.median_counter("BM_StopToPasted", 1, "stop_to_pasted_ms");
  if (work_ms > 0) std::printf("transcription result to last character (100 words): p50 %.2f ms (target 10 ms)\n", work_ms);
  if (whole_ms > 0) {
    const double engine_ms = static_cast<double>(kEngineTime.count());
    std::printf("stop to pasted text: %.0f ms with a %.0f ms engine: %.2fx the engine time (target 1.1x), "
                "%.0f ms beyond the engine\n",
                whole_ms, engine_ms, whole_ms / engine_ms, whole_ms - engine_ms);
  }
  return 0;
}
