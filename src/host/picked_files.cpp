/*
 * Collects path strings in a mutex-guarded set that only grows and matches them byte for byte.
 */
#include "host/picked_files.h"

namespace quelby::host {

void PickedFiles::add(const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  paths_.insert(paths.begin(), paths.end());
}

bool PickedFiles::picked(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return paths_.contains(path);
}

}  // namespace quelby::host
