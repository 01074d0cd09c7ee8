/*
 * Connects boards.json to the sync cycle shared with the notes jobs. The engine wraps
 * boards_cloud_sync as a function of endpoint and cursor and turns its outcome into the shared
 * form, with boards as the main counts and cards as the other ones. The worker and the
 * sync_boards_now command build their kinds from a SyncContext with the same busy flag, cycle and
 * report, so both tell their results through the same status event. Forgetting the cloud versions
 * and applying held deletions work on the store outside that cycle.
 */
#include "boards/boards_sync.h"

#include <filesystem>

#include "account/sync_status.h"
#include "boards/boards_cloud_sync.h"
#include "boards/boards_state.h"
#include "boards/boards_store.h"
#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/log.h"
#include "notes/jobs/sync_kinds.h"

namespace quelby::boards {
namespace {

// The value sync_now_start yields is only tested for failure: the caller gets the error or null,
// never a cursor or counts.
void sync_boards_now_arm(commands::CommandCall call) {
  auto ctx = notes::sync_context(call.app());
  if (!ctx) return call.reject(ctx.error());
  auto since = notes::sync_now_start(*ctx, boards_sync_now_kind(*ctx));
  if (!since) return call.reject(since.error());
  call.resolve_null();
}

}  // namespace

notes::SyncEngine boards_sync_engine(BoardsFile file, notes::HeldOffers offered) {
  return [file = std::move(file), offered = std::move(offered)](
             const notes::CloudSyncEndpoint& to, std::string_view cursor) -> core::Result<notes::SyncOutcome> {
    // Calling an empty std::function throws, so an unset offered is replaced by an empty list.
    // When set, it is asked anew on each pass, not once when the engine is made.
    auto outcome = boards_cloud_sync(file, to, cursor, offered ? offered() : std::vector<notes::HeldDeletion>{});
    if (!outcome) return core::fail(outcome.error());
    notes::SyncOutcome out;
    out.cursor = outcome->cursor;
    out.pulled = outcome->boards_pulled;
    out.pushed = outcome->boards_pushed;
    out.other_pulled = outcome->cards_pulled;
    out.other_pushed = outcome->cards_pushed;
    out.clobber_guard_tripped = outcome->clobber_guard_tripped;
    out.guarded_kinds = {"boards", "cards", "boards+cards"};
    out.guard_trips = std::move(outcome->guard_trips);
    out.held_deletions = std::move(outcome->held_deletions);
    return out;
  };
}

void boards_sync_start_afresh(const BoardsFile& file) {
  std::error_code ec;
  // No file means nothing to forget. A failed check ends here too, since exists answers false when
  // it sets ec.
  if (!std::filesystem::exists(file.path(), ec)) return;
  auto lock = boards_lock(file);
  BoardStore store = lock.boards_store_load();
  if (store.cloud_versions.empty()) return;
  store.cloud_versions.clear();
  if (auto saved = lock.boards_store_save(store); !saved) {
    core::log::warn("quelby_lib::boards::sync",
                    "[boards-sync] what boards.json knew of the previous account's cloud could not be forgotten: {}",
                    saved.error().message);
  }
}

notes::HeldApplier boards_held_applier(const std::shared_ptr<BoardsState>& state) {
  // The state is held weakly, so a kept applier does not keep it alive. lock() either pins it for
  // the whole call or finds it gone.
  return [weak = std::weak_ptr<BoardsState>(state)](const std::vector<notes::HeldDeletion>& held)
             -> core::Result<std::uint64_t> {
    auto s = weak.lock();
    if (!s) return core::fail(core::ErrorKind::Unavailable, "the boards store is gone");
    auto marked = boards_apply_held_deletions(s->file, held);
    // Marking nothing (0) or failing wakes nobody; the result goes back unchanged in both cases.
    if (marked && *marked > 0) (void)s->boards_sync_wake.wake();
    return marked;
  };
}

notes::KindReport boards_kind_report() {
  notes::KindReport report;
  report.label = "Boards";
  report.success = [](const notes::SyncContext& c, const notes::SyncOutcome& o) {
    account::KindSyncEvent e;
    e.enabled = true;
    e.status = "synced";
    e.message = std::string(account::kBoardsSyncedMessage);
    if (o.clobber_guard_tripped) *e.message += account::kSyncAdvisory;
    e.last_sync_at = o.cursor;
    e.clobber_guard_tripped = o.clobber_guard_tripped;
    c.emit(account::kBoardsSyncStatusEvent, account::kind_sync_event_to_json(e));
  };
  report.failure = [](const notes::SyncContext& c, const std::string& since, const core::Error& err) {
    account::KindSyncEvent e;
    e.enabled = true;
    e.status = "error";
    e.message = err.message;
    e.last_sync_at = since;
    c.emit(account::kBoardsSyncStatusEvent, account::kind_sync_event_to_json(e));
  };
  return report;
}

notes::WorkerKind boards_worker_kind(const notes::SyncContext& ctx) {
  notes::WorkerKind kind;
  kind.gate = [](const settings::AppSettings& s) { return s.boards_sync_enabled; };
  kind.busy = ctx.services.boards.busy;
  kind.cycle = notes::boards_cycle_kind(ctx);
  kind.report = boards_kind_report();
  return kind;
}

notes::SyncNowKind boards_sync_now_kind(const notes::SyncContext& ctx) {
  notes::SyncNowKind kind;
  kind.enabled = &settings::AppSettings::boards_sync_enabled;
  kind.busy = ctx.services.boards.busy;
  kind.cycle = notes::boards_cycle_kind(ctx);
  kind.report = boards_kind_report();
  kind.starting = notes::emit_boards_syncing;
  return kind;
}

void boards_sync_worker(core::WakeChannel& receiver, const host::AppHandle& app, std::stop_token stop) {
  notes::SyncTimings timings;
  // Timings are read once at thread start, and without SyncServices the defaults stay. The
  // context, by contrast, is built again for each cycle.
  if (auto services = app.state<notes::SyncServices>()) timings = services->timings;
  notes::kind_worker_loop("boards", receiver, timings.settle, timings.busy_poll, [&app] {
    auto ctx = notes::sync_context(app);
    // Without a context or a connected engine there is nothing to run, so the cycle ends as done.
    if (!ctx || !ctx->services.boards.engine) return notes::WorkerCycleEnd::Done;
    return notes::run_worker_cycle(*ctx, boards_worker_kind(*ctx));
  }, std::move(stop));
}

void register_boards_sync_commands(commands::ArmRegistry& registry) {
  (void)registry.add("sync_boards_now", sync_boards_now_arm);
}

}  // namespace quelby::boards
