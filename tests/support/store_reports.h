#pragma once
// What a store tells of a file it could not read (the process-wide reports
// the inbox listener gets), the copies it kept aside, and text nested as
// deep as a file made to crash a reader.
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/json_file.h"

namespace quelby::test {

// The reports about files in or below one folder while this lives: the
// listener is process-wide, and other tests' reports wait in it too.
class SetAsideRecorder {
public:
  explicit SetAsideRecorder(std::filesystem::path dir) : dir_(std::move(dir)) {
    core::set_store_set_aside_listener([this](const core::StoreSetAside& r) {
      std::lock_guard lock(mu_);
      const auto rel = r.file.lexically_relative(dir_);
      if (!rel.empty() && *rel.begin() != "..") got_.push_back(r);
    });
  }
  ~SetAsideRecorder() { core::set_store_set_aside_listener(nullptr); }
  SetAsideRecorder(const SetAsideRecorder&) = delete;
  SetAsideRecorder& operator=(const SetAsideRecorder&) = delete;

  std::vector<core::StoreSetAside> got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  // The reports about the file `name`.
  std::vector<core::StoreSetAside> about(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<core::StoreSetAside> out;
    std::copy_if(got_.begin(), got_.end(), std::back_inserter(out),
                 [&](const core::StoreSetAside& r) { return r.file.filename() == name; });
    return out;
  }

private:
  std::filesystem::path dir_;
  std::mutex mu_;
  std::vector<core::StoreSetAside> got_;
};

// The copies of `name` kept aside in `dir` ("<name>.corrupt-…").
inline std::vector<std::filesystem::path> aside_files(const std::filesystem::path& dir, const std::string& name) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind(name + ".corrupt-", 0) == 0) out.push_back(e.path());
  return out;
}

// `depth` arrays inside each other around `inner` ("[[[0]]]" for 3 and "0").
inline std::string nested_arrays(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The depth of a file made to crash a reader that recurses: 200 KB of
// brackets, far past any real nesting.
inline constexpr std::size_t kCrashDepth = 100'000;

}  // namespace quelby::test
