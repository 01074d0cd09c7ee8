#pragma once
// The applications the Start menu knows, each with the command that starts
// it ("shell:AppsFolder\<AppID>"), listed by PowerShell's Get-StartApps. A
// run takes a noticeable time, so the last list is kept and answered until a
// refresh is asked for; a failed run keeps an empty list.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "host/apps.h"
#include "settings/settings_lists.h"

namespace quelby::text {

using PowerShellRunner = std::function<core::Result<host::PowerShellRun>(const std::vector<std::string>& args,
                                                                         std::chrono::milliseconds timeout)>;

struct AppDiscoveryOptions {
  // Unset: host::run_powershell over the XDG data folders.
  PowerShellRunner run;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

class AppDiscovery {
public:
  explicit AppDiscovery(AppDiscoveryOptions options = {});

  // Sorted by lower-cased name, one entry per name. Never fails: a failure is
  // logged and gives an empty list.
  std::vector<settings::VoiceLaunchEntry> list_start_apps(bool refresh);

private:
  AppDiscoveryOptions options_;
  std::mutex mu_;
  std::optional<std::vector<settings::VoiceLaunchEntry>> cache_;
};

// What PowerShell runs: Get-StartApps as "name<TAB>AppID" lines, in UTF-8.
std::string app_discovery_script();
// The arguments of that run, the script as Base64 of its UTF-16LE text.
std::vector<std::string> app_discovery_arguments();
// Entries of Get-StartApps output, sorted and without repeated names.
std::vector<settings::VoiceLaunchEntry> app_discovery_parse(std::string_view output);

}  // namespace quelby::text
