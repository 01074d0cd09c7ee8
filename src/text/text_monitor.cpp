#include "text/text_monitor.h"

#include <cstdlib>

#include "core/base64.h"
#include "core/environment.h"
#include "core/fs.h"
#include "core/guarded.h"
#include "core/process_launcher.h"
#include "core/text.h"
#include "host/folders.h"

namespace quelby::text {
namespace {

namespace fs = std::filesystem;
namespace ct = core::text;

core::SetOnce<fs::path>& resource_dir_cell() {
  static core::SetOnce<fs::path> cell;
  return cell;
}

// Windows gives an anonymous pipe 4 KiB; ours get the same, so a helper that
// stops reading holds up a writer here as it would there.
constexpr std::size_t kHelperPipeBytes = 4096;

std::optional<std::string> decode_payload(std::string_view payload) {
  auto bytes = core::base64_decode(ct::trim(payload));
  if (!bytes || !ct::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

bool set_text_monitor_resource_dir(fs::path dir) { return resource_dir_cell().set(std::move(dir)); }

std::optional<fs::path> find_binary_in(const TextMonitorSearch& search) {
  const fs::path name(kTextMonitorFileName);
  if (search.override_path) {
    fs::path p(*search.override_path);
    if (!search.override_path->empty() && core::entry_exists(p)) return p;
    return std::nullopt;
  }
  if (search.resource_dir) {
    fs::path p = *search.resource_dir / "resources" / "text-monitor" / name;
    if (core::entry_exists(p)) return p;
  }
  if (!search.executable_path || !search.executable_path->has_parent_path()) return std::nullopt;
  const fs::path dir = search.executable_path->parent_path();
  // "../Resources" stays as written: the path is not normalised.
  const fs::path candidates[] = {
      dir / "resources" / "text-monitor" / name,
      dir / ".." / "Resources" / "resources" / "text-monitor" / name,
      dir / name,
      dir / "resources" / name,
      dir / ".." / "Resources" / name,
      dir / ".." / "Resources" / "resources" / name,
  };
  for (const auto& c : candidates) {
    if (core::entry_exists(c)) return c;
  }
  return std::nullopt;
}

std::optional<fs::path> find_binary() {
  TextMonitorSearch search;
  const std::string var(kTextMonitorOverrideVar);
  if (const char* value = core::env_value(var); value && ct::is_valid_utf8(value)) search.override_path = value;
  search.resource_dir = resource_dir_cell().get();
  if (auto exe = host::executable_path()) search.executable_path = *exe;
  return find_binary_in(search);
}

HelperSpawn spawn_text_monitor_helper(std::optional<std::uint32_t> target_pid, HelperPipe stdin_pipe,
                                      HelperPipe stdout_pipe) {
  HelperSpawn result;
  auto path = find_binary();
  if (!path) return result;

  core::ProcessOptions options;
  options.argv = {path->string()};
  if (target_pid && *target_pid >= 1 && *target_pid <= 2'147'483'647u) options.argv.push_back(std::to_string(*target_pid));
  options.stdin_mode = stdin_pipe == HelperPipe::Pipe ? core::Stdio::Pipe : core::Stdio::Null;
  options.stdout_mode = stdout_pipe == HelperPipe::Pipe ? core::Stdio::Pipe : core::Stdio::Null;
  options.stderr_mode = core::Stdio::Null;
  options.pipe_buffer_bytes = kHelperPipeBytes;
  // Our pipe ends are close-on-exec and the child keeps only its three
  // streams, so no other child inherits this helper's pipes. It outlives the
  // thread that starts it (the watch goes on after the dictation), and ends
  // with this process.
  auto process = core::process_launcher().spawn(options);
  if (!process) {
    result.kind = HelperSpawn::Kind::Failed;
    result.error = std::move(process.error());
    return result;
  }
  result.kind = HelperSpawn::Kind::Spawned;
  result.process = std::move(*process);
  return result;
}

std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

MonitorLine parse_monitor_line(std::string_view raw) {
  const std::string_view line = strip_line_end(raw);
  using Kind = MonitorLine::Kind;
  auto with_payload = [&](std::string_view prefix, Kind kind) -> std::optional<MonitorLine> {
    if (!line.starts_with(prefix)) return std::nullopt;
    return MonitorLine{kind, std::string(line.substr(prefix.size()))};
  };
  auto with_base64 = [&](std::string_view prefix, Kind kind) -> std::optional<MonitorLine> {
    if (!line.starts_with(prefix)) return std::nullopt;
    auto text = decode_payload(line.substr(prefix.size()));
    if (!text) return MonitorLine{};
    return MonitorLine{kind, std::move(*text)};
  };
  if (line.empty()) return {};
  if (auto m = with_payload("INITIAL_VALUE:", Kind::InitialValue)) return *m;
  if (auto m = with_base64("INITIAL_VALUE_B64:", Kind::InitialValue)) return *m;
  if (auto m = with_payload("CHANGED:", Kind::Changed)) return *m;
  if (auto m = with_base64("CHANGED_B64:", Kind::Changed)) return *m;
  if (line == "NO_VALUE") return {Kind::NoValue, {}};
  if (line == "NO_ELEMENT") return {Kind::NoElement, {}};
  return {};
}

}  // namespace quelby::text
