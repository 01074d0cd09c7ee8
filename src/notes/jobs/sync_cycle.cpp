#include "notes/jobs/sync_cycle.h"

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "account/session_refresh.h"
#include "core/text.h"
#include "notifications/notification_delivery.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"

namespace quelby::notes {

std::string sync_cursor_read(const SyncContext& ctx, std::string settings::AppSettings::*cursor) {
  std::lock_guard lock(ctx.settings->mutex);
  return ctx.settings->value.*cursor;
}

core::Result<SyncOutcome> run_sync_cycle(const SyncContext& ctx, const CycleKind& kind, const std::string& email,
                                         const std::string& token, std::string_view since) {
  if (!kind.engine) return core::fail(core::ErrorKind::Unavailable, "this kind's sync is not available");
  const auto call = [&](const std::string& with) {
    return kind.engine(CloudSyncEndpoint{ctx.api->client, ctx.api->base(), with}, since);
  };
  auto outcome = call(token);
  if (!outcome && account::is_session_expired(outcome.error()) && !core::text::is_blank(email)) {
    account::SessionRefreshOptions options;
    options.wait = ctx.services.timings.refresh_wait;
    options.poll = ctx.services.timings.refresh_poll;
    outcome = account::session_refresh(
        std::move(outcome), options, account::session_token_source(*ctx.secrets, email),
        [&ctx] { ctx.emit(account::kCloudSessionExpiredEvent, "null"); }, token, call);
  }
  if (!outcome) return outcome;
  if (kind.store_cursor) {
    kind.store_cursor(ctx, outcome->cursor);
  } else if (kind.cursor) {
    // Under one hold of the settings lock, so the saved file holds the cursor.
    (void)settings::update(*ctx.settings, *ctx.store, [&](settings::AppSettings& s) {
      if (s.*kind.cursor == outcome->cursor) return false;
      s.*kind.cursor = outcome->cursor;
      return true;
    });
  }
  return outcome;
}

void report_sync_failure(const SyncContext& ctx, std::string_view label, const core::Error& error) {
  if (account::is_session_expired(error)) {
    ctx.emit(account::kCloudSessionExpiredEvent, "null");
    return;
  }
  notifications::notify_sync_error(ctx.app, label, error.message);
}

void emit_null(const SyncContext& ctx, std::string_view event) { ctx.emit(event, "null"); }

}  // namespace quelby::notes
