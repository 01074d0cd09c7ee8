#include "dictation/overlay_timer.h"

#include "core/thread.h"

namespace quelby::dictation {

void overlay_timer_loop(const host::AppHandle& /*app*/, std::stop_token stop) { core::wait_for_stop(std::move(stop)); }

void overlay_liveness_watchdog(const host::AppHandle& /*app*/, std::stop_token stop) {
  core::wait_for_stop(std::move(stop));
}

}  // namespace quelby::dictation
