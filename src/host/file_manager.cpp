/*
 * Records the folders and files shown, and hands files to a configured opener program. Both
 * opening calls test the injected failure before they change anything, so a failed open leaves no
 * record. One mutex guards the records, the failure text and the running openers, and the getters
 * return copies made under it.
 */
#include "host/file_manager.h"

#include "core/log.h"
#include "core/text.h"

namespace quelby::host {

namespace {
constexpr std::string_view kFileManagerLog = "quelby_lib::host::file_manager";
}  // namespace

FileManager::FileManager(FileManagerOptions options) : options_(std::move(options)) {}

core::Status FileManager::open_folder(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  if (start_failure_) return core::fail(core::ErrorKind::Io, *start_failure_);
  opened_.push_back(folder);
  core::log::debug(kFileManagerLog, "file manager shows {}", core::text::to_valid_utf8(folder.string()));
  return {};
}

core::Status FileManager::open_file(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  if (start_failure_) return core::fail(core::ErrorKind::Io, *start_failure_);
  // Drops openers that have ended or whose wait failed; a good result holding an empty optional
  // means still running, and that opener is kept.
  std::erase_if(openers_, [](core::Process& p) {
    auto ended = p.try_wait();
    return !ended || ended->has_value();
  });
  if (options_.opener) {
    core::ProcessOptions start;
    start.argv = {*options_.opener, file.string()};
    start.stdout_mode = core::Stdio::Null;
    start.stderr_mode = core::Stdio::Null;
    auto opener = core::Process::spawn(start);
    if (!opener) return core::fail(opener.error());
    openers_.push_back(std::move(*opener));
  }
  // Reached only when the opener started or none is set.
  opened_files_.push_back(file);
  return {};
}

std::vector<std::filesystem::path> FileManager::opened_folders() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<std::filesystem::path> FileManager::opened_files() const {
  std::lock_guard lock(mutex_);
  return opened_files_;
}

void FileManager::inject_start_failure(std::optional<std::string> os_error) {
  std::lock_guard lock(mutex_);
  start_failure_ = std::move(os_error);
}

}  // namespace quelby::host
