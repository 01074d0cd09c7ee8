/*
 * Runs the dictation path once from end to end: it reserves the capture, copies the settings,
 * records for a set time, then loads the model and transcribes. The steps run in order on the
 * calling thread, which is blocked until the answer is ready. The first failure ends the run with
 * an error, so a result exists only when the engine has answered.
 */
#include "audio/pipeline_test.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "audio/audio_services.h"
#include "audio/audio_state.h"
#include "audio/capture.h"
#include "commands/reply.h"
#include "core/text.h"
#include "settings/settings_state.h"

namespace quelby::audio {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Failures of the test share the kind Invalid; from an inner error only the message is carried on,
// not its kind.
core::Error pipeline_error(std::string text) { return core::Error(core::ErrorKind::Invalid, std::move(text)); }

}  // namespace

std::string pipeline_test_result_json(const PipelineTestResult& r) {
  nlohmann::ordered_json j{{"success", true},           {"text", r.text},         {"audio_samples", r.audio_samples},
                           {"record_ms", r.record_ms},  {"transcribe_ms", r.transcribe_ms},
                           {"total_ms", r.total_ms},    {"model", r.model}};
  auto text = commands::encode_json(j);
  return text ? *text : "null";
}

core::Result<PipelineTestResult> test_recording_pipeline(AudioState& audio, const AudioServices& services,
                                                         settings::SettingsState& settings_state) {
  CaptureState& capture = audio.capture;
  // Reserve the capture: a second test (or a try-out) started now sees the flag.
  bool idle = false;
  // Testing and setting the flag is one atomic step; with a separate load and store, two callers
  // could both see it clear and both go on.
  if (!capture.recording->compare_exchange_strong(idle, true)) {
    return core::fail(pipeline_error("A recording session is already active."));
  }
  const auto reserved_session = capture.session_counter->load();
  const auto release = [&] {
    // Only our own reservation: a session started meanwhile keeps its flag.
    if (capture.session_counter->load() == reserved_session) capture.recording->store(false);
  };

  settings::AppSettings settings;
  {
    // The lock covers just the copy, so settings can still be changed while the test records and
    // transcribes.
    std::lock_guard lock(settings_state.mutex);
    settings = settings_state.value;
  }
  const std::string& model = settings.whisper_model;
  const LocalTranscriber* engine = services.transcriber ? &*services.transcriber : nullptr;
  // This comes before recording, so a missing model is reported without opening the device. A
  // missing engine or check function gives the same answer.
  if (!engine || !engine->model_downloaded || !engine->model_downloaded(model)) {
    release();
    return core::fail(pipeline_error(fmt::format("Model '{}' is not downloaded. Please download it first.", model)));
  }

  // record_ms runs from here until the samples have been taken, so it includes opening the device
  // and is longer than the bare recording time.
  const auto t0 = Clock::now();
  std::optional<std::string_view> device;
  if (settings.mic_device != "default") device = settings.mic_device;
  if (auto started = audio_capture_start(audio, device); !started) {
    return core::fail(pipeline_error("Recording failed: " + started.error().message));
  }
  std::this_thread::sleep_for(services.pipeline_record_time);
  audio_capture_stop(capture);
  const std::vector<float> samples = recorder_take_samples_16k(capture);
  PipelineTestResult r;
  r.model = model;
  r.record_ms = ms_since(t0);
  if (samples.empty()) return core::fail(pipeline_error("No audio captured — check your microphone selection."));
  r.audio_samples = samples.size();

  // The clock starts before the model is loaded, so transcribe_ms includes the loading time.
  const auto t1 = Clock::now();
  if (auto loaded = engine->load ? engine->load(model) : core::fail(core::ErrorKind::Unavailable, "no engine");
      !loaded) {
    return core::fail(pipeline_error("Failed to load model: " + loaded.error().message));
  }
  const std::string language = settings.language.empty() ? "en" : settings.language;
  std::optional<std::string> prompt;
  if (!settings.whisper_initial_prompt.empty()) prompt = settings.whisper_initial_prompt;
  auto text = engine->transcribe ? engine->transcribe(samples, language, prompt)
                                 : core::Result<std::string>(core::fail(core::ErrorKind::Unavailable, "no engine"));
  if (!text) return core::fail(pipeline_error("Transcription failed: " + text.error().message));
  // Text that is empty after trimming is still a success; only a failed call is an error.
  r.text = std::string(core::text::trim(*text));
  r.transcribe_ms = ms_since(t1);
  // Measured on its own, not summed. As each time is cut to whole milliseconds, 2100.6 and 900.6
  // give 2100 and 900 but a total of 3001.
  r.total_ms = ms_since(t0);
  return r;
}

}  // namespace quelby::audio
