#pragma once
// Installed applications, read from the desktop entries ("*.desktop") under
// the XDG data folders, as the Start-menu list is on Windows: each visible
// application entry gives its name and its desktop-file id (the start
// identifier a launcher uses).
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

struct InstalledAppsOptions {
  // Unset: xdg_data_dirs() at each listing.
  std::optional<std::vector<std::filesystem::path>> data_dirs;
};

// The list with its cache: without refresh a non-empty earlier listing is
// answered; otherwise the folders are listed again and cached. Never fails.
class InstalledApps {
public:
  explicit InstalledApps(InstalledAppsOptions options = {});
  std::vector<InstalledApp> list(bool refresh);
  std::size_t scans() const;

private:
  InstalledAppsOptions options_;
  mutable std::mutex mu_;
  std::vector<InstalledApp> cache_;
  std::size_t scans_ = 0;
};

}  // namespace quelby::host
