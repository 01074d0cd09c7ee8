#pragma once
// The paths the native open dialog answered, for commands that read a file
// only when the user picked it there (never a path the page made up). The
// shell's facilities record every answer into the one the application
// manages by type.
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::host {

class PickedFiles {
public:
  void add(const std::vector<std::string>& paths);
  // Exactly a path a dialog answered.
  bool picked(std::string_view path) const;

private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> paths_;
};

}  // namespace quelby::host
