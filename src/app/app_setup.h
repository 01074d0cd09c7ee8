#pragma once
// The one-time set-up step, run by the shell on its loop thread when the loop
// starts: wires the running shell to the rest of the program (handle slot,
// the language-model route migration, deep links, the main window's reveal,
// window icons, the tray, the overlay, input backends, the long-lived
// threads). Slow work runs on threads it starts; its own work is timed
// against a 200 ms budget and the result is logged.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/background_threads.h"
#include "app/frontend_ready.h"
#include "app/notice_wiring.h"
#include "app/tray.h"
#include "core/log.h"
#include "core/result.h"
#include "core/thread.h"
#include "host/shell.h"

namespace quelby::host {
class Keyring;
class MicUseSignal;
}  // namespace quelby::host
namespace quelby::settings {
struct AppSettings;
class SettingsStore;
}  // namespace quelby::settings

namespace quelby::app {

struct AppState;

inline constexpr std::chrono::milliseconds kSetupBudget{200};
inline constexpr std::chrono::milliseconds kLaunchUrlDelay{750};
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";
inline constexpr std::string_view kHotkeyUnavailableEvent = "hotkey-unavailable";

// Our names for threads the step leaves unnamed (at most 15 bytes).
inline constexpr const char* kMeetingDetectionThread = "meeting-detect";
inline constexpr const char* kMeetingRecoveryThread = "meeting-recover";
inline constexpr const char* kMicListenerThread = "mic-listener";
inline constexpr const char* kCalendarSyncThread = "calendar-sync";
inline constexpr const char* kHotkeyRegistrationCheckThread = "hotkey-check";

// The application handle, empty until the set-up step stores it; threads
// started before the loop runs wait on it.
struct AppHandleSlot {
  mutable std::mutex mutex;
  std::optional<host::AppHandle> handle;

  void put(host::AppHandle h) {
    std::lock_guard lock(mutex);
    handle = std::move(h);
  }
  std::optional<host::AppHandle> get() const {
    std::lock_guard lock(mutex);
    return handle;
  }
};

using DeepLinkHandler = std::function<void(const host::AppHandle& app, const std::string& url)>;

struct SetupOptions {
  // The settings cache and file; the route migration saves through it.
  std::shared_ptr<settings::SettingsStore> store;
  // The credential store the route migration reads the "groq" key from.
  std::shared_ptr<host::Keyring> keyring;
  // The links the process was launched with, each handled 750 ms later on
  // its own thread.
  std::vector<std::string> launch_urls;
  // Every deep link, from the launch or from "deep-link://new-url"; unset:
  // links are logged and dropped.
  DeepLinkHandler deep_link;
  // The application's resource folder; unset: the executable's folder.
  std::optional<std::filesystem::path> resource_dir;
  // What the microphone-in-use listener asks; unset: a signal with no
  // microphone, which always reads idle.
  std::shared_ptr<host::MicUseSignal> mic_use;
  // The scratchpad entry of the tray; unset: the scratchpad window.
  std::function<void(const host::AppHandle&)> scratchpad;
  // Delays of the fallbacks and the launch links (tests shorten them).
  core::SleepOrStop sleep_for = core::sleep_or_stop;
  // The budget clock; unset: std::chrono::steady_clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// What the step leaves running. Dropping it stops every thread it started,
// each stop bounded (late threads go to the reaper); the listeners and
// handlers stay with the application.
class SetupRun {
public:
  SetupRun();
  ~SetupRun();
  SetupRun(const SetupRun&) = delete;
  SetupRun& operator=(const SetupRun&) = delete;

  // The step's threads (reminders, sync threads, overlay timer, launch
  // links, ...); the front-end fallbacks are the wiring's.
  BackgroundThreads& background() { return *background_; }

  const SharedFlag& reveal_flag() const { return frontend_ready_.reveal_flag(); }
  const SharedFlag& overlay_flag() const { return frontend_ready_.overlay_flag(); }
  std::int64_t elapsed_ms() const { return elapsed_ms_; }
  // Names of the threads started, in order (tests and the start-up log).
  const std::vector<std::string>& started() const { return started_; }

private:
  friend core::Result<std::unique_ptr<SetupRun>> app_setup(host::AppHandle& app,
                                                           std::shared_ptr<AppHandleSlot> slot,
                                                           SetupOptions options);
  std::unique_ptr<BackgroundThreads> background_;
  FrontendReadyWiring frontend_ready_;
  NoticeWiring notices_;
  std::vector<std::string> started_;
  std::int64_t elapsed_ms_ = 0;
};

// Runs the steps in order on the loop's thread. Fails when the tray menu or
// icon cannot be built (the application then does not start).
core::Result<std::unique_ptr<SetupRun>> app_setup(host::AppHandle& app, std::shared_ptr<AppHandleSlot> slot,
                                                  SetupOptions options);

// Signed in (e-mail not blank), provider exactly "groq" and a blank
// llm_api_key: the route may move to the cloud proxy if no groq key is stored.
bool llm_route_migration_candidate(const settings::AppSettings& settings);

// Signed in, and at least one sync kind switched on with a blank time stamp.
bool initial_cloud_sync_due(const settings::AppSettings& settings);

// The budget line: warn above 200 ms, info at or below.
struct BudgetLine {
  core::log::Level level = core::log::Level::Info;
  std::string text;
};
BudgetLine setup_budget_line(std::int64_t elapsed_ms);

// Whole milliseconds, fractions dropped.
std::int64_t whole_milliseconds(std::chrono::steady_clock::duration d);

}  // namespace quelby::app
