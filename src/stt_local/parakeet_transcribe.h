#pragma once
// The Parakeet recogniser (sherpa-onnx-cli), one child process per WAV file:
// it loads the model, decodes the file, prints one JSON line and ends.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace quelby::stt_local {

inline constexpr std::string_view kSherpaProgramName = "sherpa-onnx-cli.exe";

struct SherpaSidecarOptions {
  // The recogniser; unset: sherpa-onnx-cli.exe beside this program.
  std::optional<std::filesystem::path> program;
  // A run still going after this long is ended with its process group.
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};
  // Added to the inherited environment (before CUDA_VISIBLE_DEVICES).
  std::vector<std::pair<std::string, std::string>> env;
};

struct ParakeetTranscription {
  std::string text;  // trimmed, never empty
  bool cpu_fallback = false;
};

// What one run collected.
struct SidecarRunOutput {
  std::vector<std::string> stdout_lines;
  std::vector<std::string> stderr_lines;
  std::optional<std::int32_t> exit_code;
};

// The recogniser's arguments in order (no program name): the four model
// files, the model type and provider, the hot-word group when a hot-word path
// is given and is UTF-8, then the WAV path.
core::Result<std::vector<std::string>> sherpa_sidecar_args(const std::filesystem::path& wav_path,
                                                           const std::filesystem::path& model_dir,
                                                           std::string_view provider,
                                                           const std::optional<std::filesystem::path>& hotwords_file);

// The transcript from a finished run: the last standard-output line that is
// a JSON object with a non-blank string "text", or the failure message.
core::Result<std::string> sherpa_sidecar_result(const SidecarRunOutput& output);

// Whether a failed GPU run's message names a provider failure worth one
// retry on the CPU.
bool parakeet_gpu_failure(std::string_view message);

// One run on `provider` ("cuda" or "cpu"); `gpu_device` < 0: no device.
core::Result<std::string> sherpa_sidecar_run(const SherpaSidecarOptions& options, const std::filesystem::path& wav_path,
                                             const std::filesystem::path& model_dir, std::string_view provider,
                                             std::int32_t gpu_device,
                                             const std::optional<std::filesystem::path>& hotwords_file);

// One run, and after a GPU-provider failure one more on the CPU.
core::Result<ParakeetTranscription> parakeet_transcribe(const SherpaSidecarOptions& options,
                                                        const std::filesystem::path& wav_path,
                                                        const std::filesystem::path& model_dir,
                                                        std::string_view provider, std::int32_t gpu_device,
                                                        const std::optional<std::filesystem::path>& hotwords_file);

}  // namespace quelby::stt_local
