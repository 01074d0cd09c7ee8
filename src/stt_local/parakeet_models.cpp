#include "stt_local/parakeet_models.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include "core/process.h"
#include "core/text.h"
#include "stt_local/whisper_models.h"

namespace quelby::stt_local {
namespace {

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
  std::filesystem::create_directories(dir, ec);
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
    struct stat st {};
    if (::stat((dir / name).c_str(), &st) != 0) return false;
  }
  return true;
}

bool parakeet_model_installed(std::string_view id) {
  auto dir = parakeet_model_dir(id);
  return dir && parakeet_model_files_present(*dir);
}

ParakeetAccelerator parakeet_detect_accelerator(const AcceleratorProbeOptions& options) {
  std::string search_path;
  if (options.search_path) {
    search_path = *options.search_path;
  } else if (const char* env = std::getenv("PATH")) {
    search_path = env;
  }
  // Never the current folder: a planted nvidia-smi there must not run.
  auto tool = host::find_on_search_path(host::kNvidiaSmi, search_path);
  if (!tool) return cpu_accelerator();
  core::ProcessOptions process;
  process.argv = {tool->string(), "-L"};
  process.stdin_mode = core::Stdio::Null;
  // Only the exit status counts; the output is read and dropped.
  auto run = core::run_capture(std::move(process), options.timeout, 4096);
  if (!run || run->timed_out || !run->status.success()) return cpu_accelerator();
  return cuda_accelerator();
}

}  // namespace quelby::stt_local
