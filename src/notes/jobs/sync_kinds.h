#pragma once
// The record kinds as the starters run them: each kind's cycle (engine and
// cursor) and the success events the auto-sync loop and the initial sync
// send for it.
#include <string_view>

#include "account/sync_status.h"
#include "notes/jobs/sync_cycle.h"

namespace quelby::notes {

CycleKind notes_cycle_kind(const SyncContext& ctx);
// The dictionary stores its cursor by adopting its lists from the settings
// cache (dictionary_fields_adopt_from_cache), saved under the settings lock.
CycleKind dictionary_cycle_kind(const SyncContext& ctx);
CycleKind meetings_cycle_kind(const SyncContext& ctx);
CycleKind boards_cycle_kind(const SyncContext& ctx);
CycleKind attachments_cycle_kind(const SyncContext& ctx);
CycleKind transcriptions_cycle_kind(const SyncContext& ctx);
CycleKind conversations_cycle_kind(const SyncContext& ctx);

// The dictionary's and the meetings' "synced" SyncStatus (enabled, signed in,
// auto sync on, the outcome's counts), then `followed_by` when something was
// pulled or deleted (settings-changed, meeting-list-updated).
void emit_kind_synced(const SyncContext& ctx, std::string_view event, std::string_view followed_by,
                      const SyncOutcome& outcome);

// boards-sync-status "synced" with an empty message (the loop and the initial
// sync; `automatic` adds "auto"), then boards-updated when boards or cards
// were pulled.
void emit_boards_synced(const SyncContext& ctx, const SyncOutcome& outcome, bool automatic);

// attachments-sync-status "synced" with the cursor and both counts; the
// manual and automatic forms add the guard's flag, the automatic one "auto".
account::KindSyncEvent attachments_synced_event(const SyncOutcome& outcome);

// The "syncing" forms of notes-sync-status (local count 0) and
// boards-sync-status, from the cursor before the cycle.
void emit_notes_syncing(const SyncContext& ctx, const std::string& since);
void emit_boards_syncing(const SyncContext& ctx, const std::string& since);

}  // namespace quelby::notes
