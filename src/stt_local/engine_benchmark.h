#pragma once
// Trying the speech engines from the front end: two seconds from the
// microphone through the selected engine, and one second of silence through
// the fastest engine that can run, each with the time it took.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quelby::audio {
struct AudioState;
}
namespace quelby::settings {
struct SettingsState;
}
namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::stt_local {

struct SttLocalState;
struct ParakeetTranscription;

struct SttBenchmarkResult {
  std::string backend;
  std::string model;
  std::uint64_t latency_ms = 0;
  std::optional<std::string> error;  // none: the run succeeded
};

struct GpuTestResult {
  std::string backend;
  std::uint64_t latency_ms = 0;
  std::optional<std::string> error;
};

std::string stt_benchmark_result_json(const SttBenchmarkResult& result);
std::string gpu_test_result_json(const GpuTestResult& result);

// "Failed to write WAV: <error>".
std::string benchmark_wav_error(std::string_view error);
// "CPU (fallback)" after a fall back from the GPU, else the provider.
std::string parakeet_backend_label(std::string_view provider, const ParakeetTranscription& result);

// The recorder is claimed for the benchmark by compare-and-exchange on the
// recording flag, so no dictation or test starts during its capture, and
// at the end the flag is cleared only while the capture is still its own.
core::Result<SttBenchmarkResult> benchmark_stt_backend(audio::AudioState& audio, SttLocalState& local,
                                                       settings::SettingsState& settings, bool meeting_active);

// Uses no microphone and no recorder state.
core::Result<GpuTestResult> gpu_test_transcription(SttLocalState& local, settings::SettingsState& settings);

// benchmark_stt_backend and gpu_test_transcription.
void register_engine_benchmark_commands(commands::ArmRegistry& registry);

}  // namespace quelby::stt_local
