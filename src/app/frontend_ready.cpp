#include "app/frontend_ready.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "app/app_state.h"
#include "core/log.h"
#include "core/thread.h"
#include "dictation/overlay.h"
#include "settings/settings_state.h"

namespace quelby::app {
namespace {

constexpr std::string_view kTarget = "quelby_lib::app::frontend_ready";

}  // namespace

bool sleep_for_real(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

void main_window_reveal_once(const host::AppHandle& app, const SharedFlag& flag) {
  if (!flag || flag->exchange(true, std::memory_order_acq_rel)) return;
  auto window = app.window(kMainWindowLabel);
  if (!window) {
    core::log::warn(kTarget, "[Quelby] main window not found; nothing to reveal");
    return;
  }
  if (auto st = window->show(); !st) {
    core::log::warn(kTarget, "[Quelby] failed to show main window: {}", st.error().message);
  }
  if (auto st = window->set_focus(); !st) {
    core::log::warn(kTarget, "[Quelby] failed to focus main window: {}", st.error().message);
  }
}

void frontend_ready_reveal_listener(const host::AppHandle& app, const SharedFlag& reveal_flag,
                                    const host::Event& event) {
  // Every window loads the same front end; only the main window's page being
  // ready means there is something to reveal.
  if (event.window_label != kMainWindowLabel) {
    core::log::debug(kTarget, "[Quelby] frontend-ready from window '{}' does not reveal main",
                     event.window_label);
    return;
  }
  main_window_reveal_once(app, reveal_flag);
}

void show_overlay_if_enabled(const host::AppHandle& app) {
  auto state = app.state<AppState>();
  if (!state) {
    core::log::error(kTarget, "[Quelby] application state is not registered; overlay not shown");
    return;
  }
  bool on = false;
  {
    std::lock_guard lock(state->settings->mutex);
    on = state->settings->value.show_overlay;
  }
  if (on) dictation::show_overlay(app, false);
}

void frontend_ready_overlay_listener(const host::AppHandle& app, const SharedFlag& overlay_flag,
                                     const host::Event& /*event*/) {
  if (overlay_flag) overlay_flag->exchange(true, std::memory_order_acq_rel);
  show_overlay_if_enabled(app);
}

FrontendReadyWiring wire_frontend_ready(host::AppHandle app, bool show_overlay_at_setup,
                                        FrontendReadyOptions options) {
  FrontendReadyWiring w;
  SleepFor sleep = options.sleep_for ? std::move(options.sleep_for) : SleepFor(sleep_for_real);

  w.reveal_flag_ = std::make_shared<std::atomic<bool>>(false);
  w.reveal_listener_ = app.listen(std::string(kFrontendReadyEvent),
                                  [app, flag = w.reveal_flag_](const host::Event& event) {
                                    frontend_ready_reveal_listener(app, flag, event);
                                  });
  auto reveal = core::try_spawn_named(
      "show-window-fallback", [app, flag = w.reveal_flag_, sleep](std::stop_token stop) {
        if (sleep(kRevealFallbackDelay, stop)) main_window_reveal_once(app, flag);
      });
  if (reveal) {
    w.reveal_fallback_ = std::move(*reveal);
  } else {
    core::log::warn(kTarget, "[Quelby] show-window-fallback not started: {}", reveal.error().message);
  }

  if (!show_overlay_at_setup) return w;

  dictation::show_overlay(app, false);
  w.overlay_flag_ = std::make_shared<std::atomic<bool>>(false);
  w.overlay_listener_ = app.listen(std::string(kFrontendReadyEvent),
                                   [app, flag = w.overlay_flag_](const host::Event& event) {
                                     frontend_ready_overlay_listener(app, flag, event);
                                   });
  auto overlay = core::try_spawn_named(
      "show-overlay-fallback", [app, flag = w.overlay_flag_, sleep = std::move(sleep)](std::stop_token stop) {
        if (!sleep(kOverlayFallbackDelay, stop)) return;
        // The event may have come first; then it already handled the overlay.
        if (flag->exchange(true, std::memory_order_acq_rel)) return;
        show_overlay_if_enabled(app);
      });
  if (overlay) {
    w.overlay_fallback_ = std::move(*overlay);
  } else {
    core::log::warn(kTarget, "[Quelby] show-overlay-fallback not started: {}", overlay.error().message);
  }
  return w;
}

}  // namespace quelby::app
