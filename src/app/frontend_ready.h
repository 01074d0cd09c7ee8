#pragma once
// What happens when the web front end reports "frontend-ready": the main
// window is revealed once, and the overlay is shown when the user keeps it
// visible. Fallback threads do the same after a delay in case the event
// never comes.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/thread.h"
#include "core/thread_group.h"
#include "host/shell.h"

namespace quelby::app {

inline constexpr std::string_view kFrontendReadyEvent = "frontend-ready";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::chrono::milliseconds kRevealFallbackDelay{5000};
inline constexpr std::chrono::milliseconds kOverlayFallbackDelay{4000};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

struct FrontendReadyOptions {
  // The fallbacks' delays; tests shorten them.
  core::SleepOrStop sleep_for = core::sleep_or_stop;
  // Creates the fallback threads; unset: core::try_spawn_with_stack.
  core::ThreadSpawner spawner;
};

// Shows and focuses the window "main" for the first caller that claims the
// flag; every later call does nothing. A missing window also uses up the
// reveal. Failures are logged, never thrown.
void main_window_reveal_once(const host::AppHandle& app, const SharedFlag& flag);

// The listener for every "frontend-ready": reveals main once, and only for an
// event sent by the main window (an early event from the overlay's page must
// not bring the main window up).
void frontend_ready_reveal_listener(const host::AppHandle& app, const SharedFlag& reveal_flag,
                                    const host::Event& event);

// The overlay's listener for every "frontend-ready", from any window: sets the
// hand-over flag, then shows the overlay when the setting show_overlay is on
// at that moment.
void frontend_ready_overlay_listener(const host::AppHandle& app, const SharedFlag& overlay_flag,
                                     const host::Event& event);

// Shows the overlay (not forced) when show_overlay is on in the managed
// AppState; the settings lock is released before the window is touched.
void show_overlay_if_enabled(const host::AppHandle& app);

class FrontendReadyWiring;

// The set-up step's part: registers the reveal listener and starts the
// reveal fallback (5 s) in every run; when the overlay is on at set-up, shows
// it directly, creates the hand-over flag, registers the overlay listener and
// starts the overlay fallback (4 s), in that order. A fallback thread that
// cannot be started is logged and its work does not happen.
FrontendReadyWiring wire_frontend_ready(host::AppHandle app, bool show_overlay_at_setup,
                                        FrontendReadyOptions options = {});

// The listeners and fallback threads of one run. Dropping it stops the
// fallback sleeps at once and joins the threads within a bound; the
// listeners stay registered for the life of the application.
class FrontendReadyWiring {
public:
  FrontendReadyWiring() = default;
  FrontendReadyWiring(FrontendReadyWiring&&) noexcept = default;
  FrontendReadyWiring& operator=(FrontendReadyWiring&&) noexcept = default;
  ~FrontendReadyWiring() = default;

  const SharedFlag& reveal_flag() const { return reveal_flag_; }
  // Null when the overlay was off at set-up.
  const SharedFlag& overlay_flag() const { return overlay_flag_; }
  std::optional<host::AppHandle::ListenerId> reveal_listener() const { return reveal_listener_; }
  std::optional<host::AppHandle::ListenerId> overlay_listener() const { return overlay_listener_; }
  // The fallback threads that were started, in order.
  std::vector<std::string> started_names() const;

private:
  friend FrontendReadyWiring wire_frontend_ready(host::AppHandle app, bool show_overlay_at_setup,
                                                 FrontendReadyOptions options);
  SharedFlag reveal_flag_;
  SharedFlag overlay_flag_;
  std::optional<host::AppHandle::ListenerId> reveal_listener_;
  std::optional<host::AppHandle::ListenerId> overlay_listener_;
  // "show-window-fallback" and "show-overlay-fallback".
  std::unique_ptr<core::ThreadGroup> fallbacks_;
};

}  // namespace quelby::app
