#include "dictation/overlay_timer.h"

#include <condition_variable>
#include <mutex>

namespace quelby::dictation {

namespace {
void wait_for_stop(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait(lock, stop, [] { return false; });
}
}  // namespace

void overlay_timer_loop(const host::AppHandle& /*app*/, std::stop_token stop) { wait_for_stop(std::move(stop)); }

void overlay_liveness_watchdog(const host::AppHandle& /*app*/, std::stop_token stop) {
  wait_for_stop(std::move(stop));
}

}  // namespace quelby::dictation
