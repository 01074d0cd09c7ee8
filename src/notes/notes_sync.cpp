#include "notes/notes_sync.h"

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "core/log.h"
#include "core/thread.h"
#include "host/shell.h"
#include "notes/notes_state.h"
#include "notes/sync/notes_cloud_sync.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_sync.h"
#include "settings/settings_update.h"
#include "telemetry/insights_sync.h"

namespace quelby::notes {

namespace {

constexpr std::string_view kNotesSyncLog = "quelby_lib::notes::sync";

// One cycle when signed in; `required` says whether notes sync must be on.
core::Status run_notes_cycle(const host::AppHandle& app, bool required) {
  auto settings = app.state<settings::SettingsState>();
  auto store = app.state<settings::SettingsStore>();
  auto secrets = app.state<account::CloudSecretStore>();
  auto api = app.state<account::CloudApi>();
  auto notes = app.state<NotesState>();
  if (!settings || !store || !secrets || !api || !notes) return {};
  std::string cursor;
  {
    std::lock_guard lock(settings->mutex);
    if (required && !settings->value.notes_sync_enabled) return {};
    cursor = settings->value.notes_last_sync_at;
  }
  auto credentials = account::cloud_signed_in_credentials(*settings, *secrets);
  if (!credentials) return {};
  if (notes->notes_sync_running.exchange(true)) return {};
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{notes->notes_sync_running};

  auto outcome = notes_cloud_sync(notes_file(), CloudSyncEndpoint{api->client, api->base(), credentials->secret}, cursor);
  if (!outcome) {
    if (outcome.error().message == kSessionExpired) {
      secrets->cache_clear();
      (void)app.emit(account::kCloudSessionExpiredEvent, "null");
      return {};  // a retry cannot help until the session is renewed
    }
    return std::unexpected(outcome.error());
  }
  core::log::debug(kNotesSyncLog, "[sync] notes: pulled {} notes, {} notebooks; pushed {} notes, {} notebooks",
                   outcome->notes_pulled, outcome->notebooks_pulled, outcome->notes_pushed, outcome->notebooks_pushed);
  (void)settings::update(*settings, *store, [&](settings::AppSettings& s) {
    if (s.notes_last_sync_at == outcome->cursor) return false;
    s.notes_last_sync_at = outcome->cursor;
    return true;
  });
  return {};
}

}  // namespace

core::Status notes_sync_pass(const host::AppHandle& app) { return run_notes_cycle(app, true); }

void initial_cloud_sync(const host::AppHandle& app) {
  if (auto st = run_notes_cycle(app, false); !st) {
    core::log::warn(kNotesSyncLog, "[sync] initial notes sync failed: {}", st.error().message);
  }
  settings::settings_sync_pull(app);
  settings::settings_sync_push(app);
  // Last, after the settings: the lifetime statistics, whatever their stamp says.
  telemetry::insights_sync(app, true);
}

void reminder_scheduler_loop(const host::AppHandle& /*app*/, std::stop_token stop) {
  core::wait_for_stop(std::move(stop));
}

}  // namespace quelby::notes
