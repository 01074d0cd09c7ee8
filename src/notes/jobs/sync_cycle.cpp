#include "notes/jobs/sync_cycle.h"

#include <algorithm>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "account/session_refresh.h"
#include "core/text.h"
#include "notes/jobs/held_deletions.h"
#include "notes/notes_state.h"
#include "notifications/inbox_prune.h"
#include "notifications/notification_delivery.h"
#include "notifications/notifications_state.h"
#include "settings/config_dir.h"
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
  report_guard_trips(ctx.app, outcome->guarded_kinds, outcome->guard_trips, outcome->held_deletions);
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

void report_guard_trips(const host::AppHandle& app, const std::vector<std::string>& guarded_kinds,
                        const std::vector<GuardTrip>& trips, const std::vector<HeldDeletion>& held) {
  auto notes = app.state<NotesState>();
  if (!notes) return;
  // What the last run held comes first, or this cycle would write over it.
  held_deletions_restore_once(app);
  // Kept by a guard of these kinds that did not trip this cycle: gone.
  const auto cleared = [&](const std::string& key) {
    const bool evaluated = std::any_of(guarded_kinds.begin(), guarded_kinds.end(),
                                       [&](const std::string& k) { return key.starts_with(k + ":"); });
    const bool tripped =
        std::any_of(trips.begin(), trips.end(), [&](const GuardTrip& t) { return guard_trip_key(t) == key; });
    return evaluated && !tripped;
  };
  const auto offers = [&](const GuardTrip& trip) { return trip.side == GuardSide::Pull && !held.empty(); };
  std::vector<GuardTrip> fresh;
  {
    std::lock_guard lock(notes->guard_notices.mutex);
    auto& told = notes->guard_notices.value;
    std::erase_if(told, cleared);
    for (const auto& trip : trips) {
      if (told.insert(guard_trip_key(trip)).second) fresh.push_back(trip);
    }
  }
  // The engine holds an offered batch until the user answers; one that no
  // longer stands (none of it would be deleted now) is withdrawn, with a
  // word. While the batch is kept under another of the kind's keys, it stands.
  std::vector<std::string> withdrawn;
  std::size_t withdrawn_count = 0;
  {
    std::lock_guard lock(notes->held_deletions.mutex);
    auto& kept = notes->held_deletions.value;
    const auto before = kept;
    std::erase_if(kept, [&](const auto& entry) {
      if (!cleared(entry.first)) return false;
      if (!entry.second.empty()) withdrawn.push_back(entry.first);
      withdrawn_count = std::max(withdrawn_count, entry.second.size());
      return true;
    });
    for (const auto& trip : trips) {
      if (offers(trip)) kept[guard_trip_key(trip)] = held;
    }
    const bool stands = std::any_of(kept.begin(), kept.end(), [&](const auto& entry) {
      return std::any_of(guarded_kinds.begin(), guarded_kinds.end(),
                         [&](const std::string& k) { return entry.first.starts_with(k + ":"); });
    });
    if (stands) withdrawn.clear();
    if (kept != before) held_deletions_write(settings::config_dir_or_current(), kept);
  }
  auto inbox = app.state<notifications::NotificationsState>();
  if (!inbox) return;
  if (!withdrawn.empty()) {
    std::vector<std::string> stale;
    for (const auto& key : withdrawn) stale.push_back("sync-guard:" + key);
    notifications::notifications_remove_by_dedup_prefix(app, stale);
    const GuardNotice notice = offer_withdrawn_notice(withdrawn.front().substr(0, withdrawn.front().find(':')),
                                                      withdrawn_count);
    notifications::NewNotification item;
    item.category = "sync";
    item.title = notice.title;
    item.body = notice.body;
    item.dedup_key = "sync-guard-withdrawn:" + withdrawn.front();
    const auto pushed = inbox->inbox.notification_inbox_push(std::move(item));
    notifications::notification_emit_received(app, pushed, false);
  }
  for (const auto& trip : fresh) {
    const GuardNotice notice = guard_notice(trip, offers(trip));
    notifications::NewNotification item;
    item.category = "sync";
    item.title = notice.title;
    item.body = notice.body;
    item.dedup_key = "sync-guard:" + guard_trip_key(trip);
    if (offers(trip)) {
      item.action_kind = std::string(kApplyHeldDeletionsAction);
      item.action_label = "Delete them here";
      item.action_url = guard_trip_key(trip);
    }
    const auto pushed = inbox->inbox.notification_inbox_push(std::move(item));
    notifications::notification_emit_received(app, pushed, false);
  }
}

void emit_null(const SyncContext& ctx, std::string_view event) { ctx.emit(event, "null"); }

}  // namespace quelby::notes
