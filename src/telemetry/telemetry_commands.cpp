/*
 * Connects the telemetry features to the command dispatcher. A handler takes its arguments and
 * shared state from the call, rejects at the first thing that fails, and otherwise resolves with a
 * result that other modules compute. Each path gives one answer, and it comes before the handler
 * returns, except for voice profile generation, which answers from a continuation. Optional
 * services sit behind hooks in TelemetryState; where that state is absent, telemetry_of supplies
 * an empty default, and the handler decides what a missing hook means.
 */
#include "telemetry/telemetry_commands.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "audio/audio_state.h"
#include "audio/devices.h"
#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "host/async_runtime.h"
#include "input/app_classifier.h"
#include "input/hotkey_backend.h"
#include "input/input_state.h"
#include "settings/config_dir.h"
#include "settings/history_store.h"
#include "settings/lifetime_stats.h"
#include "settings/settings_state.h"
#include "telemetry/telemetry_options.h"
#include "settings/settings_store.h"
#include "telemetry/crash_reports.h"
#include "telemetry/feedback.h"
#include "telemetry/insights_store.h"
#include "telemetry/insights_usage.h"
#include "telemetry/lifetime_stats_reply.h"
#include "telemetry/permission_health.h"
#include "telemetry/support_diagnostics.h"
#include "telemetry/telemetry_state.h"
#include "telemetry/voice_profile.h"

namespace quelby::telemetry {
namespace {

constexpr std::string_view kRetentionOff = "Enable automatic cleanup before running retention cleanup.";

std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void get_lifetime_stats(commands::CommandCall call) {
  auto store = call.state<settings::SettingsStore>();
  if (!store) return call.reject(store.error());
  auto insights = call.state<Insights>();
  if (!insights) return call.reject(insights.error());
  (void)settings::lifetime_stats_log_repair(**store);
  call.resolve_json(settings::lifetime_stats_to_json(compute_lifetime_stats(**store, **insights)));
}

void insights_get_usage(commands::CommandCall call) {
  auto store = call.state<settings::SettingsStore>();
  if (!store) return call.reject(store.error());
  auto insights = call.state<Insights>();
  if (!insights) return call.reject(insights.error());
  // Everything that takes the insights lock or the history's before the
  // store is read under it.
  const settings::LifetimeStats lifetime = compute_lifetime_stats(**store, **insights);
  const bool enabled = (*store)->read([](const settings::AppSettings& s) { return s.voice_profile_enabled; });
  const auto history = settings::history_store_load(settings::config_dir_or_current());
  const auto rows = insights_history_rows(
      history, [](std::string_view app) { return std::string(input::app_category(app)); });
  const std::int64_t now = now_unix();
  // Declared outside the block so that the lock is released before the JSON is built and the reply
  // sent.
  InsightsUsage usage;
  {
    // The guard must span the whole computation because load_locked relies on the lock being held.
    // compute_lifetime_stats takes the same non-re-entrant lock, so calling it inside this block
    // would hang.
    auto held = (*insights)->lock();
    usage = insights_usage_compute(lifetime, enabled, rows, (*insights)->load_locked(), now);
  }
  call.resolve_json(insights_usage_to_json(usage));
}

void voice_profile_generate(commands::CommandCall call) {
  auto force = call.arg<bool>("force");
  if (!force) return call.reject(force.error());
  auto store = call.state<settings::SettingsStore>();
  if (!store) return call.reject(store.error());
  // Only the word total is copied out, so the settings are not held during the long generation.
  const auto words = (*store)->read([](const settings::AppSettings& s) { return s.lifetime_words; });
  // A manual request asks for at least the first version.
  const std::uint8_t level = std::max<std::uint8_t>(settings::voice_profile_version_for_words(words), 1);
  // The model call can take long: it waits on the blocking pool, never on a
  // worker the other async commands share.
  auto handle = call.app().runtime().spawn_blocking(
      [app = call.app(), level, force = *force] { return voice_profile_generate_task(app, level, force, false); });
  // The call moves into the continuation, which sends the reply once the task ends. The task
  // therefore captured its own app handle beforehand, and nothing after this statement may use the
  // call.
  std::move(handle).then([call = std::move(call)](core::Result<VoiceProfile> profile) mutable {
    if (!profile) return call.reject(profile.error());
    call.resolve_json(voice_profile_to_json(*profile));
  });
}

void voice_profile_get_arm(commands::CommandCall call) {
  const auto profile = voice_profile_get(call.app());
  // Having no profile yet is a normal answer, sent as JSON null and not as an error.
  call.resolve_json(profile ? voice_profile_to_json(*profile) : "null");
}

void run_data_retention_cleanup(commands::CommandCall call) {
  auto working = call.state<settings::SettingsState>();
  if (!working) return call.reject(working.error());
  const TelemetryOptions options = telemetry_options_from_settings(**working);
  // The setting also governs this explicit request: with retention switched off, nothing is purged
  // and the caller is told why.
  if (!options.data_retention_enabled) return call.reject(std::string(kRetentionOff));
  auto telemetry = call.state<TelemetryState>();
  // A missing state and an unset hook get the same answer. The hook has to be tested because
  // calling an empty std::function throws.
  if (!telemetry || !(*telemetry)->services.purge_old_trash) return call.reject("The notes store is not available");
  auto removed = (*telemetry)->services.purge_old_trash(options.data_retention_days);
  if (!removed) return call.reject(removed.error());
  // The plain decimal text of the count is already valid JSON.
  call.resolve_json(std::to_string(*removed));
}

// Returns a reference, so the fallback has to be static to outlive the call. It is shared by all
// calls that find no state, and a change made through the reference would stay visible to later
// ones.
TelemetryState& telemetry_of(const commands::CommandCall& call) {
  static TelemetryState fallback;  // nothing connected: the defaults
  auto state = call.state<TelemetryState>();
  return state ? **state : fallback;
}

void sentry_test_capture(commands::CommandCall call) {
  auto message = call.arg<std::string>("message");
  if (!message) return call.reject(message.error());
  const auto& hook = telemetry_of(call).services.capture_message;
  // An unset hook and a hook that returns no id end in the same rejection, so the caller cannot
  // tell them apart.
  const std::optional<std::string> id = hook ? hook(sentry_test_text(*message)) : std::nullopt;
  if (!id) return call.reject("sentry_disabled_or_no_dsn");
  core::log::warn("quelby_lib::telemetry::crash", "[sentry] test capture sent: event_id={}", *id);
  call.resolve(*id);
}

void collect_support_diagnostics(commands::CommandCall call) {
  auto name = call.arg<std::string>("range");
  if (!name) return call.reject(name.error());
  const auto range = diagnostic_range_from(*name);
  // An unknown name is refused here, before any log file is touched.
  if (!range) return call.reject("invalid_diagnostic_range");
  auto bundle = support_diagnostics_collect(*range, telemetry_of(call).feedback.diagnostics);
  // The error goes through redaction as well, since its text leaves the program's log and reaches
  // the caller.
  if (!bundle) return call.reject("diagnostics_collect: " + core::redact_error_display(bundle.error()));
  call.resolve_json(support_diagnostics_reply_json(*bundle));
}

void get_log_folder(commands::CommandCall call) {
  // A file system path may hold bytes that are not UTF-8, so it is converted before it goes into
  // the reply.
  call.resolve(core::text::to_valid_utf8(diagnostic_log_folder(telemetry_of(call).feedback.diagnostics).string()));
}

void submit_feedback_arm(commands::CommandCall call) {
  auto payload = call.arg<nlohmann::json>("payload");
  if (!payload) return call.reject(payload.error());
  auto working = call.state<settings::SettingsState>();
  // Missing settings do not stop feedback: the default options are used, whereas the retention
  // cleanup rejects in that case.
  auto reply =
      submit_feedback(call.app(), working ? telemetry_options_from_settings(**working) : TelemetryOptions{}, *payload);
  if (!reply) return call.reject(reply.error());
  call.resolve_json(reply->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void upload_feedback_diagnostics_arm(commands::CommandCall call) {
  auto feedback_id = call.arg<std::string>("feedbackId");
  if (!feedback_id) return call.reject(feedback_id.error());
  auto range = call.arg<std::string>("range");
  if (!range) return call.reject(range.error());
  // The range is handed on as the caller wrote it; this handler does not check the name.
  auto reply = upload_feedback_diagnostics(call.app(), *feedback_id, *range, telemetry_of(call).feedback);
  if (!reply) return call.reject(reply.error());
  call.resolve_json(reply->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void get_permission_health(commands::CommandCall call) {
  // Stays false when there is no input state or no backend, so the report says that hotkeys need
  // attention instead of the command failing.
  bool hotkeys = false;
  if (auto input = call.state<input::InputState>(); input && (*input)->hotkey_backend) {
    hotkeys = (*input)->hotkey_backend->hotkey_backend_is_registered();
  }
  // Likewise, zero stands for an absent audio state or device source as well as for an empty
  // device list.
  std::size_t devices = 0;
  if (auto audio = call.state<audio::AudioState>(); audio && (*audio)->devices) {
    devices = audio::list_input_device_names(*(*audio)->devices).size();
  }
  const auto& tap_hook = telemetry_of(call).services.audio_tap_permission;
  const AudioTapPermission tap =
      tap_hook ? tap_hook()
               : AudioTapPermission{"not_required", "Not required", "CoreAudio Tap permissions only apply on macOS.", false};
  call.resolve_json(permission_health_json(permission_health(hotkeys, devices, tap)));
}

}  // namespace

// The string is the name a command is called by. Handlers ending in _arm are registered without
// that suffix, because the plain name already belongs to the function they call.
void register_telemetry_commands(commands::ArmRegistry& registry) {
  (void)registry.add("get_lifetime_stats", get_lifetime_stats);
  (void)registry.add("insights_get_usage", insights_get_usage);
  (void)registry.add("voice_profile_generate", voice_profile_generate);
  (void)registry.add("voice_profile_get", voice_profile_get_arm);
  (void)registry.add("run_data_retention_cleanup", run_data_retention_cleanup);
  (void)registry.add("sentry_test_capture", sentry_test_capture);
  (void)registry.add("collect_support_diagnostics", collect_support_diagnostics);
  (void)registry.add("get_log_folder", get_log_folder);
  (void)registry.add("submit_feedback", submit_feedback_arm);
  (void)registry.add("upload_feedback_diagnostics", upload_feedback_diagnostics_arm);
  (void)registry.add("get_permission_health", get_permission_health);
}

}  // namespace quelby::telemetry
