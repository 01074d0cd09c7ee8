#pragma once
// The sync-now commands' bodies and their tasks: check that the kind can
// sync, take its flag, tell the front end that syncing began, hand the
// cycle to the blocking pool and answer at once. The task owns the flag and
// releases it on every path, also when it never runs. Also the one-shot
// attachment sync the attachment commands start after a change.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "notes/jobs/sync_worker.h"

namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::notes {

struct SyncNowKind {
  // The kind's switch; unset: none (attachments).
  bool settings::AppSettings::*enabled = nullptr;
  std::shared_ptr<std::atomic<bool>> busy;
  CycleKind cycle;
  KindReport report;
  // The starting form of the kind's event.
  std::function<void(const SyncContext&, const std::string& since)> starting;
};

// Checks in this order: an e-mail ("not_logged_in"), the switch
// ("sync_disabled"), a stored non-empty token ("not_logged_in"), the flag
// ("sync_in_progress"); then the cursor, the starting event and the task on
// the blocking pool. Answers the cursor the task starts from. A refusal
// leaves no trace: no event, the flag untouched.
core::Result<std::string> sync_now_start(const SyncContext& ctx, const SyncNowKind& kind);

SyncNowKind notes_sync_now_kind(const SyncContext& ctx);
SyncNowKind attachments_sync_now_kind(const SyncContext& ctx);

// sync_notes_now: the answer, a NotesSyncStatus "syncing" with the current
// number of live notes (the event before it carries 0).
core::Result<std::string> sync_notes_now(const SyncContext& ctx);
// sync_attachments_now: null.
core::Status sync_attachments_now(const SyncContext& ctx);

// Starts one attachment sync on a thread of its own when an account is
// signed in and no attachment sync runs; nothing otherwise. Never fails.
void attachments_spawn_background_sync(const SyncContext& ctx);
void attachments_spawn_background_sync(const host::AppHandle& app);

// The arms of sync_notes_now and sync_attachments_now.
void register_sync_now_commands(commands::ArmRegistry& registry);

}  // namespace quelby::notes
