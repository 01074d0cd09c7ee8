/*
 * Decides when the main window and the overlay become visible after start-up. A listener for the
 * front end's ready event and a delayed fallback thread compete for each of the two, and a shared
 * atomic flag settles which came first. For the main window the flag lets a single caller through;
 * for the overlay it only tells the fallback that an event has arrived. The wiring object owns the
 * fallback threads, while flags are shared with the callbacks.
 */
#include "app/frontend_ready.h"

#include <mutex>
#include <utility>

#include "app/app_state.h"
#include "core/log.h"
#include "dictation/overlay/overlay.h"
#include "settings/settings_state.h"

namespace quelby::app {
namespace {

constexpr std::string_view kFrontendReadyLog = "quelby_lib::app::frontend_ready";

}  // namespace

void main_window_reveal_once(const host::AppHandle& app, const SharedFlag& flag) {
  // The exchange returns the old value: the first caller sees false and goes on, later ones see
  // true and leave. Listener and fallback can therefore race here without revealing twice.
  if (!flag || flag->exchange(true, std::memory_order_acq_rel)) return;
  auto window = app.window(kMainWindowLabel);
  if (!window) {
    core::log::warn(kFrontendReadyLog, "[Quelby] main window not found; nothing to reveal");
    return;
  }
  // A failed show is logged and focus is still tried.
  if (auto st = window->show(); !st) {
    core::log::warn(kFrontendReadyLog, "[Quelby] failed to show main window: {}", st.error().message);
  }
  if (auto st = window->set_focus(); !st) {
    core::log::warn(kFrontendReadyLog, "[Quelby] failed to focus main window: {}", st.error().message);
  }
}

void frontend_ready_reveal_listener(const host::AppHandle& app, const SharedFlag& reveal_flag,
                                    const host::Event& event) {
  // Every window loads the same front end; only the main window's page being
  // ready means there is something to reveal.
  if (event.window_label != kMainWindowLabel) {
    core::log::debug(kFrontendReadyLog, "[Quelby] frontend-ready from window '{}' does not reveal main",
                     event.window_label);
    return;
  }
  main_window_reveal_once(app, reveal_flag);
}

void show_overlay_if_enabled(const host::AppHandle& app) {
  auto state = app.state<AppState>();
  if (!state) {
    core::log::error(kFrontendReadyLog, "[Quelby] application state is not registered; overlay not shown");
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
  // The old value is ignored on purpose of the hand-over: each ready event, such as one after a
  // page reload, checks the setting again.
  if (overlay_flag) overlay_flag->exchange(true, std::memory_order_acq_rel);
  show_overlay_if_enabled(app);
}

std::vector<std::string> FrontendReadyWiring::started_names() const {
  // A default-constructed or moved-from wiring has no thread group and reports an empty list.
  return fallbacks_ ? fallbacks_->started_names() : std::vector<std::string>{};
}

FrontendReadyWiring wire_frontend_ready(host::AppHandle app, bool show_overlay_at_setup,
                                        FrontendReadyOptions options) {
  FrontendReadyWiring w;
  // An empty function passed by the caller is replaced by the real sleep, so the fallbacks can
  // call it unchecked.
  core::SleepOrStop sleep = options.sleep_for ? std::move(options.sleep_for) : core::SleepOrStop(core::sleep_or_stop);
  core::ThreadGroupOptions group;
  group.spawner = std::move(options.spawner);
  group.log_target = std::string(kFrontendReadyLog);
  w.fallbacks_ = std::make_unique<core::ThreadGroup>(std::move(group));

  // Callbacks hold their own reference to the flag, not to w, so w may be moved or dropped while
  // the listeners stay registered.
  w.reveal_flag_ = std::make_shared<std::atomic<bool>>(false);
  w.reveal_listener_ = app.listen(std::string(kFrontendReadyEvent),
                                  [app, flag = w.reveal_flag_](const host::Event& event) {
                                    frontend_ready_reveal_listener(app, flag, event);
                                  });
  // Both fallbacks are named threads: one that cannot be created is logged
  // by the group and its work does not happen.
  (void)w.fallbacks_->try_start("show-window-fallback", [app, flag = w.reveal_flag_, sleep](std::stop_token stop) {
    // A false result means the sleep was stopped: dropping the wiring after 2 s of the 5 s reveals
    // nothing.
    if (sleep(kRevealFallbackDelay, stop)) main_window_reveal_once(app, flag);
  });

  // With the overlay off at set-up its flag stays null and neither its listener nor its fallback
  // exists in this run.
  if (!show_overlay_at_setup) return w;

  dictation::show_overlay(app, false);
  w.overlay_flag_ = std::make_shared<std::atomic<bool>>(false);
  w.overlay_listener_ = app.listen(std::string(kFrontendReadyEvent),
                                   [app, flag = w.overlay_flag_](const host::Event& event) {
                                     frontend_ready_overlay_listener(app, flag, event);
                                   });
  (void)w.fallbacks_->try_start(
      "show-overlay-fallback", [app, flag = w.overlay_flag_, sleep = std::move(sleep)](std::stop_token stop) {
        if (!sleep(kOverlayFallbackDelay, stop)) return;
        // The event may have come first; then it already handled the overlay.
        if (flag->exchange(true, std::memory_order_acq_rel)) return;
        // Reads the setting afresh, since it may have been switched off during the 4 s wait.
        show_overlay_if_enabled(app);
      });
  return w;
}

}  // namespace quelby::app
