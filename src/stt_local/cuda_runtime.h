#pragma once
// Whether the installed GPU server can start (a bounded "--help" run whose
// loader errors name the missing libraries), and the repair and removal the
// front end offers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "stt_local/stt_local_state.h"

namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::stt_local {

struct CudaWhisperStatus {
  bool platform_supported = true;
  bool available = false;
  std::optional<std::string> path;
  std::optional<std::uint64_t> size_bytes;
  std::optional<bool> runtime_verified;
  std::vector<std::string> missing_libs;
  std::vector<std::string> lib_search_paths;
};

struct CudaRepairResult {
  std::string status;  // "ok", "missing", "missing_libs"
  std::vector<std::string> missing_libs;
  std::string message;
  bool binary_present = false;
  bool runtime_verified = false;
  std::vector<std::string> lib_search_paths;
};

struct CudaDeleteResult {
  std::uint64_t deleted_files = 0;
  std::uint64_t freed_bytes = 0;
  std::uint64_t freed_mb = 0;
};

// Library names from a failed run's error output: "error while loading
// shared libraries: <name>:" and "... because <name>.dll ..." lines, in
// order, without repeats.
std::vector<std::string> missing_libs_from_stderr(std::string_view err);

// Never fails; a probe of the same executable is reused for probe_reuse.
CudaWhisperStatus cuda_whisper_runtime_probe(SttLocalState& state);

CudaRepairResult repair_cuda_whisper_install(SttLocalState& state);
core::Result<CudaDeleteResult> delete_cuda_whisper_binary(SttLocalState& state);

std::string cuda_whisper_status_json(const CudaWhisperStatus& status);
std::string cuda_repair_result_json(const CudaRepairResult& result);
std::string cuda_delete_result_json(const CudaDeleteResult& result);

// `get_cuda_whisper_status`, `repair_cuda_whisper_install`,
// `delete_cuda_whisper_binary`.
void register_cuda_runtime_commands(commands::ArmRegistry& registry);

}  // namespace quelby::stt_local
