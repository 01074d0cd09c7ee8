#pragma once
// The shell's own commands: onboarding progress, the first-run check,
// relaunch and the installed-application list.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "host/shell.h"
#include "settings/app_settings.h"

namespace quelby::commands {
class ArmRegistry;
class CommandCall;
}  // namespace quelby::commands
namespace quelby::settings {
class SettingsStore;
struct SettingsState;
}  // namespace quelby::settings

namespace quelby::app {


// The thirteen optional values of persist_onboarding_progress.
struct OnboardingProgress {
  std::optional<bool> in_progress;
  std::optional<std::string> step_id;
  std::optional<std::string> llm_mode;
  std::optional<std::string> hotkey_mode;
  std::optional<std::string> whisper_model;
  std::optional<bool> auto_stop_enabled;
  std::optional<std::uint64_t> auto_stop_silence_ms;
  std::optional<std::string> profile_display_name;
  std::optional<std::string> profile_avatar;
  std::optional<std::string> profile_role;
  std::optional<std::vector<std::string>> profile_use_cases;
  std::optional<float> onboarding_wpm;
  std::optional<std::string> dictation_telemetry_mode;
};

// Every argument decoded before anything changes; the first bad one fails.
core::Result<OnboardingProgress> decode_onboarding_progress(const commands::CommandCall& call);
void apply_onboarding_progress(settings::AppSettings& settings, const OnboardingProgress& progress);

// Changes the working copy of the settings under the settings lock and
// answers the copy as it was before; the arm then saves and applies it in
// the background, with the checks of a save from the settings page.
settings::AppSettings persist_onboarding_progress(settings::SettingsState& state, const OnboardingProgress& progress);

// The arguments this process was started with (/proc/self/cmdline).
core::Result<std::vector<std::string>> current_process_args();

// Starts /proc/self/exe again with this process's arguments, in the same
// process group, without waiting for it. The caller then ends this process.
core::Status spawn_relaunch();

struct ShellCommandsOptions {
  // Releases the single-instance guard before a relaunch; unset: the managed
  // host::SingleInstance, when there is one.
  std::function<void(const host::AppHandle&)> release_single_instance_guard;
  // Starts the new process; unset: spawn_relaunch(). The loop then ends with 0.
  std::function<core::Status()> relaunch;
};

// persist_onboarding_progress, is_first_run and relaunch_app. settings::SettingsState and settings::SettingsStore
// come from the App's managed state.
void register_shell_commands(commands::ArmRegistry& registry, ShellCommandsOptions options = {});

}  // namespace quelby::app
