#include "text/app_discovery.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/log.h"
#include "core/text.h"

namespace quelby::text {
namespace {

constexpr std::string_view kAppDiscoveryLog = "quelby::app_discovery";

// The console would otherwise write names in its code page, and names
// outside ASCII would never match what the user says.
constexpr std::string_view kOutputInUtf8 = "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; ";
constexpr std::string_view kStartApps = "Get-StartApps | ForEach-Object { \"$($_.Name)`t$($_.AppID)\" }";

}  // namespace

std::string app_discovery_script() { return std::string(kOutputInUtf8) + std::string(kStartApps); }

std::vector<std::string> app_discovery_arguments() {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
          core::base64_encode(core::text::to_utf16le(app_discovery_script()))};
}

std::vector<settings::VoiceLaunchEntry> app_discovery_parse(std::string_view output) {
  const std::string text = core::text::to_valid_utf8(output);
  std::vector<settings::VoiceLaunchEntry> entries;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const auto name = core::text::trim(line.substr(0, tab));
    const auto id = core::text::trim(line.substr(tab + 1));
    if (name.empty() || id.empty()) continue;
    entries.push_back({std::string(name), "shell:AppsFolder\\" + std::string(id)});
  }
  std::vector<std::pair<std::string, settings::VoiceLaunchEntry>> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) keyed.emplace_back(core::text::to_lower_or_same(e.name), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::unordered_set<std::string> seen;
  std::vector<settings::VoiceLaunchEntry> out;
  for (auto& [key, entry] : keyed)
    if (seen.insert(key).second) out.push_back(std::move(entry));
  return out;
}

AppDiscovery::AppDiscovery(AppDiscoveryOptions options) : options_(std::move(options)) {
  if (!options_.run) {
    options_.run = [](const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
      return host::run_powershell(args, timeout, host::xdg_data_dirs());
    };
  }
}

std::vector<settings::VoiceLaunchEntry> AppDiscovery::list_start_apps(bool refresh) {
  if (!refresh) {
    std::lock_guard lock(mu_);
    if (cache_) return *cache_;
  }
  std::vector<settings::VoiceLaunchEntry> list;
  auto run = options_.run(app_discovery_arguments(), options_.timeout);
  if (!run) {
    core::log::warn(kAppDiscoveryLog, "[app-discovery] failed to run PowerShell: {}", run.error().message);
  } else if (run->exit_code != 0) {
    core::log::warn(kAppDiscoveryLog, "[app-discovery] Get-StartApps failed ({}): {}",
                    fmt::format("exit code: {}", run->exit_code), core::text::to_valid_utf8(run->err));
  } else {
    list = app_discovery_parse(run->out);
  }
  std::lock_guard lock(mu_);
  cache_ = list;
  return list;
}

}  // namespace quelby::text
