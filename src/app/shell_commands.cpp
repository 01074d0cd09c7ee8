#include "app/shell_commands.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/environment.h"
#include "core/log.h"
#include "host/async_runtime.h"
#include "host/single_instance.h"
#include "settings/settings_apply.h"
#include "settings/settings_commands.h"
#include "settings/settings_lists.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"

namespace quelby::app {

namespace {

constexpr std::string_view kShellCommandsLog = "quelby";
constexpr std::string_view kOnboardingSaveFailed = "[Quelby] persist_onboarding_progress save failed: ";

template <class T>
core::Status take(const commands::CommandCall& call, std::string_view key, std::optional<T>& out) {
  auto v = call.opt_arg<T>(key);
  if (!v) return core::fail(std::move(v.error()));
  out = std::move(*v);
  return core::ok();
}

}  // namespace

// ---- persist_onboarding_progress ----

core::Result<OnboardingProgress> decode_onboarding_progress(const commands::CommandCall& call) {
  OnboardingProgress p;
  for (auto st : {take(call, "inProgress", p.in_progress), take(call, "stepId", p.step_id),
                  take(call, "llmMode", p.llm_mode), take(call, "hotkeyMode", p.hotkey_mode),
                  take(call, "whisperModel", p.whisper_model), take(call, "autoStopEnabled", p.auto_stop_enabled),
                  take(call, "autoStopSilenceMs", p.auto_stop_silence_ms),
                  take(call, "profileDisplayName", p.profile_display_name),
                  take(call, "profileAvatar", p.profile_avatar), take(call, "profileRole", p.profile_role),
                  take(call, "profileUseCases", p.profile_use_cases), take(call, "onboardingWpm", p.onboarding_wpm),
                  take(call, "dictationTelemetryMode", p.dictation_telemetry_mode)}) {
    if (!st) return core::fail(std::move(st.error()));
  }
  return p;
}

void apply_onboarding_progress(settings::AppSettings& s, const OnboardingProgress& p) {
  if (p.in_progress) s.onboarding_in_progress = *p.in_progress;
  if (p.step_id) s.onboarding_step_id = *p.step_id;
  if (p.llm_mode) s.llm_mode = *p.llm_mode;
  if (p.hotkey_mode) s.hotkey_mode = *p.hotkey_mode;
  if (p.whisper_model) s.whisper_model = *p.whisper_model;
  if (p.auto_stop_enabled) s.auto_stop_enabled = *p.auto_stop_enabled;
  if (p.auto_stop_silence_ms) s.auto_stop_silence_ms = *p.auto_stop_silence_ms;
  if (p.profile_display_name) s.profile_display_name = *p.profile_display_name;
  if (p.profile_avatar) s.profile_avatar = *p.profile_avatar;
  if (p.profile_role) s.profile_role = *p.profile_role;
  if (p.profile_use_cases) s.profile_use_cases = *p.profile_use_cases;
  if (p.onboarding_wpm) s.onboarding_wpm = *p.onboarding_wpm;
  if (p.dictation_telemetry_mode) s.dictation_telemetry_mode = *p.dictation_telemetry_mode;
}

settings::AppSettings persist_onboarding_progress(settings::SettingsState& state, const OnboardingProgress& progress) {
  std::lock_guard lock(state.mutex);
  settings::AppSettings before = state.value;
  apply_onboarding_progress(state.value, progress);
  return before;
}

// ---- relaunch_app ----

core::Result<std::vector<std::string>> current_process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return core::fail(core::ErrorKind::Io, "cannot read /proc/self/cmdline");
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  if (args.empty()) return core::fail(core::ErrorKind::Io, "/proc/self/cmdline is empty");
  return args;
}

core::Status spawn_relaunch() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::fail(core::ErrorKind::Io, "cannot resolve /proc/self/exe: " + ec.message());
  auto args = current_process_args();
  if (!args) return core::fail(std::move(args.error()));
  std::vector<char*> argv;
  for (auto& a : *args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = core::env_entries();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The calling thread has the quit signals blocked and SIGPIPE is ignored;
  // the new run starts with the signal state of a fresh launch.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Only the three streams carry over: the bridge's sockets must not outlive
  // this process in the new one (a parked call would never see its end).
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return core::fail(core::ErrorKind::Io, std::string("cannot start ") + exe.string() + ": " + std::strerror(rc));
  return core::ok();
}

// ---- the arms ----

void register_shell_commands(commands::ArmRegistry& registry, ShellCommandsOptions options) {
  using commands::CommandCall;

  (void)registry.add("persist_onboarding_progress", [](CommandCall call) {
    auto progress = decode_onboarding_progress(call);
    if (!progress) return call.reject(progress.error());
    auto state = call.state<settings::SettingsState>();
    if (!state) return call.reject(state.error());
    auto store = call.state<settings::SettingsStore>();
    if (!store) return call.reject(store.error());
    auto runtime = settings::settings_runtime(call.app());
    settings::AppSettings before;
    {
      // Under the save lock: a save running now never applies its older
      // copy over this change.
      std::lock_guard serial(runtime->save_mutex());
      before = persist_onboarding_progress(**state, *progress);
    }
    // The handle is dropped: the answer does not wait for the save. Each job
    // saves the working copy as it is by then, one save at a time, so a late
    // job never writes an older copy over a newer one; it goes through the
    // checks and the apply step of a save from the settings page.
    (void)call.app().runtime().spawn_blocking(
        [app = call.app(), runtime, state = *state, store = *store, before = std::move(before)] {
          std::lock_guard serial(runtime->save_mutex());
          settings::AppSettings next;
          {
            std::lock_guard lock(state->mutex);
            next = state->value;
          }
          auto saved = settings::settings_save_checked(app, *state, *store, *runtime, std::move(next), before, {});
          if (!saved) core::log::warn(kShellCommandsLog, "{}{}", kOnboardingSaveFailed, saved.error().message);
        });
    call.resolve_null();
  });

  (void)registry.add("is_first_run", [](CommandCall call) {
    auto store = call.state<settings::SettingsStore>();
    if (!store) return call.reject(store.error());
    call.resolve((*store)->settings_needs_onboarding());
  });

  // relaunch_app never answers: its call is parked here until the process ends.
  auto parked = std::make_shared<std::pair<std::mutex, std::vector<CommandCall>>>();
  (void)registry.add("relaunch_app", [release = options.release_single_instance_guard,
                                      relaunch = options.relaunch, parked](CommandCall call) {
    core::log::info(kShellCommandsLog, "[updater] relaunch requested — releasing single-instance guard then restarting");
    // Released first, so the new process becomes the running instance
    // instead of handing its arguments to this one.
    if (release) {
      release(call.app());
    } else if (auto guard = call.app().state<host::SingleInstance>()) {
      guard->release();
    }
    auto started = relaunch ? relaunch() : spawn_relaunch();
    if (!started) {
      core::log::error(kShellCommandsLog, "[updater] relaunch failed: {}", started.error().message);
      return call.reject(started.error());
    }
    auto app = call.app();
    {
      std::lock_guard lock(parked->first);
      parked->second.push_back(std::move(call));
    }
    app.exit(0);
  });
}

}  // namespace quelby::app
