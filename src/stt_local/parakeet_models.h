#pragma once
// Where the Parakeet model lives, when it counts as installed, and which
// execution provider its recogniser is told to use.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "host/gpu.h"

namespace quelby::stt_local {

// The one Parakeet model and its folder name.
inline constexpr std::string_view kParakeetModelId = "parakeet-tdt-0.6b-v3";
inline constexpr std::string_view kParakeetModelFolder = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8";

// The models folder plus "parakeet", created (with its parents) on every
// call; a failure to create is left to the operation that writes there.
std::filesystem::path parakeet_models_root();
// The same path, not created (for callers that only ask whether it exists).
std::filesystem::path parakeet_models_root_path();

// The model folder of `id` (compared byte for byte), or Invalid
// "Unsupported Parakeet model '<id>'" without touching the disk. Creates
// only the Parakeet folder.
core::Result<std::filesystem::path> parakeet_model_dir(std::string_view id);

// The encoder, decoder, joiner and tokens files all have an entry in `dir`
// (contents and sizes are not examined).
bool parakeet_model_files_present(const std::filesystem::path& dir);

// parakeet_model_dir(id) succeeds and its four files are present.
bool parakeet_model_installed(std::string_view id);

struct ParakeetAccelerator {
  std::string backend;  // the execution provider handed to the recogniser
  std::string badge;
  std::string reason;
  bool operator==(const ParakeetAccelerator&) const = default;
};

// "cuda" when `nvidia-smi -L` exits with 0 within the options' time-out,
// else "cpu". Runs the tool on every call; only the absolute entries of the
// search path are searched.
ParakeetAccelerator parakeet_detect_accelerator(const host::GpuProbeOptions& options = {});

}  // namespace quelby::stt_local
