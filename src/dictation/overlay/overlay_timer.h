#pragma once
// The overlay's two lifelong threads: the top-most keeper (the overlay timer
// thread, started once per process) and the liveness watchdog. Both sleep
// through the overlay timers' sleep, so tests drive them with a virtual
// clock.
#include <chrono>
#include <stop_token>

namespace quelby::host {
class AppHandle;
}

namespace quelby::dictation {

inline constexpr std::chrono::milliseconds kOverlayKeeperInterval{3000};
inline constexpr std::chrono::milliseconds kOverlayWatchdogInterval{2000};

// Every 3 s: a visible overlay is raised to the top-most order again, as
// other always-on-top windows push it behind. Reads no setting.
void overlay_timer_loop(const host::AppHandle& app, std::stop_token stop);

// Every 2 s: with show_overlay on, an overlay window that something else hid
// is shown again (with its attributes), logged once per repair. It neither
// places the window nor counts as a show.
void overlay_liveness_watchdog(const host::AppHandle& app, std::stop_token stop);

}  // namespace quelby::dictation
