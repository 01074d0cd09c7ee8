#pragma once
// Whether the installed GPU server can start (a bounded "--help" run whose
// loader errors name the missing libraries), and the repair and removal the
// front end offers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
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

inline auto record_fields(core::RecordTag<CudaWhisperStatus>) {
  using S = CudaWhisperStatus;
  return core::record_table<S>("CudaWhisperStatus", core::field("platform_supported", &S::platform_supported),
                               core::field("available", &S::available), core::field("path", &S::path),
                               core::field("size_bytes", &S::size_bytes),
                               core::field("runtime_verified", &S::runtime_verified),
                               core::field("missing_libs", &S::missing_libs),
                               core::field("lib_search_paths", &S::lib_search_paths));
}
inline auto record_fields(core::RecordTag<CudaRepairResult>) {
  using R = CudaRepairResult;
  return core::record_table<R>("CudaRepairResult", core::field("status", &R::status),
                               core::field("missing_libs", &R::missing_libs), core::field("message", &R::message),
                               core::field("binary_present", &R::binary_present),
                               core::field("runtime_verified", &R::runtime_verified),
                               core::field("lib_search_paths", &R::lib_search_paths));
}
inline auto record_fields(core::RecordTag<CudaDeleteResult>) {
  using R = CudaDeleteResult;
  return core::record_table<R>("CudaDeleteResult", core::field("deleted_files", &R::deleted_files),
                               core::field("freed_bytes", &R::freed_bytes), core::field("freed_mb", &R::freed_mb));
}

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
