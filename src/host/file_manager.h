#pragma once
// The system file manager (the Windows file explorer) and the shell's "open
// with the default application". The stand-in records each folder shown and
// each file opened, so tests read what a user would have seen open, and can
// make the start fail. With an opener program set (xdg-open on Linux) a file
// is also handed to it, the path as its one argument and no shell between.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/result.h"

namespace quelby::host {

struct FileManagerOptions {
  // The program that opens a file in its default application; unset: the
  // file is only recorded.
  std::optional<std::string> opener;
};

class FileManager {
public:
  explicit FileManager(FileManagerOptions options = {});

  // Shows `folder` without waiting for the file manager. Failure: Io with
  // the system's error text.
  core::Status open_folder(const std::filesystem::path& folder);
  // Opens `file` in its default application without waiting for it: done
  // once the opener started. Failure: the start's error.
  core::Status open_file(const std::filesystem::path& file);

  // Every folder shown so far, in order.
  std::vector<std::filesystem::path> opened_folders() const;
  // Every file opened so far, in order.
  std::vector<std::filesystem::path> opened_files() const;
  // While set, open_folder and open_file fail with this system error text.
  void inject_start_failure(std::optional<std::string> os_error);

private:
  FileManagerOptions options_;
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> opened_;
  std::vector<std::filesystem::path> opened_files_;
  std::optional<std::string> start_failure_;
  // Openers still running; reaped as later ones start.
  std::vector<core::Process> openers_;
};

}  // namespace quelby::host
