#include "account/cloud_sync_pass.h"

#include "account/cloud_secret.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"

namespace quelby::account {

core::Status run_cloud_sync_pass(const host::AppHandle& app, const CloudSyncPass& pass, const CloudSyncCycle& cycle) {
  auto settings = app.state<settings::SettingsState>();
  auto store = app.state<settings::SettingsStore>();
  auto secrets = app.state<CloudSecretStore>();
  auto api = app.state<CloudApi>();
  if (!settings || !store || !secrets || !api) return {};
  std::string cursor;
  {
    std::lock_guard lock(settings->mutex);
    if (pass.enabled && !(settings->value.*pass.enabled)) return {};
    cursor = settings->value.*pass.cursor;
  }
  auto credentials = cloud_signed_in_credentials(*settings, *secrets);
  if (!credentials) return {};
  if (pass.running.exchange(true)) return {};
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{pass.running};

  auto next = cycle(*api, credentials->secret, cursor);
  if (!next) {
    if (next.error().message == "session_expired") {
      secrets->cache_clear();
      (void)app.emit(kCloudSessionExpiredEvent, "null");
      return {};
    }
    return std::unexpected(next.error());
  }
  (void)settings::update(*settings, *store, [&](settings::AppSettings& s) {
    if (s.*pass.cursor == *next) return false;
    s.*pass.cursor = *next;
    return true;
  });
  return {};
}

}  // namespace quelby::account
