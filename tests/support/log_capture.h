#pragma once
// Captures every line the process-wide logger writes while it lives. The
// lines live in storage the installed writer shares, so a thread that is
// still writing a line when the capture ends (it took the logger just
// before) never writes into freed memory.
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
  explicit LogCapture(core::log::LevelFilter level = core::log::LevelFilter::Trace)
      : store_(std::make_shared<Store>()) {
    core::log::Config config;
    config.filter = core::log::Filter(level);
    config.stderr_writer = [store = store_](std::string_view bytes) {
      {
        std::lock_guard lock(store->mu);
        store->lines.emplace_back(bytes);
      }
      store->cv.notify_all();
    };
    core::log::install(std::make_shared<core::log::Logger>(std::move(config)));
  }
  ~LogCapture() { core::log::uninstall(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines that contain `needle`.
  std::size_t count(std::string_view needle) {
    std::lock_guard lock(store_->mu);
    return count_locked(needle);
  }
  // Waits until `n` lines contain `needle`, at most `timeout`.
  bool wait_count(std::string_view needle, std::size_t n,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(store_->mu);
    return store_->cv.wait_for(lock, timeout, [&] { return count_locked(needle) >= n; });
  }
  // Forgets what was captured so far (the lines held from before install
  // arrive first).
  void clear() {
    std::lock_guard lock(store_->mu);
    store_->lines.clear();
  }
  // Everything written, in order.
  std::string text() {
    std::lock_guard lock(store_->mu);
    std::string out;
    for (const auto& l : store_->lines) out += l;
    return out;
  }

private:
  struct Store {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };

  std::size_t count_locked(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& l : store_->lines) n += l.find(needle) != std::string::npos;
    return n;
  }

  std::shared_ptr<Store> store_;
};

}  // namespace quelby::test
