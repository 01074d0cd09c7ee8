#include "host/file_manager.h"

#include "core/log.h"
#include "core/text.h"

namespace quelby::host {

core::Status FileManager::open_folder(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  if (start_failure_) return core::fail(core::ErrorKind::Io, *start_failure_);
  opened_.push_back(folder);
  core::log::debug("quelby_lib::host::file_manager", "file manager shows {}",
                   core::text::to_valid_utf8(folder.string()));
  return {};
}

std::vector<std::filesystem::path> FileManager::opened_folders() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void FileManager::inject_start_failure(std::optional<std::string> os_error) {
  std::lock_guard lock(mutex_);
  start_failure_ = std::move(os_error);
}

}  // namespace quelby::host
