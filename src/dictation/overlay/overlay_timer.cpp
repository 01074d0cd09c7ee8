#include "dictation/overlay/overlay_timer.h"

#include <mutex>

#include "core/log.h"
#include "core/thread.h"
#include "dictation/dictation_state.h"
#include "dictation/overlay/overlay.h"
#include "host/shell.h"
#include "settings/settings_state.h"

namespace quelby::dictation {

namespace {

constexpr std::string_view kOverlayTimerLog = "quelby::dictation::overlay";

core::SleepOrStop overlay_sleep(const host::AppHandle& app) {
  auto state = app.state<DictationState>();
  return state ? state->overlay_timers->sleep : core::SleepOrStop(core::sleep_or_stop);
}

bool show_overlay_on(const host::AppHandle& app) {
  auto settings = app.state<settings::SettingsState>();
  if (!settings) return false;
  std::lock_guard lock(settings->mutex);
  return settings->value.show_overlay;
}

}  // namespace

void overlay_timer_loop(const host::AppHandle& app, std::stop_token stop) {
  const auto sleep = overlay_sleep(app);
  while (sleep(kOverlayKeeperInterval, stop)) {
    auto window = app.window(kOverlayWindowLabel);
    if (window && window->is_visible().value_or(false) && window->native_handle()) {
      (void)window->raise_topmost_without_activation();
    }
  }
}

void overlay_liveness_watchdog(const host::AppHandle& app, std::stop_token stop) {
  const auto sleep = overlay_sleep(app);
  while (sleep(kOverlayWatchdogInterval, stop)) {
    if (!show_overlay_on(app)) continue;
    auto window = app.window(kOverlayWindowLabel);
    if (!window) continue;
    auto visible = window->is_visible();
    if (!visible || *visible) continue;
    core::log::info(kOverlayTimerLog, "[Quelby] overlay watchdog: pill hidden while show_overlay is on — re-showing");
    (void)window->show();
    overlay_update_window(*window);
  }
}

}  // namespace quelby::dictation
