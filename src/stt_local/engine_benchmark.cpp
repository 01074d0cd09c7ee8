/*
 * Times one run of the configured speech engine, either on a short microphone recording or on
 * generated silence, and answers with JSON. Both paths copy the settings once, derive the decode
 * options from them and then choose Parakeet or Whisper through the shared helpers. A run that
 * could not be made, such as one with a missing Parakeet model, comes back as a failure and
 * rejects the command; an engine that ran and failed comes back as a result with its error text
 * and latency. The microphone path shares the recording flag and session counter with other
 * captures, so it claims the flag first and gives it back only while the session is still its own.
 */
#include "stt_local/engine_benchmark.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <vector>

#include "audio/audio_services.h"
#include "audio/audio_state.h"
#include "audio/capture.h"
#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "commands/reply.h"
#include "core/fs.h"
#include "settings/settings_state.h"
#include "stt_local/cuda_server.h"
#include "stt_local/decode_options.h"
#include "stt_local/parakeet_models.h"
#include "stt_local/parakeet_transcribe.h"
#include "stt_local/stt_local_state.h"
#include "stt_local/whisper_context_cache.h"
#include "stt_local/whisper_models.h"
#include "stt_local/whisper_server_client.h"
#include "stt_local/whisper_transcribe.h"

namespace quelby::stt_local {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kBenchmarkCapture{2000};

// The clamp matters because the result is unsigned: a negative difference would turn into a huge
// latency.
std::uint64_t ms_since(Clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string test_wav_error(std::string_view error) { return fmt::format("Failed to write test WAV: {}", error); }

core::Error refusal(std::string text) { return core::Error(core::ErrorKind::Invalid, std::move(text)); }

settings::AppSettings settings_copy(settings::SettingsState& state) {
  // The lock covers only the copy. Recording and decoding then work without it, and settings
  // changed meanwhile do not affect the run.
  std::lock_guard lock(state.mutex);
  return state.value;
}

// Parakeet on `samples`: the label and the error, or a refusal of the run
// (model missing, folder, WAV) as the failure.
struct EngineRun {
  // The provider's name, "CPU (fallback)", or "error" when the transcription itself failed.
  std::string backend;
  std::optional<std::string> error;
};

core::Result<EngineRun> run_parakeet(SttLocalState& local, const DecodeOptions& o,
                                     const std::vector<float>& samples, std::string_view missing,
                                     std::string (*wav_error)(std::string_view)) {
  // The refusals up to the WAV file are failures of the whole run; from the transcription on, an
  // error is put into the EngineRun so that the caller still reports a latency. `missing` and
  // `wav_error` let the two callers keep their own wording.
  if (!parakeet_model_installed(o.parakeet_model)) return core::fail(refusal(std::string(missing)));
  const std::string provider = parakeet_detect_accelerator(local.gpu_probe).backend;
  auto dir = parakeet_model_dir(o.parakeet_model);
  if (!dir) return core::fail(dir.error());
  auto wav = write_server_temp_wav(samples);
  if (!wav) return core::fail(refusal(wav_error(wav.error().message)));
  auto r = parakeet_transcribe(local.parakeet_sidecar, *wav, *dir, provider, o.parakeet_gpu_device, std::nullopt);
  // Removed before the outcome is looked at, so the temporary file goes on success and on failure
  // alike.
  core::remove_quietly(*wav);
  if (!r) return EngineRun{"error", r.error().message};
  return EngineRun{parakeet_backend_label(provider, *r), std::nullopt};
}

// In-process Whisper on `samples`: the load's or the decode's failure text.
std::optional<std::string> run_whisper(SttLocalState& local, const DecodeOptions& o,
                                       const std::vector<float>& samples, std::string_view language,
                                       bool* load_failed) {
  auto context = whisper_context_for(*local.whisper_context_cache, o.whisper_model);
  if (!context) {
    // Written only when the load fails, so a caller that passes a pointer must set its flag to
    // false first. A null pointer means the caller does not need the distinction.
    if (load_failed) *load_failed = true;
    return context.error().message;
  }
  auto text = whisper_transcribe(whisper_decode_env(local, o), std::move(*context), samples, language, std::nullopt);
  if (!text) return text.error().message;
  return std::nullopt;
}

}  // namespace

std::string stt_benchmark_result_json(const SttBenchmarkResult& r) {
  nlohmann::ordered_json j;
  j["backend"] = r.backend;
  j["model"] = r.model;
  j["latency_ms"] = r.latency_ms;
  // Derived from `error`, so the two fields cannot contradict each other.
  j["ok"] = !r.error.has_value();
  // Without an error the key is still present, with the value null.
  j["error"] = r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json(nullptr);
  auto text = commands::encode_json(j);
  return text ? *text : "null";
}

std::string gpu_test_result_json(const GpuTestResult& r) {
  nlohmann::ordered_json j;
  j["backend"] = r.backend;
  j["latency_ms"] = r.latency_ms;
  j["success"] = !r.error.has_value();
  j["error"] = r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json(nullptr);
  auto text = commands::encode_json(j);
  return text ? *text : "null";
}

std::string benchmark_wav_error(std::string_view error) { return fmt::format("Failed to write WAV: {}", error); }

std::string parakeet_backend_label(std::string_view provider, const ParakeetTranscription& result) {
  // A result that fell back to the CPU must not be shown under the accelerator's name, or its
  // latency would be read as that of the accelerator.
  return result.cpu_fallback ? std::string("CPU (fallback)") : std::string(provider);
}

core::Result<SttBenchmarkResult> benchmark_stt_backend(audio::AudioState& audio, SttLocalState& local,
                                                       settings::SettingsState& settings_state, bool meeting_active) {
  audio::CaptureState& capture = audio.capture;
  // Claim the recorder: a dictation or test starting now finds it taken.
  bool idle = false;
  // Test and claim are one atomic step, so two callers cannot both see the recorder idle.
  if (!capture.recording->compare_exchange_strong(idle, true)) {
    return core::fail(refusal("A recording is already active — stop it first."));
  }
  const auto claimed = capture.session_counter->load();
  if (meeting_active) {
    // Gives the claim back only if no other session began since. With a claimed counter of 7, the
    // flag is cleared while it still reads 7; at 8 the flag belongs to someone else and stays.
    if (capture.session_counter->load() == claimed) capture.recording->store(false);
    return core::fail(refusal("A meeting is active — stop it first."));
  }

  const settings::AppSettings s = settings_copy(settings_state);
  const DecodeOptions decode = decode_options_from_settings(s);
  // The clock starts before the capture, so the latency covers opening the device and the
  // recording time as well as the decode.
  const auto t0 = Clock::now();
  // nullopt stands for the "default" setting. Otherwise the view points into `s`, which lives
  // until this function returns.
  std::optional<std::string_view> device;
  if (s.mic_device != "default") device = s.mic_device;
  if (auto started = audio::audio_capture_start(audio, device); !started) {
    return core::fail(refusal("Recording failed: " + started.error().message));
  }
  // Read again after the start, so the comparison below is against the capture that is now running
  // rather than the earlier claim.
  const auto session = capture.session_counter->load();
  // When this hook is set it replaces the fixed wait and alone decides how long the capture lasts.
  if (local.benchmark_capture_wait) {
    local.benchmark_capture_wait();
  } else {
    // A quit ends the capture: its decode would be refused anyway.
    (void)local.whisper_jobs->wait_closed(kBenchmarkCapture);
  }
  // Only our own capture is ended; a newer session keeps its flag.
  if (capture.session_counter->load() == session) capture.recording->store(false);
  const std::vector<float> samples = audio::recorder_take_samples_16k(capture);

  SttBenchmarkResult r;
  // An empty recording is an answer, not a refusal: the caller gets a result with error text and
  // latency, and no engine is started.
  if (samples.empty()) {
    r.backend = s.stt_backend;
    r.model = s.whisper_model;
    r.latency_ms = ms_since(t0);
    r.error = "No audio captured — check microphone.";
    return r;
  }
  // Only this exact value selects Parakeet; any other backend setting is measured as Whisper.
  if (s.stt_backend == "parakeet") {
    auto run = run_parakeet(local, decode, samples, "Parakeet model not downloaded.", benchmark_wav_error);
    if (!run) return core::fail(run.error());
    r.backend = std::move(run->backend);
    r.error = std::move(run->error);
    r.model = s.parakeet_model;
  } else {
    // The benchmark measures Whisper in process, never the GPU server.
    if (!whisper_model_downloaded(s.whisper_model)) {
      return core::fail(refusal(fmt::format("Whisper model '{}' not downloaded.", s.whisper_model)));
    }
    // An empty language becomes "en". The conditional yields a temporary string that lives until
    // the call has finished, so the view passed on stays valid throughout.
    r.error = run_whisper(local, decode, samples, s.language.empty() ? "en" : s.language, nullptr);
    r.backend = "CPU";
    r.model = s.whisper_model;
  }
  r.latency_ms = ms_since(t0);
  return r;
}

// Needs no microphone and does not touch the recording flag. The backend label tells which route
// actually ran.
core::Result<GpuTestResult> gpu_test_transcription(SttLocalState& local, settings::SettingsState& settings_state) {
  const settings::AppSettings s = settings_copy(settings_state);
  const DecodeOptions decode = decode_options_from_settings(s);
  // Started before the server is ensured, so time spent bringing it up is part of the latency.
  const auto t0 = Clock::now();
  // 16000 zero samples are one second at 16 kHz. The test shows whether an engine runs; the text
  // it returns is not looked at.
  const std::vector<float> silence(16000, 0.0f);
  GpuTestResult r;
  if (s.stt_backend == "parakeet") {
    auto run = run_parakeet(local, decode, silence, "Parakeet model not downloaded", test_wav_error);
    if (!run) return core::fail(run.error());
    r.backend = std::move(run->backend);
    r.error = std::move(run->error);
  } else if (auto server = cuda_server_ensure_running(local, s.whisper_model)) {
    auto wav = write_server_temp_wav(silence);
    // Unlike in the Parakeet branch, a WAV failure here becomes a result with backend "error", so
    // the command resolves instead of rejecting.
    if (!wav) {
      r.backend = "error";
      r.error = test_wav_error(wav.error().message);
      r.latency_ms = ms_since(t0);
      return r;
    }
    auto posted = whisper_server_post_wav(server->port(), *wav, s.language, std::nullopt);
    core::remove_quietly(*wav);
    // Set whether or not the request succeeded: the server was the route tried, and a failure
    // shows in `error`.
    r.backend = "CUDA (whisper-server)";
    if (!posted) r.error = posted.error().message;
  } else {
    // Reached when no server could be ensured. The flag separates a model that did not load,
    // labelled "error", from a decode that failed on the CPU.
    bool load_failed = false;
    r.error = run_whisper(local, decode, silence, s.language, &load_failed);
    r.backend = load_failed ? "error" : "CPU";
  }
  r.latency_ms = ms_since(t0);
  return r;
}

namespace {

void benchmark_command(commands::CommandCall call) {
  auto audio = call.state<audio::AudioState>();
  if (!audio) return call.reject(audio.error());
  auto local = call.state<SttLocalState>();
  if (!local) return call.reject(local.error());
  auto settings = call.state<settings::SettingsState>();
  if (!settings) return call.reject(settings.error());
  bool meeting = false;
  // The audio services are optional, unlike the three states above: if they or their callback are
  // absent, the run goes ahead as if no meeting were active.
  if (auto services = call.state<audio::AudioServices>(); services && (*services)->meeting_active) {
    meeting = (*services)->meeting_active();
  }
  auto r = benchmark_stt_backend(**audio, **local, **settings, meeting);
  // Rejects only runs that were refused. An engine error is inside the result and resolves as JSON
  // with "ok" false.
  if (!r) return call.reject(r.error());
  call.resolve_json(stt_benchmark_result_json(*r));
}

void gpu_test_command(commands::CommandCall call) {
  auto local = call.state<SttLocalState>();
  if (!local) return call.reject(local.error());
  auto settings = call.state<settings::SettingsState>();
  if (!settings) return call.reject(settings.error());
  auto r = gpu_test_transcription(**local, **settings);
  if (!r) return call.reject(r.error());
  call.resolve_json(gpu_test_result_json(*r));
}

}  // namespace

void register_engine_benchmark_commands(commands::ArmRegistry& registry) {
  (void)registry.add("benchmark_stt_backend", benchmark_command);
  (void)registry.add("gpu_test_transcription", gpu_test_command);
}

}  // namespace quelby::stt_local
