#include "meeting/session/meeting_sync_pass.h"

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "account/session_refresh.h"
#include "core/flag_claim.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "host/shell.h"
#include "meeting/meeting_state.h"
#include "meeting/sync/meetings_cloud_sync.h"
#include "notes/jobs/sync_cycle.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"

namespace quelby::meeting {

namespace {
constexpr std::string_view kSyncPassLog = "quelby_lib::meeting::sync";
}

core::Status emit_meeting_sync_status(const host::AppHandle& app, const account::SyncStatus& status) {
  return app.emit(account::kMeetingSyncStatusEvent, account::sync_status_to_json(status));
}

void meeting_sync_pass(const host::AppHandle& app) {
  auto settings = app.state<settings::SettingsState>();
  auto secrets = app.state<account::CloudSecretStore>();
  auto api = app.state<account::CloudApi>();
  auto state = app.state<MeetingState>();
  if (!settings || !secrets || !api || !state) return;
  std::string email;
  {
    std::lock_guard lock(settings->mutex);
    if (!settings->value.meeting_sync_enabled) return;
    email = settings->value.cloud_user_email;
  }
  if (core::text::is_blank(email)) return;
  const auto token = secrets->get(email);
  if (!token || token->empty()) return;
  // Released on every way out; a sync already running keeps its own flag.
  auto claim = core::FlagClaim::take(core::flag_of(state, &MeetingState::meetings_sync_running));
  if (!claim) return;
  std::string cursor;
  {
    std::lock_guard lock(settings->mutex);
    cursor = settings->value.meeting_last_sync_at;
  }
  auto outcome = meetings_cloud_sync(*state->store, notes::CloudSyncEndpoint{api->client, api->base(), *token}, cursor,
                                     meetings_sync_options_from_state(state));
  if (!outcome) {
    if (account::is_session_expired(outcome.error())) {
      (void)secrets->remove(email);
      (void)app.emit(account::kCloudSessionExpiredEvent, "null");
    } else {
      core::log::warn(kSyncPassLog, "[meeting-sync] sync after delete failed: {}",
                      core::redact_for_log(outcome.error().message));
    }
    return;
  }
  notes::report_guard_trips(app, {"meetings"}, outcome->guard_trips);
  auto store = app.state<settings::SettingsStore>();
  (void)settings::update(*settings, store.get(), [&](settings::AppSettings& s) {
    if (s.meeting_last_sync_at == outcome->cursor) return false;
    s.meeting_last_sync_at = outcome->cursor;
    return true;
  });
  account::SyncStatus status;
  status.enabled = true;
  status.signed_in = true;
  status.status = "synced";
  status.last_sync_at = outcome->cursor;
  status.auto_sync_enabled = true;
  status.pulled = outcome->pulled;
  status.pushed = outcome->pushed;
  status.deleted = outcome->deleted;
  (void)emit_meeting_sync_status(app, status);
  if (outcome->pulled != 0 || outcome->deleted != 0) (void)app.emit(account::kMeetingListUpdatedEvent, "null");
}

void spawn_meeting_sync_pass(const host::AppHandle& app) {
  auto state = app.state<MeetingState>();
  if (!state) return;
  auto started = state->threads.try_start(std::string(kMeetingSyncPassThread),
                                          [app](std::stop_token) { meeting_sync_pass(app); });
  if (!started) core::log::warn(kSyncPassLog, "[meeting-sync] could not start the sync pass: {}", started.error().message);
}

}  // namespace quelby::meeting
