/*
 * Builds the cycle descriptions the starters hand to run_sync_cycle, and the success and progress
 * events sent around a cycle. A description pairs an engine from the context's services with a
 * pointer to the settings member holding that kind's cursor, so building one reads no settings.
 * The engine is copied even when unset; sync_now_start tests for that before it takes a flag. The
 * event functions keep no state, and a status event goes out before the one that announces changed
 * records.
 */
#include "notes/jobs/sync_kinds.h"

#include "account/sync_status.h"
#include "settings/settings_commands.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"

namespace quelby::notes {

CycleKind notes_cycle_kind(const SyncContext& ctx) {
  return CycleKind{ctx.services.notes, &settings::AppSettings::notes_last_sync_at, {}};
}

CycleKind dictionary_cycle_kind(const SyncContext& ctx) {
  CycleKind kind{ctx.services.dictionary.engine, &settings::AppSettings::dictionary_last_sync_at, {}};
  // Of the kinds here, only the dictionary sets store_cursor. The hook captures nothing and works
  // on the context passed to it, so the kind can be copied into a task.
  kind.store_cursor = [](const SyncContext& c, const std::string& cursor) {
    (void)settings::dictionary_fields_adopt_from_cache(*c.settings, *c.store, cursor);
  };
  return kind;
}

CycleKind meetings_cycle_kind(const SyncContext& ctx) {
  return CycleKind{ctx.services.meetings.engine, &settings::AppSettings::meeting_last_sync_at, {}};
}
CycleKind boards_cycle_kind(const SyncContext& ctx) {
  return CycleKind{ctx.services.boards.engine, &settings::AppSettings::boards_last_sync_at, {}};
}
CycleKind attachments_cycle_kind(const SyncContext& ctx) {
  return CycleKind{ctx.services.attachments.engine, &settings::AppSettings::attachments_last_sync_at, {}};
}
CycleKind transcriptions_cycle_kind(const SyncContext& ctx) {
  return CycleKind{ctx.services.transcriptions.engine, &settings::AppSettings::transcriptions_last_sync_at, {}};
}
CycleKind conversations_cycle_kind(const SyncContext& ctx) {
  return CycleKind{ctx.services.conversations.engine, &settings::AppSettings::agent_conversations_last_sync_at, {}};
}

void emit_kind_synced(const SyncContext& ctx, std::string_view event, std::string_view followed_by,
                      const SyncOutcome& outcome) {
  account::SyncStatus status;
  status.enabled = true;
  status.signed_in = true;
  status.status = "synced";
  status.last_sync_at = outcome.cursor;
  status.auto_sync_enabled = true;
  status.pulled = outcome.pulled;
  status.pushed = outcome.pushed;
  status.deleted = outcome.deleted;
  ctx.emit(event, account::sync_status_to_json(status));
  // A cycle that only pushed sends the status alone: pushed = 3 with pulled = 0 and deleted = 0
  // stops here, while deleted = 1 sends both events.
  if (outcome.pulled != 0 || outcome.deleted != 0) emit_null(ctx, followed_by);
}

void emit_boards_synced(const SyncContext& ctx, const SyncOutcome& outcome, bool automatic) {
  account::KindSyncEvent e;
  e.enabled = true;
  e.status = "synced";
  e.message = "";
  e.last_sync_at = outcome.cursor;
  if (automatic) e.auto_sync = true;
  e.clobber_guard_tripped = outcome.clobber_guard_tripped;
  ctx.emit(account::kBoardsSyncStatusEvent, account::kind_sync_event_to_json(e));
  // Cards count through other_pulled, so 0 boards and 2 cards still send the update; pushes alone
  // do not.
  if (outcome.pulled != 0 || outcome.other_pulled != 0) emit_null(ctx, account::kBoardsUpdatedEvent);
}

// Leaves the event unsent and the guard's flag unset, so a caller that reports the guard copies it
// in before it emits.
account::KindSyncEvent attachments_synced_event(const SyncOutcome& outcome) {
  account::KindSyncEvent e;
  e.status = "synced";
  e.last_sync_at = outcome.cursor;
  e.pulled = outcome.pulled;
  e.pushed = outcome.pushed;
  return e;
}

void emit_notes_syncing(const SyncContext& ctx, const std::string& since) {
  ctx.emit(account::kNotesSyncStatusEvent, account::notes_sync_status_to_json(account::notes_sync_status_of(
                                               "syncing", std::string(account::kSyncingNotesMessage), since, 0)));
}

void emit_boards_syncing(const SyncContext& ctx, const std::string& since) {
  account::KindSyncEvent e;
  e.enabled = true;
  e.status = "syncing";
  e.message = std::string(account::kSyncingBoardsMessage);
  e.last_sync_at = since;
  ctx.emit(account::kBoardsSyncStatusEvent, account::kind_sync_event_to_json(e));
}

}  // namespace quelby::notes
