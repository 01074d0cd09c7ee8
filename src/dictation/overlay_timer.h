#pragma once
// The overlay timer thread's loop. The overlay has nothing timed yet, so the
// loop only waits for the stop request.
#include <stop_token>

namespace quelby::host {
class AppHandle;
}

namespace quelby::dictation {

void overlay_timer_loop(const host::AppHandle& app, std::stop_token stop);

}  // namespace quelby::dictation
