#pragma once
// The handle of a running correction watch: setting its stop flag ends it.
#include <atomic>

namespace quelby::dictation {

class CorrectionWatchHandle {
public:
  void request_stop() { stop_.store(true, std::memory_order_release); }
  bool stop_requested() const { return stop_.load(std::memory_order_acquire); }

private:
  std::atomic<bool> stop_{false};
};

}  // namespace quelby::dictation
