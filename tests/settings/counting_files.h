#pragma once
// Settings file operations that really write, count the writes that went
// through and can be told to fail like a full disk.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "settings/settings_store.h"

namespace quelby::settings::testing {

// The real file operations, counting the writes that went through.
class CountingFiles : public SettingsFiles {
public:
  core::Status write_atomic(const std::filesystem::path& target, std::string_view bytes) override {
    if (fail.load()) return core::fail(core::ErrorKind::Io, "disk full (os error 28)");
    auto st = SettingsFiles::write_atomic(target, bytes);
    {
      std::lock_guard lock(mu);
      ++writes;
    }
    cv.notify_all();
    return st;
  }
  bool wait_writes(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return writes >= n; });
  }
  std::atomic<bool> fail{false};
  std::mutex mu;
  std::condition_variable cv;
  int writes = 0;
};

}  // namespace quelby::settings::testing
