#pragma once
// Captures every line the process-wide logger writes while it lives.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace quelby::test {

class LogCapture {
public:
  explicit LogCapture(core::log::LevelFilter level = core::log::LevelFilter::Trace) {
    core::log::Config config;
    config.filter = core::log::Filter(level);
    config.stderr_writer = [this](std::string_view bytes) {
      {
        std::lock_guard lock(mu_);
        lines_.emplace_back(bytes);
      }
      cv_.notify_all();
    };
    core::log::install(std::make_shared<core::log::Logger>(std::move(config)));
  }
  ~LogCapture() { core::log::uninstall(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines that contain `needle`.
  std::size_t count(std::string_view needle) {
    std::lock_guard lock(mu_);
    return count_locked(needle);
  }
  // Waits until `n` lines contain `needle`, at most `timeout`.
  bool wait_count(std::string_view needle, std::size_t n,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_locked(needle) >= n; });
  }
  // Forgets what was captured so far (the lines held from before install
  // arrive first).
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // Everything written, in order.
  std::string text() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

private:
  std::size_t count_locked(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace quelby::test
