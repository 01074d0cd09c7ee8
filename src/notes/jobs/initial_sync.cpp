/*
 * Runs the cloud cycles of a signed-in account once, one kind after another on the calling thread,
 * and then pushes settings and insights. initial_cloud_sync checks the e-mail and token, then
 * describes each switched-on kind as an InitialKind and passes it to run_initial_kind. That
 * function claims the kind's flag, reads its cursor, runs the cycle and reports through the
 * callbacks. No result comes back from it, so a failed or skipped kind does not keep the next ones
 * from running.
 */
#include "notes/jobs/initial_sync.h"

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "account/session_refresh.h"
#include "account/sync_status.h"
#include "core/flag_claim.h"
#include "core/log.h"
#include "notes/jobs/sync_kinds.h"
#include "notes/notes_state.h"
#include "notifications/notification_delivery.h"
#include "settings/settings_state.h"
#include "settings/settings_sync.h"
#include "telemetry/insights_sync.h"

namespace quelby::notes {
namespace {

constexpr std::string_view kInitialSyncLog = "quelby";

// The aggregate initialisers below fill these fields by position, so their order matters. The
// three callbacks may be left empty; each is tested before it is called.
struct InitialKind {
  std::shared_ptr<std::atomic<bool>> busy;  // unset: the kind has no flag
  CycleKind cycle;
  std::function<void(const SyncContext&, const std::string& since)> before;
  std::function<void(const SyncContext&, const SyncOutcome&)> success;
  std::function<void(const SyncContext&, const std::string& since, const core::Error&)> failure;
};

void run_initial_kind(const SyncContext& ctx, const InitialKind& kind, const std::string& email,
                      const std::string& token) {
  if (!kind.cycle.engine) return;
  // Declared outside the `if` so that the claim lasts until the function returns; inside, it would
  // end before the cycle starts. A kind without a flag runs unclaimed.
  std::optional<core::FlagClaim> claim;
  if (kind.busy) {
    claim = core::FlagClaim::take(kind.busy);
    if (!claim) {
      core::log::debug(kInitialSyncLog, "[Quelby] initial sync: a kind is already being synchronised; skipped");
      return;
    }
  }
  // Read once and passed to `before`, the cycle and `failure`, so the callbacks speak of the
  // cursor the cycle started from.
  const std::string since = sync_cursor_read(ctx, kind.cycle.cursor);
  if (kind.before) kind.before(ctx, since);
  auto outcome = run_sync_cycle(ctx, kind.cycle, email, token, since);
  if (outcome) {
    if (kind.success) kind.success(ctx, *outcome);
  } else if (kind.failure) {
    kind.failure(ctx, since, outcome.error());
  }
}

// The failure of a kind that only logs it.
auto logged(std::string_view prefix) {
  // The closure keeps only a view of the prefix, so the text must outlive it; the callers pass
  // string literals.
  return [prefix](const SyncContext&, const std::string&, const core::Error& e) {
    core::log::warn(kInitialSyncLog, "{}{}", prefix, e.message);
  };
}

// Locks for this one read, so the answer is the switch as it stands at the call. The caller must
// not hold the settings mutex.
bool setting(const SyncContext& ctx, bool settings::AppSettings::*key) {
  std::lock_guard lock(ctx.settings->mutex);
  return ctx.settings->value.*key;
}

}  // namespace

void initial_cloud_sync(const SyncContext& ctx) {
  std::string email;
  bool notes_on = false, transcriptions_on = false, conversations_on = false, boards_on = false;
  {
    // The e-mail and four switches are taken as one snapshot before the first cycle. The
    // dictionary and meeting switches are read later through setting(), so a change to those two
    // during the earlier cycles still counts.
    std::lock_guard lock(ctx.settings->mutex);
    const auto& s = ctx.settings->value;
    email = s.cloud_user_email;
    notes_on = s.notes_sync_enabled;
    transcriptions_on = s.transcription_sync_enabled;
    conversations_on = s.agent_conversations_sync_enabled;
    boards_on = s.boards_sync_enabled;
  }
  // Without an e-mail or a token nothing runs, the settings and insights calls at the end
  // included.
  if (email.empty()) return;
  auto token = ctx.secrets->get(email);
  if (!token || token->empty()) return;

  if (notes_on) {
    InitialKind notes;
    notes.busy = core::flag_of(ctx.notes, &NotesState::notes_sync_running);
    notes.cycle = notes_cycle_kind(ctx);
    notes.before = emit_notes_syncing;
    notes.success = [](const SyncContext& c, const SyncOutcome& o) {
      c.emit(account::kNotesSyncStatusEvent,
             account::notes_sync_status_to_json(account::notes_sync_status_of(
                 "synced", account::notes_sync_summary(o.pulled, o.other_pulled, o.pushed, o.other_pushed, false),
                 o.cursor, live_note_count())));
    };
    // An expired session goes out as its own event instead of an error notification, but the
    // "error" status follows in both cases, so the "syncing" state told by `before` does not stay
    // up. It carries `since`, as a failed cycle has no outcome to take a cursor from.
    notes.failure = [](const SyncContext& c, const std::string& since, const core::Error& e) {
      if (account::is_session_expired(e)) {
        c.emit(account::kCloudSessionExpiredEvent, "null");
      } else {
        notifications::notify_sync_error(c.app, "Notes", e.message);
      }
      c.emit(account::kNotesSyncStatusEvent,
             account::notes_sync_status_to_json(account::notes_sync_status_of("error", e.message, since, 0)));
    };
    run_initial_kind(ctx, notes, email, *token);
  }
  if (transcriptions_on) {
    // The two empty braces are `before` and `success`: this kind tells nobody when it starts or
    // succeeds, and a failure, an expired session included, is only logged.
    run_initial_kind(ctx, {ctx.services.transcriptions.busy, transcriptions_cycle_kind(ctx), {}, {},
                           logged("[Quelby] initial transcriptions sync failed: ")},
                     email, *token);
  }
  if (conversations_on) {
    run_initial_kind(ctx, {ctx.services.conversations.busy, conversations_cycle_kind(ctx), {}, {},
                           logged("[Quelby] initial agent conversations sync failed: ")},
                     email, *token);
  }
  if (setting(ctx, &settings::AppSettings::dictionary_sync_enabled)) {
    run_initial_kind(ctx,
                     {core::flag_of(ctx.notes, &NotesState::dictionary_sync_running), dictionary_cycle_kind(ctx), {},
                      [](const SyncContext& c, const SyncOutcome& o) {
                        emit_kind_synced(c, account::kDictionarySyncStatusEvent, settings::kSettingsChangedEvent, o);
                      },
                      logged("[Quelby] initial dictionary sync failed: ")},
                     email, *token);
  }
  if (setting(ctx, &settings::AppSettings::meeting_sync_enabled)) {
    run_initial_kind(ctx,
                     {ctx.services.meetings.busy, meetings_cycle_kind(ctx), {},
                      [](const SyncContext& c, const SyncOutcome& o) {
                        emit_kind_synced(c, account::kMeetingSyncStatusEvent, account::kMeetingListUpdatedEvent, o);
                      },
                      logged("[Quelby] initial meeting sync failed: ")},
                     email, *token);
  }
  if (boards_on) {
    // Boards announce their start through `before`, as notes do, while a failure is only logged.
    run_initial_kind(ctx,
                     {ctx.services.boards.busy, boards_cycle_kind(ctx), emit_boards_syncing,
                      [](const SyncContext& c, const SyncOutcome& o) { emit_boards_synced(c, o, false); },
                      logged("[Quelby] initial boards sync failed: ")},
                     email, *token);
  }

  // The push pulls and merges the document first.
  settings::settings_sync_push(ctx.app);
  telemetry::insights_sync(ctx.app, true);
}

// Without a context there is nothing to sync with, so the reason is logged and the thread ends
// quietly; the caller is told nothing.
void initial_cloud_sync(const host::AppHandle& app) {
  auto ctx = sync_context(app);
  if (!ctx) {
    core::log::warn(kInitialSyncLog, "[Quelby] initial cloud sync skipped: {}", ctx.error().message);
    return;
  }
  initial_cloud_sync(*ctx);
}

}  // namespace quelby::notes
