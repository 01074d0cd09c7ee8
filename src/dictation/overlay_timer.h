#pragma once
// The overlay timer thread's loop. The overlay has nothing timed yet, so the
// loop only waits for the stop request.
#include <stop_token>

namespace quelby::host {
class AppHandle;
}

namespace quelby::dictation {

void overlay_timer_loop(const host::AppHandle& app, std::stop_token stop);

// The overlay watchdog's loop; until the overlay keeps a visibility of its
// own to watch, it only waits for the stop request.
void overlay_liveness_watchdog(const host::AppHandle& app, std::stop_token stop);

}  // namespace quelby::dictation
