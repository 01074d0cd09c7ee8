#include "account/session_commands.h"

#include <nlohmann/json.hpp>

#include "account/account_services.h"
#include "account/account_state.h"
#include "account/cloud_api.h"
#include "account/cloud_request.h"
#include "account/cloud_secret.h"
#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/json_file.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "host/keyring.h"
#include "settings/llm_keys.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/config_dir.h"
#include "settings/settings_sync.h"
#include "settings/settings_update.h"

namespace quelby::account {

namespace {
// A state file of the wrong shape is kept aside and told by the read that
// finds it; the next sign-in then starts the state afresh.
core::JsonFile sync_account_file(const std::filesystem::path& config_dir) {
  core::JsonFileOptions o;
  o.kind = core::JsonKind::Object;
  o.set_aside_on_load = true;
  o.validate = [](const core::Json& value) -> core::Status {
    if (auto it = value.find("account"); it != value.end() && !it->is_string()) {
      return core::fail(core::ErrorKind::Parse, "\"account\" is not a text");
    }
    return {};
  };
  return core::JsonFile(config_dir / kSyncAccountFileName, std::move(o));
}
}  // namespace

std::optional<std::string> sync_account_read(const std::filesystem::path& config_dir) {
  const core::JsonLoad loaded = sync_account_file(config_dir).load();
  if (!loaded.loaded()) return std::nullopt;
  auto it = loaded.value.find("account");
  if (it == loaded.value.end()) return std::nullopt;
  return it->get<std::string>();
}

namespace {

constexpr std::string_view kSessionCommandsLog = "quelby_lib::account::session";
using namespace std::chrono_literals;

std::string dump_session_json(const nlohmann::ordered_json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string email_of(const settings::SettingsState& s) {
  std::lock_guard lock(s.mutex);
  return s.value.cloud_user_email;
}

void set_crash_user(const host::AppHandle& app, std::optional<std::string> email) {
  auto services = account_services(app);
  if (services->crash_report_set_user) services->crash_report_set_user(std::move(email));
}

// Another account's managed providers must not be offered after a change of account.
void forget_recording_config(const host::AppHandle& app) {
  if (auto account = app.state<AccountState>()) account->recording_config.clear();
}

// Changes the working copy and saves it through the managed store; no store
// (tests without one): nothing to write. What the account commands set is
// the program's own doing (sign-in, sign-out, deletion), never a change of
// the user's that settings sync would send over the account's document.
template <class Change>
core::Status update_settings(const host::AppHandle& app, settings::SettingsState& state, Change&& change) {
  auto saved =
      settings::update_by_program(state, app.state<settings::SettingsStore>().get(), std::forward<Change>(change));
  if (!saved) return core::fail(std::move(saved.error()));
  return core::ok();
}

// The account the syncs' state on this computer was made under, kept beside
// the settings so that a sign-in after a sign-out knows whether it enters
// another account. Nothing when it was never written (an earlier version).
std::filesystem::path sync_account_dir(const host::AppHandle& app) {
  const auto services = account_services(app);
  return services->config_dir ? *services->config_dir : settings::config_dir_or_current();
}

std::optional<std::string> sync_account_of(const host::AppHandle& app) { return sync_account_read(sync_account_dir(app)); }

void sync_account_write(const host::AppHandle& app, const std::string& email) {
  if (sync_account_of(app) == email) return;
  if (auto saved = sync_account_file(sync_account_dir(app)).save(core::Json({{"account", email}})); !saved) {
    // The next sign-in then starts the state afresh once more: no loss.
    core::log::warn(kSessionCommandsLog, "[cloud] the account of the sync state could not be kept: {}",
                    saved.error().message);
  }
}

// Runs the account's settings change with the syncs' state of the previous
// account started afresh (through the one road app connects).
void with_state_afresh(const host::AppHandle& app, const std::function<void()>& change) {
  auto services = account_services(app);
  if (services->start_account_afresh) return services->start_account_afresh(app, change);
  change();
}

core::Result<core::HttpResponse> send(const CloudApi& api, core::HttpRequest request) { return api.client.send(request); }

void cloud_store_session(commands::CommandCall call) {
  auto token = call.arg<std::string>("token");
  if (!token) return call.reject(token.error());
  auto email = call.arg<std::string>("email");
  if (!email) return call.reject(email.error());
  auto settings = call.state<settings::SettingsState>();
  if (!settings) return call.reject(settings.error());
  auto secrets = call.state<CloudSecretStore>();
  if (!secrets) return call.reject(secrets.error());
  if (is_blank(*token)) return call.reject("missing_token");
  if (is_blank(*email)) return call.reject("missing_email");
  if (!is_device_token(*token)) {
    core::log::warn(kSessionCommandsLog,
                    "[cloud-signin] rejected a non-device desktop token: a persistent sign-in requires a device token");
    return call.reject("Cloud sign-in did not return a persistent desktop session. Please try signing in again.");
  }
  if (auto stored = (*secrets)->set(*email, *token); !stored) return call.reject(stored.error());

  auto keyring = call.app().state<host::Keyring>();
  // What the syncs keep belongs to the account it was made under: entering
  // another one, directly or after a sign-out, starts it afresh. Unknown
  // (kept by an earlier version): the account signed in now, if any.
  const bool other_account = sync_account_of(call.app()).value_or(email_of(**settings)) != *email;
  bool fresh = false;
  core::Status saved = core::ok();
  const auto store_session = [&] {
    saved = update_settings(call.app(), **settings, [&](settings::AppSettings& s) {
      fresh = is_blank(s.cloud_user_email);
      // Another account's cursors would sync its data into this one.
      if (other_account) settings::settings_forget_account_cursors(s);
      s.cloud_user_email = *email;
      s.cloud_stt_enabled = true;
      s.auth_migration_v2_completed = true;
      if (fresh) {
        s.notes_sync_enabled = true;
        s.transcription_sync_enabled = true;
        s.agent_conversations_sync_enabled = true;
        s.dictionary_sync_enabled = true;
        s.meeting_sync_enabled = true;
        s.boards_sync_enabled = true;
        bool own_key = !is_blank(s.llm_api_key);
        if (!own_key && keyring) {
          auto stored_key = settings::keyring_llm_api_key_get(*keyring, s.llm_provider);
          own_key = stored_key && *stored_key && !is_blank(**stored_key);
        }
        if (!own_key) {
          s.llm_provider = "cloud";
          s.llm_inference_mode = "cloud";
          s.llm_model.clear();
          core::log::info(kSessionCommandsLog, "[cloud-signin] routing AI to cloud proxy on fresh sign-in (no user-stored LLM key)");
        }
      }
    });
  };
  if (other_account) {
    with_state_afresh(call.app(), store_session);
  } else {
    store_session();
  }
  if (!saved) return call.reject(saved.error());
  sync_account_write(call.app(), *email);
  forget_recording_config(call.app());
  set_crash_user(call.app(), *email);
  if (fresh) {
    auto services = account_services(call.app());
    auto account = call.app().state<AccountState>();
    if (services->initial_cloud_sync && account) {
      auto started = account->threads.try_start(
          "initial-cloud-sync", [app = call.app(), sync = services->initial_cloud_sync](std::stop_token) { sync(app); });
      // The session is stored either way; the sync loop catches up later.
      if (!started) core::log::error(kSessionCommandsLog, "[cloud-signin] initial cloud sync not started: {}", started.error().message);
    }
  }
  call.resolve_null();
}

void cloud_restore_session(commands::CommandCall call) {
  auto settings = call.state<settings::SettingsState>();
  if (!settings) return call.reject(settings.error());
  auto secrets = call.state<CloudSecretStore>();
  if (!secrets) return call.reject(secrets.error());
  const std::string email = email_of(**settings);
  nlohmann::ordered_json reply;
  if (is_blank(email)) {
    reply["email"] = "";
    reply["signedIn"] = false;
    return call.resolve_json(dump_session_json(reply));
  }
  auto read = (*secrets)->read_retry(email);
  set_crash_user(call.app(), email);
  if (!read) {
    core::log::warn(kSessionCommandsLog, "[cloud] keyring unreadable on launch ({}) — keeping persisted session, will re-check on first use",
                    read.error().message);
  } else if (!*read || is_blank(**read)) {
    core::log::warn(kSessionCommandsLog,
                    "[cloud] persisted email has no boot-visible keyring token — keeping session and re-checking on first use");
  } else {
    core::log::info(kSessionCommandsLog, "[cloud] session restored on launch for signed-in user");
  }
  reply["email"] = email;
  reply["signedIn"] = true;
  call.resolve_json(dump_session_json(reply));
}

void revoke_device_token(const CloudApi& api, const std::string& token) {
  core::HttpRequest request;
  request.method = "POST";
  request.url = api.url("/api/auth/desktop-token/revoke");
  request.headers.add("Authorization", "Bearer " + token);
  request.headers.add("Content-Type", "application/json");
  request.body = "{}";
  request.timeout = 5s;
  auto sent = send(api, std::move(request));
  if (!sent) {
    core::log::debug(kSessionCommandsLog, "[cloud] device-token revoke skipped (non-fatal): {}", core::redact_for_log(sent.error().message));
  } else if (!sent->success()) {
    core::log::debug(kSessionCommandsLog, "[cloud] device-token revoke skipped (non-fatal): revoke status {}", sent->status);
  }
}

void cloud_logout(commands::CommandCall call) {
  auto settings = call.state<settings::SettingsState>();
  if (!settings) return call.reject(settings.error());
  auto secrets = call.app().state<CloudSecretStore>();
  const std::string email = email_of(**settings);
  // The address itself stays out of the log.
  core::log::warn(kSessionCommandsLog, "[cloud] cloud_logout invoked — clearing local session{}",
                  email.empty() ? "" : " for '[redacted e-mail]'");
  if (!email.empty() && secrets) {
    auto api = call.app().state<CloudApi>();
    if (auto secret = secrets->get(email); secret && is_device_token(*secret) && api) revoke_device_token(*api, *secret);
    if (auto removed = secrets->remove(email); !removed) {
      core::log::debug(kSessionCommandsLog, "[cloud] keyring delete skipped (non-fatal): {}", removed.error().message);
    }
  }
  // Whatever the store said, no secret outlives the sign-out in memory.
  if (secrets) secrets->cache_clear();
  auto saved = update_settings(call.app(), **settings, [](settings::AppSettings& s) {
    s.cloud_user_email.clear();
    s.cloud_stt_enabled = false;
    s.notes_last_sync_at.clear();
    s.transcriptions_last_sync_at.clear();
    s.agent_conversations_last_sync_at.clear();
  });
  if (!saved) {
    core::log::error(kSessionCommandsLog, "[cloud] failed to persist settings after logout: {}", saved.error().message);
  }
  forget_recording_config(call.app());
  set_crash_user(call.app(), std::nullopt);
  call.resolve_null();
}

void delete_account(commands::CommandCall call) {
  auto settings = call.state<settings::SettingsState>();
  if (!settings) return call.reject(settings.error());
  auto cloud = signed_in_cloud(call.app());
  if (!cloud) return call.reject(cloud.error());
  auto secrets = call.app().state<CloudSecretStore>();  // there: signed_in_cloud found it
  const auto& credentials = cloud->credentials;
  core::HttpRequest request = cloud->request("DELETE", "/api/auth/account");
  request.timeout = 15s;
  auto sent = send(*cloud->api, std::move(request));
  if (!sent) return call.reject("request_failed: " + sent.error().message);
  if (!sent->success()) {
    core::log::error(kSessionCommandsLog, "[account] delete failed {}: {}", sent->status, core::redact_for_log(sent->body));
    return call.reject("server_error:" + std::to_string(sent->status));
  }
  if (auto removed = secrets->remove(credentials.email); !removed) {
    core::log::debug(kSessionCommandsLog, "[account] keyring delete skipped (non-fatal): {}", removed.error().message);
  }
  secrets->cache_clear();
  if (auto services = account_services(call.app()); services->google_calendar_revoke_and_forget) {
    services->google_calendar_revoke_and_forget();
  }
  // The account is gone: nothing kept of its cloud may speak for the next one,
  // even one signed in with the same address.
  core::Status saved = core::ok();
  with_state_afresh(call.app(), [&] {
    saved = update_settings(call.app(), **settings, [](settings::AppSettings& s) {
      s.cloud_user_email.clear();
      s.cloud_stt_enabled = false;
      s.notes_sync_enabled = false;
      s.transcription_sync_enabled = false;
      s.agent_conversations_sync_enabled = false;
      s.notes_last_sync_at.clear();
      s.transcriptions_last_sync_at.clear();
      s.agent_conversations_last_sync_at.clear();
      s.google_calendar_enabled = false;
      settings::settings_forget_account_cursors(s);
    });
  });
  sync_account_write(call.app(), "");
  if (!saved) {
    core::log::error(kSessionCommandsLog, "[account] failed to persist settings after deletion: {}", saved.error().message);
  }
  forget_recording_config(call.app());
  call.resolve_null();
}

void cloud_show_reauth_advisory(commands::CommandCall call) {
  auto settings = call.state<settings::SettingsState>();
  if (!settings) return call.reject(settings.error());
  settings::AppSettings copy;
  {
    std::lock_guard lock((*settings)->mutex);
    copy = settings::app_settings_clone((*settings)->value);
  }
  const int kind = cloud_reauth_preflight(call.app(), copy) == ReauthPreflight::ai_not_configured ? 2 : 3;
  if (auto services = account_services(call.app()); services->show_preflight_notice) {
    services->show_preflight_notice(call.app(), kind);
  } else {
    core::log::warn(kSessionCommandsLog, "[cloud] re-sign-in notice not shown: no overlay in this build");
  }
  call.resolve_null();
}

}  // namespace

bool is_device_token(std::string_view token) {
  return token.size() >= 4 && token.starts_with(kDeviceTokenPrefix);
}

ReauthPreflight cloud_reauth_preflight(const host::AppHandle& app, const settings::AppSettings& settings) {
  auto services = account_services(app);
  if (services->ai_route_usable && services->ai_route_usable(settings)) return ReauthPreflight::ready;
  if (settings::llm_canonical_provider(settings.llm_provider) == "cloud" && is_blank(settings.cloud_user_email)) {
    return ReauthPreflight::sign_in_required;
  }
  return ReauthPreflight::ai_not_configured;
}

void cloud_session_boot_check(const host::AppHandle& app) {
  auto settings = app.state<settings::SettingsState>();
  auto secrets = app.state<CloudSecretStore>();
  auto api = app.state<CloudApi>();
  if (!settings || !secrets || !api) return;
  const std::string email = email_of(*settings);
  auto read = secrets->read_retry(email);
  if (!read) {
    core::log::info(kSessionCommandsLog, "[cloud-stt] startup session check deferred (keyring unreadable at boot, kept session): {}",
                    read.error().message);
    return;
  }
  if (!*read || is_blank(**read)) return;
  core::HttpRequest request;
  request.method = "GET";
  request.url = api->url(kSessionCheckPath);
  request.headers.add("Authorization", "Bearer " + **read);
  auto sent = send(*api, std::move(request));
  if (sent && sent->status == 401) {
    core::log::warn(kSessionCommandsLog, "[cloud-stt] startup session check: session expired — clearing token, prompting re-auth");
    (void)secrets->remove(email);
    (void)app.emit(kCloudSessionExpiredEvent, "null");
    return;
  }
  if (!sent) {
    core::log::info(kSessionCommandsLog, "[cloud-stt] startup session check inconclusive (kept session): {}",
                    core::redact_for_log(sent.error().message));
    return;
  }
  if (!sent->success()) {
    core::log::info(kSessionCommandsLog, "[cloud-stt] startup session check inconclusive (kept session): HTTP {}", sent->status);
    return;
  }
  core::log::info(kSessionCommandsLog, "[cloud-stt] startup session check OK");
}

void register_session_commands(commands::ArmRegistry& registry) {
  // Entering another account waits for the sync cycles that run to end.
  (void)registry.add("cloud_store_session", cloud_store_session, commands::ArmCost::Waits);
  (void)registry.add("cloud_restore_session", cloud_restore_session);
  (void)registry.add("cloud_logout", cloud_logout, commands::ArmCost::Waits);  // the cloud service
  (void)registry.add("delete_account", delete_account, commands::ArmCost::Waits);  // the cloud service
  (void)registry.add("cloud_show_reauth_advisory", cloud_show_reauth_advisory);
}

}  // namespace quelby::account
