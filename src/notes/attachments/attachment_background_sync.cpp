/*
 * Runs one attachment sync cycle on a worker thread and deals with its outcome. The flag
 * attachments_sync_running is the gate: whoever turns it from false to true owns the cycle, and
 * the worker turns it back once the callback has returned. The starter for signed-in accounts
 * gathers the credentials and the stored cursor and hands them over as a job. Its callback later
 * stores the new cursor, announces an expired session or logs the failure.
 */
#include "notes/attachments/attachment_background_sync.h"

#include <utility>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "core/log.h"
#include "host/shell.h"
#include "notes/notes_state.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"

namespace quelby::notes {

namespace {
constexpr std::string_view kBackgroundSyncLog = "quelby_lib::notes::attachments";
}  // namespace

bool attachments_start_sync(NotesState& state, AttachmentsSyncJob job, AttachmentsSyncDone done) {
  // exchange sets the flag and returns the old value in one step, so of two callers at the same
  // moment just one reads false and goes on. A separate load and store could let both through.
  if (state.attachments_sync_running.exchange(true)) return false;
  std::lock_guard lock(state.attachments_sync_worker.mutex);
  state.attachments_sync_worker.value =
      core::Worker("attachments-sync", [&flag = state.attachments_sync_running, job = std::move(job),
                                        done = std::move(done)](std::stop_token) {
        // Declared ahead of the cycle so that its destructor runs last, after `done` has returned.
        // A sync attempted from inside `done` is therefore refused.
        struct Release {
          std::atomic<bool>& flag;
          ~Release() { flag.store(false); }
        } release{flag};
        auto outcome = attachments_cloud_sync(job.folder, job.endpoint, job.cursor);
        if (done) done(outcome);
      });
  return true;
}

void attachments_spawn_background_sync(const host::AppHandle& app) {
  auto notes = app.state<NotesState>();
  auto settings = app.state<settings::SettingsState>();
  auto store = app.state<settings::SettingsStore>();
  auto secrets = app.state<account::CloudSecretStore>();
  auto api = app.state<account::CloudApi>();
  if (!notes || !settings || !store || !secrets || !api) return;
  auto credentials = account::cloud_signed_in_credentials(*settings, *secrets);
  if (!credentials) return;
  std::string cursor;
  {
    std::lock_guard lock(settings->mutex);
    cursor = settings->value.attachments_last_sync_at;
  }
  AttachmentsSyncJob job{attachments_folder(), CloudSyncEndpoint{api->client, api->base(), credentials->secret},
                         std::move(cursor)};
  (void)attachments_start_sync(*notes, std::move(job),
                               [app, settings, store, secrets](const core::Result<AttachmentSyncOutcome>& outcome) {
                                 if (outcome) {
                                   (void)settings::update(*settings, *store, [&](settings::AppSettings& s) {
                                     if (s.attachments_last_sync_at == outcome->new_cursor) return false;
                                     s.attachments_last_sync_at = outcome->new_cursor;
                                     return true;
                                   });
                                   return;
                                 }
                                 // Recognised by its message text, so the sync has to hand on
                                 // kSessionExpired unaltered. The cached secret is dropped before
                                 // the event goes out.
                                 if (outcome.error().message == kSessionExpired) {
                                   secrets->cache_clear();
                                   (void)app.emit(account::kCloudSessionExpiredEvent, "null");
                                   return;
                                 }
                                 core::log::warn(kBackgroundSyncLog, "[attachments] background sync failed: {}",
                                                 outcome.error().message);
                               });
}

}  // namespace quelby::notes
