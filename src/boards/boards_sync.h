#pragma once
// The boards kind of the background syncs: the boards sync worker (woken by
// board and card changes) and sync_boards_now, both on the shared cycle of
// the notes jobs with the boards engine connected through SyncServices.
#include <memory>
#include <stop_token>

#include "core/wake_channel.h"
#include "host/shell.h"
#include "notes/jobs/sync_now.h"
#include "notes/jobs/sync_worker.h"

namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::boards {

class BoardsFile;
struct BoardsState;

// boards_cloud_sync on the file as the boards kind's engine (pulled and
// pushed are boards, the other counts cards).
notes::SyncEngine boards_sync_engine(BoardsFile file, notes::HeldOffers offered = {});

// boards_apply_held_deletions on the state's file, then a wake of the boards
// sync when anything was marked.
notes::HeldApplier boards_held_applier(const std::shared_ptr<BoardsState>& state);

// Forgets what the file noted of the cloud's boards and cards (its
// cloud_versions), when this computer moves to another account; the boards,
// cards and pending deletions stay. Nothing is written when there is nothing
// to forget; a failure is logged.
void boards_sync_start_afresh(const BoardsFile& file);

// "Boards synced." (with the advisory when the guard tripped) and the
// clobber flag on success; the error text and the cursor before on failure.
notes::KindReport boards_kind_report();

// The worker's kind: boards_sync_enabled, the boards flag and engine.
notes::WorkerKind boards_worker_kind(const notes::SyncContext& ctx);
notes::SyncNowKind boards_sync_now_kind(const notes::SyncContext& ctx);

// The thread body of the boards worker.
void boards_sync_worker(core::WakeChannel& receiver, const host::AppHandle& app, std::stop_token stop);

// sync_boards_now.
void register_boards_sync_commands(commands::ArmRegistry& registry);

}  // namespace quelby::boards
