#pragma once
// Installed applications, read from the desktop entries ("*.desktop") under
// the XDG data folders, as the Start-menu list is on Windows: each visible
// application entry gives its name and its desktop-file id (the start
// identifier a launcher uses).
#include <filesystem>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace quelby::host {

struct InstalledApp {
  std::string name;
  std::string command;  // desktop-file id, e.g. "org.gnome.Calculator.desktop"
  bool operator==(const InstalledApp&) const = default;
};

// $XDG_DATA_HOME (else ~/.local/share), then $XDG_DATA_DIRS (else
// /usr/local/share:/usr/share); relative entries are ignored.
std::vector<std::filesystem::path> xdg_data_dirs();

// Every visible application under <dir>/applications of each folder, by name.
// An id found in an earlier folder hides the same id later; hidden, NoDisplay
// and non-Application entries are left out; unreadable files are skipped.
std::vector<InstalledApp> scan_installed_apps(const std::vector<std::filesystem::path>& data_dirs);

// `powershell` with these arguments, run to its end or the time-out with
// both output streams captured. The stand-in understands the commands the
// program sends (-EncodedCommand: Base64 of the script's UTF-16LE text):
// Get-StartApps answers from the desktop entries of `data_dirs`, one line
// per application as a template gives it, CR LF after each. Output is in the
// console's code page (characters outside ASCII become "?") unless the
// script set [Console]::OutputEncoding to UTF-8 first. Any other script
// fails with exit code 1 and its error on standard error.
struct PowerShellRun {
  int exit_code = 0;
  std::string out;
  std::string err;
};
core::Result<PowerShellRun> run_powershell(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                                           const std::vector<std::filesystem::path>& data_dirs);

}  // namespace quelby::host
