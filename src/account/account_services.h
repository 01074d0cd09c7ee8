#pragma once
// What the account subsystem calls in other parts, wired at start-up, and
// the intervals its background work keeps. Managed by type in the shell;
// anything unset takes the fallback named beside it, so a build without the
// other part still works.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/thread.h"
#include "host/shell.h"
#include "settings/app_settings.h"

namespace quelby::account {

// The application's version, as the cloud service is told it.
inline constexpr std::string_view kAppVersion = "1.5.0";

struct AccountServices {
  std::string app_version = std::string(kAppVersion);
  // The first cloud sync after a fresh sign-in. Unset: nothing runs.
  std::function<void(const host::AppHandle&)> initial_cloud_sync;
  // Runs `change` (the account's own settings change, to another account or
  // to none after a deletion) with everything the syncs keep of the previous
  // account's cloud started afresh, while no cycle runs. Unset: `change`
  // alone.
  std::function<void(const host::AppHandle&, const std::function<void()>& change)> start_account_afresh;
  // The crash reporter's user: the e-mail, or none to clear it. Unset: none kept.
  std::function<void(std::optional<std::string> email)> crash_report_set_user;
  // Disconnects Google Calendar after an account deletion. Unset: nothing.
  std::function<void()> google_calendar_revoke_and_forget;
  // Whether the configured language-model route can be used (its key, or its
  // endpoint, is there). Unset: never.
  std::function<bool(const settings::AppSettings&)> ai_route_usable;
  // The overlay's pre-flight notice of the given kind, without a mode label.
  // Unset: only logged.
  std::function<void(const host::AppHandle&, int kind)> show_preflight_notice;
  // The loopback sign-in listener's lifetime and its check interval.
  std::chrono::milliseconds loopback_lifetime{300'000};
  std::chrono::milliseconds loopback_poll{250};
  // Remote announcements: first poll after start, then between polls.
  std::chrono::milliseconds announcements_first_delay{20'000};
  std::chrono::milliseconds announcements_interval{1'800'000};
  // The stop-aware sleep of the announcements thread. Unset: core::sleep_or_stop.
  core::SleepOrStop sleep;
  // The folder of lifecycle.json. Unset: the configuration folder.
  std::optional<std::filesystem::path> config_dir;
};

// The managed services, or the defaults.
std::shared_ptr<const AccountServices> account_services(const host::AppHandle& app);

}  // namespace quelby::account
