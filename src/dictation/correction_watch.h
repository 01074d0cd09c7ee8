#pragma once
// The handle of a running correction watch: setting its stop flag ends it.
#include <atomic>
#include <optional>
#include <utility>

#include "text/correction_monitor.h"

namespace quelby::dictation {

class CorrectionWatchHandle {
public:
  CorrectionWatchHandle() = default;
  explicit CorrectionWatchHandle(text::CorrectionWatch watch) : watch_(std::move(watch)) {}

  void request_stop() {
    stop_.store(true, std::memory_order_release);
    if (watch_) watch_->cancel();
  }
  bool stop_requested() const { return stop_.load(std::memory_order_acquire); }

private:
  std::atomic<bool> stop_{false};
  std::optional<text::CorrectionWatch> watch_;
};

}  // namespace quelby::dictation
