#pragma once
// The system file manager (the Windows file explorer). The stand-in starts no
// program: it records each folder it was asked to show, so tests read what a
// user would have seen open, and can make the start fail.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace quelby::host {

class FileManager {
public:
  // Shows `folder` without waiting for the file manager. Failure: Io with
  // the system's error text.
  core::Status open_folder(const std::filesystem::path& folder);

  // Every folder shown so far, in order.
  std::vector<std::filesystem::path> opened_folders() const;
  // While set, open_folder fails with this system error text.
  void inject_start_failure(std::optional<std::string> os_error);

private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> opened_;
  std::optional<std::string> start_failure_;
};

}  // namespace quelby::host
