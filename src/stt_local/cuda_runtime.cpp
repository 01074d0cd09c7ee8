#include "stt_local/cuda_runtime.h"

#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "stt_local/cuda_server.h"

namespace quelby::stt_local {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kCudaRuntimeLog = "quelby::stt";
constexpr std::string_view kLoaderError = "error while loading shared libraries:";
constexpr std::string_view kBecause = " because ";

void add_unique(std::vector<std::string>& list, std::string_view name) {
  for (const auto& n : list)
    if (n == name) return;
  list.emplace_back(name);
}

std::string quoted_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + names[i] + "\"";
  }
  return out + "]";
}

// The probe run; the cache lock is held by the caller.
CudaProbeEntry probe_run(const CudaServerOptions& opt, const fs::path& exe) {
  CudaProbeEntry entry;
  entry.exe_path = exe.string();
  const fs::path folder = exe.parent_path();
  entry.lib_search_paths = {folder.string()};
  core::ProcessOptions options;
  options.argv = {exe.string(), "--help"};
  options.cwd = folder;
  options.stdin_mode = core::Stdio::Null;
  options.env = {{"PATH", prefixed_search_path(folder, "PATH")},
                 {"LD_LIBRARY_PATH", prefixed_search_path(folder, "LD_LIBRARY_PATH")}};
  options.end_with_parent = true;
  auto run = core::run_capture(std::move(options), opt.probe_timeout, 1 << 20);
  if (!run) {
    core::log::warn(kCudaRuntimeLog, "[cuda-manager] Runtime probe failed to spawn binary: {}", run.error().message);
    return entry;
  }
  if (run->timed_out) {
    // A server that hangs on "--help" cannot be trusted to start either.
    core::log::warn(kCudaRuntimeLog, "[cuda-manager] Runtime probe did not finish within {} ms; killed",
                    opt.probe_timeout.count());
    return entry;
  }
  if (run->status.success()) {
    entry.runtime_verified = true;
    return entry;
  }
  entry.missing_libs = missing_libs_from_stderr(run->err);
  if (!entry.missing_libs.empty()) {
    core::log::debug(kCudaRuntimeLog, "[cuda-manager] Runtime probe exited non-zero (missing libs: {}) \u2014 expected on CPU-only hosts",
                     quoted_names(entry.missing_libs));
  } else {
    core::log::warn(kCudaRuntimeLog, "[cuda-manager] Runtime probe exited non-zero with unparsed reason; stderr={}",
                    core::text::to_valid_utf8(run->err));
  }
  return entry;
}

void drop_server(SttLocalState& state) {
  std::shared_ptr<CudaServer> dropped = state.cuda_server.take();
  dropped.reset();  // the process ends once no transcription holds it
}

}  // namespace

std::vector<std::string> missing_libs_from_stderr(std::string_view err) {
  const std::string text = core::text::to_valid_utf8(err);
  std::vector<std::string> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = core::text::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    if (auto at = line.find(kLoaderError); at != std::string_view::npos) {
      std::string_view after = line.substr(at + kLoaderError.size());
      after = core::text::trim(after.substr(0, after.find(':')));
      if (!after.empty()) add_unique(out, after);
    }
    if (auto at = line.find(kBecause); at != std::string_view::npos) {
      std::string_view after = line.substr(at + kBecause.size());
      after = core::text::trim(after.substr(0, after.find(' ')));
      const std::string lower = core::text::to_lower_or_same(after);
      if (lower.size() >= 4 && lower.ends_with(".dll")) add_unique(out, after);
    }
  }
  return out;
}

CudaWhisperStatus cuda_whisper_runtime_probe(SttLocalState& state) {
  CudaWhisperStatus status;
  const auto exe = cuda_server_exe_path();
  if (!exe) return status;
  status.available = true;
  status.path = exe->string();
  std::error_code ec;
  const auto size = fs::file_size(*exe, ec);
  if (!ec) status.size_bytes = size;
  const CudaServerOptions& opt = state.cuda_options;
  std::lock_guard lock(state.cuda_probe_cache.mutex);
  auto& cache = state.cuda_probe_cache.value;
  const Instant now = opt.current();
  const bool fresh = cache && cache->exe_path == exe->string() && (cache->made > now || now - cache->made < opt.probe_reuse);
  if (!fresh) {
    cache = probe_run(opt, *exe);
    cache->made = now;
  }
  status.runtime_verified = cache->runtime_verified;
  status.missing_libs = cache->missing_libs;
  status.lib_search_paths = cache->lib_search_paths;
  return status;
}

CudaRepairResult repair_cuda_whisper_install(SttLocalState& state) {
  drop_server(state);
  state.cuda_server_last_failure.set(std::nullopt);
  state.cuda_probe_cache.set(std::nullopt);
  const CudaWhisperStatus probe = cuda_whisper_runtime_probe(state);
  CudaRepairResult r;
  if (!probe.available) {
    r.status = "missing";
    r.message = "CUDA whisper-server binary is not installed. Click Install to download it.";
    return r;
  }
  r.binary_present = true;
  r.lib_search_paths = probe.lib_search_paths;
  if (probe.runtime_verified.value_or(false)) {
    r.status = "ok";
    r.runtime_verified = true;
    r.message = "CUDA whisper-server is installed and the GPU runtime resolves correctly.";
    return r;
  }
  r.status = "missing_libs";
  r.missing_libs = probe.missing_libs;
  const std::string list =
      probe.missing_libs.empty() ? "(no specific library reported)" : fmt::format("{}", fmt::join(probe.missing_libs, ", "));
  r.message = "Binary is installed but the GPU runtime is not resolving. Missing: " + list +
              ". Install the matching CUDA runtime libraries (cudart, cuBLAS, ggml) and try Repair again.";
  return r;
}

core::Result<CudaDeleteResult> delete_cuda_whisper_binary(SttLocalState& state) {
  drop_server(state);
  CudaDeleteResult r;
  const fs::path dir = cuda_server_dir();
  std::error_code ec;
  (void)fs::status(dir, ec);
  if (ec) return r;
  fs::directory_iterator it(dir, ec);
  if (ec) return core::fail(core::ErrorKind::Io, "Failed to read CUDA binary directory");
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return core::fail(core::ErrorKind::Io, ec.message());
    std::error_code entry_ec;
    const auto st = fs::status(it->path(), entry_ec);
    if (entry_ec) continue;
    const auto link = fs::symlink_status(it->path(), entry_ec);
    if (entry_ec || fs::is_symlink(link) || !fs::is_regular_file(st)) continue;
    std::uint64_t size = fs::file_size(it->path(), entry_ec);
    if (entry_ec) size = 0;
    if (fs::remove(it->path(), entry_ec) && !entry_ec) {
      ++r.deleted_files;
      r.freed_bytes += size;
    }
  }
  if (ec) return core::fail(core::ErrorKind::Io, ec.message());
  state.cuda_probe_cache.set(std::nullopt);
  r.freed_mb = r.freed_bytes / 1048576;
  core::log::info(kCudaRuntimeLog, "[cuda-manager] Deleted {} files ({} MB freed)", r.deleted_files, r.freed_mb);
  return r;
}

std::string cuda_whisper_status_json(const CudaWhisperStatus& s) {
  return commands::encode_json(core::write_record(s)).value_or("null");
}

std::string cuda_repair_result_json(const CudaRepairResult& r) {
  return commands::encode_json(core::write_record(r)).value_or("null");
}

std::string cuda_delete_result_json(const CudaDeleteResult& r) {
  return commands::encode_json(core::write_record(r)).value_or("null");
}

void register_cuda_runtime_commands(commands::ArmRegistry& registry) {
  (void)registry.add("get_cuda_whisper_status", [](commands::CommandCall call) {
    auto state = call.state<SttLocalState>();
    if (!state) return call.reject(state.error());
    call.resolve_json(cuda_whisper_status_json(cuda_whisper_runtime_probe(**state)));
  });
  (void)registry.add("repair_cuda_whisper_install", [](commands::CommandCall call) {
    auto state = call.state<SttLocalState>();
    if (!state) return call.reject(state.error());
    call.resolve_json(cuda_repair_result_json(repair_cuda_whisper_install(**state)));
  });
  (void)registry.add("delete_cuda_whisper_binary", [](commands::CommandCall call) {
    auto state = call.state<SttLocalState>();
    if (!state) return call.reject(state.error());
    auto result = delete_cuda_whisper_binary(**state);
    if (!result) return call.reject(result.error());
    call.resolve_json(cuda_delete_result_json(*result));
  });
}

}  // namespace quelby::stt_local
