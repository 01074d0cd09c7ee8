#pragma once
// The NVIDIA probe: asks `nvidia-smi` for the first GPU's memory size. The
// tool is looked up only in the absolute folders of the search path (never
// the current folder), started from an argument vector and given a bounded
// time; a tool that does not finish in time counts as no GPU.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"

namespace quelby::host {

inline constexpr std::string_view kNvidiaSmi = "nvidia-smi";
inline constexpr std::chrono::milliseconds kNvidiaProbeTimeout{5000};

struct GpuProbeOptions {
  // The executable search path; unset: the PATH of the environment.
  std::optional<std::string> search_path;
  std::chrono::milliseconds timeout = kNvidiaProbeTimeout;
};

// The first regular, executable file called `name` in the absolute entries of
// `search_path` (':'-separated). Empty and relative entries, which would mean
// the current folder, are skipped. A name holding '/' is never looked up.
std::optional<std::filesystem::path> find_on_search_path(std::string_view name, std::string_view search_path);

// Runs `nvidia-smi` with `args` from the options' search path, bounded by
// their time-out, keeping at most `max_output` bytes of each stream. nullopt
// when the tool is absent, cannot start or does not end in time.
std::optional<core::CaptureResult> run_nvidia_smi(const std::vector<std::string>& args,
                                                  const GpuProbeOptions& options, std::size_t max_output);

// True when the first line of the tool's output (up to "\n", a "\r" before it
// dropped, invalid UTF-8 replaced, white space trimmed) is an unsigned 64-bit
// decimal number: an optional "+", digits only, no overflow.
bool nvidia_memory_line_ok(std::string_view stdout_bytes);

// Runs `nvidia-smi --query-gpu=memory.total --format=csv,noheader,nounits`:
// true when it started, exited with 0 in time and its first line is a number.
bool nvidia_gpu_detected(const GpuProbeOptions& options = {});

}  // namespace quelby::host
