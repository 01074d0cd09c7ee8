/*
 * Settles where the Parakeet model is stored, whether its files are all there, and whether
 * recognition should use CUDA or the CPU. Nothing is cached: the folder and the GPU tool are
 * consulted afresh on each call, so answers follow changes on disk.
 */
#include "stt_local/parakeet_models.h"

#include <fmt/format.h>

#include <array>
#include <system_error>

#include "core/fs.h"
#include "core/text.h"
#include "stt_local/whisper_models.h"

namespace quelby::stt_local {
namespace {

// sherpa_sidecar_args spells out the same four names for the command line; change both together,
// or a model could count as installed and still not load.
constexpr std::array<std::string_view, 4> kModelFiles = {"encoder.int8.onnx", "decoder.int8.onnx",
                                                         "joiner.int8.onnx", "tokens.txt"};

ParakeetAccelerator cuda_accelerator() {
  return {"cuda", "Fast (NVIDIA GPU detected)",
          "nvidia-smi responded successfully, so CUDA acceleration should be available."};
}

ParakeetAccelerator cpu_accelerator() {
  return {"cpu", "Available (slower - CPU only)",
          "No supported accelerator was detected, so Parakeet will run on the CPU."};
}

}  // namespace

std::filesystem::path parakeet_models_root_path() { return app_data_dir() / "models" / "parakeet"; }

std::filesystem::path parakeet_models_root() {
  auto dir = parakeet_models_root_path();
  std::error_code ec;
  core::create_private_dirs(dir, ec);
  return dir;
}

core::Result<std::filesystem::path> parakeet_model_dir(std::string_view id) {
  if (id != kParakeetModelId) {
    return core::fail(core::ErrorKind::Invalid,
                      fmt::format("Unsupported Parakeet model '{}'", core::text::to_valid_utf8(id)));
  }
  return parakeet_models_root() / kParakeetModelFolder;
}

bool parakeet_model_files_present(const std::filesystem::path& dir) {
  for (std::string_view name : kModelFiles) {
    // Any entry whose metadata can be read counts, as with the Whisper files.
    if (!core::entry_exists(dir / name)) return false;
  }
  return true;
}

bool parakeet_model_installed(std::string_view id) {
  auto dir = parakeet_model_dir(id);
  // An unsupported id answers false, not an error. A supported one creates the Parakeet folder as
  // a side effect of asking for its path.
  return dir && parakeet_model_files_present(*dir);
}

ParakeetAccelerator parakeet_detect_accelerator(const host::GpuProbeOptions& options) {
  // Only the exit status counts; the output is read and dropped.
  auto run = host::run_nvidia_smi({"-L"}, options, 4096);
  // A tool that cannot be run, a time-out and a non-zero exit all end in the CPU choice, so
  // detection has no error of its own.
  if (!run || !run->status.success()) return cpu_accelerator();
  return cuda_accelerator();
}

}  // namespace quelby::stt_local
