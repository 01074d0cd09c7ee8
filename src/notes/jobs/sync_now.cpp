/*
 * Starts a notes or attachments sync on request and answers before the cycle's result is known.
 * The command arms build a SyncContext, and sync_now_start goes from the checks through the flag
 * and the cursor to a blocking task that ends in sync_and_report; the result reaches the front end
 * as an event. The one-shot attachment sync sends no starting event and runs as a job of its own,
 * but claims the same flag in NotesState, so the two cannot overlap. Both read the cursor after
 * the claim and keep the claim until the outcome is reported.
 */
#include "notes/jobs/sync_now.h"

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "account/session_refresh.h"
#include "account/sync_status.h"
#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/flag_claim.h"
#include "core/log.h"
#include "host/async_runtime.h"
#include "notes/jobs/sync_kinds.h"
#include "notes/notes_state.h"
#include "settings/settings_state.h"

namespace quelby::notes {
namespace {

constexpr std::string_view kSyncNowLog = "quelby";

constexpr std::string_view kSyncNotBuilt = "this sync is not available in this build";

core::Error refused(std::string_view code) { return core::Error{core::ErrorKind::Unavailable, std::string(code)}; }

// Shared by the "syncing" and "error" events; both carry the cursor from before the cycle, since
// neither has a new one.
account::KindSyncEvent attachments_event(std::string status, std::string last_sync_at) {
  account::KindSyncEvent e;
  e.status = std::move(status);
  e.last_sync_at = std::move(last_sync_at);
  return e;
}

void sync_notes_now_arm(commands::CommandCall call) {
  auto ctx = sync_context(call.app());
  if (!ctx) return call.reject(ctx.error());
  auto answer = sync_notes_now(*ctx);
  if (!answer) return call.reject(answer.error());
  call.resolve_json(std::move(*answer));
}

void sync_attachments_now_arm(commands::CommandCall call) {
  auto ctx = sync_context(call.app());
  if (!ctx) return call.reject(ctx.error());
  call.answer(sync_attachments_now(*ctx));
}

}  // namespace

core::Result<std::string> sync_now_start(const SyncContext& ctx, const SyncNowKind& kind) {
  std::string email;
  bool enabled = true;
  {
    // The e-mail and the switch are copied under one lock, so they belong to the same state of the
    // settings. The lock is gone before the secret store is asked. A kind without a switch keeps
    // enabled = true.
    std::lock_guard lock(ctx.settings->mutex);
    email = ctx.settings->value.cloud_user_email;
    if (kind.enabled) enabled = ctx.settings->value.*kind.enabled;
  }
  if (email.empty()) return core::fail(refused(account::kNotLoggedIn));
  if (!enabled) return core::fail(refused(account::kSyncDisabled));
  auto token = ctx.secrets->get(email);
  if (!token || token->empty()) return core::fail(refused(account::kNotLoggedIn));
  // An unset engine is refused after the token check and before the flag, so a kind that cannot
  // run is never shown as syncing.
  if (!kind.cycle.engine) return core::fail(refused(kSyncNotBuilt));
  // The last check: nothing below refuses, so a claim once taken goes on to the task. Of two calls
  // at the same moment one gets the claim and the other answers "sync_in_progress".
  auto claim = core::FlagClaim::take(kind.busy);
  if (!claim) return core::fail(refused(account::kSyncInProgress));
  // Read under the claim, so no other cycle holding this flag can move the cursor between this
  // read and the task.
  std::string since = sync_cursor_read(ctx, kind.cycle.cursor);
  // Sent before the task is spawned, so "syncing" cannot follow the task's own result event.
  if (kind.starting) kind.starting(ctx, since);
  // The task owns the claim: it is released when the task ends, and also
  // when the runtime drops the task unrun.
  (void)ctx.app.runtime().spawn_blocking([ctx, kind, claim = std::move(*claim), email = std::move(email),
                                          token = std::move(*token), since]() mutable {
    sync_and_report(ctx, kind.cycle, kind.report, email, token, since);
    // Released after the report, so a new start is refused until the result event has been sent.
    claim.release();
  });
  return since;
}

SyncNowKind notes_sync_now_kind(const SyncContext& ctx) {
  SyncNowKind kind;
  kind.enabled = &settings::AppSettings::notes_sync_enabled;
  kind.busy = core::flag_of(ctx.notes, &NotesState::notes_sync_running);
  kind.cycle = notes_cycle_kind(ctx);
  kind.starting = emit_notes_syncing;
  kind.report.label = "Notes";
  kind.report.success = [](const SyncContext& c, const SyncOutcome& o) {
    std::string message = account::notes_sync_summary(o.pulled, o.other_pulled, o.pushed, o.other_pushed, false);
    // For notes a tripped guard is told in the message text, while the attachments event below
    // carries it as a flag.
    if (o.clobber_guard_tripped) message += account::kSyncAdvisory;
    c.emit(account::kNotesSyncStatusEvent, account::notes_sync_status_to_json(account::notes_sync_status_of(
                                               "synced", std::move(message), o.cursor, live_note_count())));
  };
  kind.report.failure = [](const SyncContext& c, const std::string& since, const core::Error& e) {
    // A failed cycle has no outcome, so the event repeats `since`, and the note count is sent as 0
    // instead of being read.
    c.emit(account::kNotesSyncStatusEvent,
           account::notes_sync_status_to_json(account::notes_sync_status_of("error", e.message, since, 0)));
  };
  return kind;
}

SyncNowKind attachments_sync_now_kind(const SyncContext& ctx) {
  SyncNowKind kind;
  kind.busy = core::flag_of(ctx.notes, &NotesState::attachments_sync_running);
  kind.cycle = attachments_cycle_kind(ctx);
  kind.starting = [](const SyncContext& c, const std::string& since) {
    c.emit(account::kAttachmentsSyncStatusEvent, account::kind_sync_event_to_json(attachments_event("syncing", since)));
  };
  kind.report.label = "Attachments";
  kind.report.success = [](const SyncContext& c, const SyncOutcome& o) {
    auto e = attachments_synced_event(o);
    e.clobber_guard_tripped = o.clobber_guard_tripped;
    c.emit(account::kAttachmentsSyncStatusEvent, account::kind_sync_event_to_json(e));
  };
  kind.report.failure = [](const SyncContext& c, const std::string& since, const core::Error& err) {
    auto e = attachments_event("error", since);
    e.message = err.message;
    c.emit(account::kAttachmentsSyncStatusEvent, account::kind_sync_event_to_json(e));
  };
  return kind;
}

core::Result<std::string> sync_notes_now(const SyncContext& ctx) {
  auto since = sync_now_start(ctx, notes_sync_now_kind(ctx));
  if (!since) return core::fail(since.error());
  return account::notes_sync_status_to_json(account::notes_sync_status_of(
      "syncing", std::string(account::kSyncingNotesMessage), *since, live_note_count()));
}

core::Status sync_attachments_now(const SyncContext& ctx) {
  auto since = sync_now_start(ctx, attachments_sync_now_kind(ctx));
  if (!since) return core::fail(since.error());
  return core::ok();
}

void attachments_spawn_background_sync(const SyncContext& ctx) {
  if (!ctx.services.attachments.engine) return;
  // The credentials are fetched before the claim, so the flag stays untouched when nobody is
  // signed in.
  auto credentials = account::cloud_signed_in_credentials(*ctx.settings, *ctx.secrets);
  if (!credentials) return;
  auto claim = core::FlagClaim::take(core::flag_of(ctx.notes, &NotesState::attachments_sync_running));
  if (!claim) return;
  // A thread that cannot be started drops the body, and the claim with it.
  (void)ctx.notes->jobs->try_start("attachments-sync", [ctx, claim = std::move(*claim),
                                                        credentials = std::move(*credentials)](std::stop_token) mutable {
    const CycleKind kind = attachments_cycle_kind(ctx);
    const std::string since = sync_cursor_read(ctx, kind.cursor);
    auto outcome = run_sync_cycle(ctx, kind, credentials.email, credentials.secret, since);
    if (outcome) {
      ctx.emit(account::kAttachmentsSyncStatusEvent,
               account::kind_sync_event_to_json(attachments_synced_event(*outcome)));
    } else if (account::is_session_expired(outcome.error())) {
      // An expired session gets its own event and other failures only a log line; neither sends an
      // "error" attachments status from here.
      ctx.emit(account::kCloudSessionExpiredEvent, "null");
    } else {
      core::log::warn(kSyncNowLog, "[attachments] background sync failed: {}", outcome.error().message);
    }
    claim.release();
  });
}

void attachments_spawn_background_sync(const host::AppHandle& app) {
  // While the shell is still being built there is no context, and the request is dropped without
  // an error.
  if (auto ctx = sync_context(app)) attachments_spawn_background_sync(*ctx);
}

void register_sync_now_commands(commands::ArmRegistry& registry) {
  (void)registry.add("sync_notes_now", sync_notes_now_arm);
  (void)registry.add("sync_attachments_now", sync_attachments_now_arm);
}

}  // namespace quelby::notes
