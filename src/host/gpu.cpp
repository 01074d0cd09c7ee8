/*
 * Detects an NVIDIA GPU by running a command-line tool and reading its answer. The tool is looked
 * up in absolute search-path folders, run with a time limit, and its first output line must be a
 * plain number. A missing tool, a failed run, a timeout or an unreadable answer all count as no
 * GPU.
 */
#include "host/gpu.h"

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "core/environment.h"
#include "core/process.h"
#include "core/text.h"

namespace quelby::host {

// Takes a bare name only, since one with a slash would bypass the folder list. The first
// executable regular file wins.
std::optional<std::filesystem::path> find_on_search_path(std::string_view name, std::string_view search_path) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  // The bound includes the size so that an empty last entry ends the loop normally. For
  // "/usr/bin::/opt" the entries start at 0, 9 and 10; the middle one is empty and skipped, and
  // start then becomes 15, past the size 14.
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    const std::string_view entry = search_path.substr(start, end - start);
    start = end + 1;
    // "" and "." (and any relative folder) name the current folder: a tool
    // planted there must never run.
    if (entry.empty() || entry.front() != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(entry) / name;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(candidate, ec)) continue;
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    return candidate;
  }
  return std::nullopt;
}

bool nvidia_memory_line_ok(std::string_view stdout_bytes) {
  std::string_view first = stdout_bytes.substr(0, stdout_bytes.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  const std::string decoded = core::text::to_valid_utf8(first);
  std::string_view number = core::text::trim(decoded);
  // from_chars accepts no plus sign, so one is removed here; a lone "+" leaves nothing and is
  // refused.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return false;
  for (char c : number)
    if (c < '0' || c > '9') return false;
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Digits alone are not enough: 18446744073709551616 exceeds 64 bits and gives an error code.
  // Zero is accepted.
  return ec == std::errc() && ptr == number.data() + number.size();
}

std::optional<core::CaptureResult> run_nvidia_smi(const std::vector<std::string>& args,
                                                  const GpuProbeOptions& options, std::size_t max_output) {
  std::string search_path;
  // A search path set in the options replaces PATH even when empty, in which case no tool is
  // found.
  if (options.search_path) {
    search_path = *options.search_path;
  } else if (const char* env = core::env_value("PATH")) {
    search_path = env;
  }
  auto tool = find_on_search_path(kNvidiaSmi, search_path);
  if (!tool) return std::nullopt;
  core::ProcessOptions process;
  process.argv = {tool->string()};
  process.argv.insert(process.argv.end(), args.begin(), args.end());
  process.stdin_mode = core::Stdio::Null;
  process.end_with_parent = true;
  auto run = core::run_capture(std::move(process), options.timeout, max_output);
  // A nonzero exit still returns a result, so callers must check the status themselves.
  if (!run || run->timed_out) return std::nullopt;
  return std::move(*run);
}

bool nvidia_gpu_detected(const GpuProbeOptions& options) {
  // The answer is one short line per GPU; the cap keeps a runaway tool cheap.
  auto run = run_nvidia_smi({"--query-gpu=memory.total", "--format=csv,noheader,nounits"}, options, 64 * 1024);
  if (!run || !run->status.success()) return false;
  // With several GPUs, only the first line decides.
  return nvidia_memory_line_ok(run->out);
}

}  // namespace quelby::host
