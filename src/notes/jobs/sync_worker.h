#pragma once
// The per-kind sync workers: a thread per kind woken through its wake
// channel after local changes; a burst of wakes settles for 3 s from the
// first, then one cycle runs; wakes during a cycle give one more cycle.
// The notes worker is here; the boards worker uses the same loop and cycle.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/wake_channel.h"
#include "notes/jobs/sync_cycle.h"

namespace quelby::notes {

// Waits for a wake (ends when every sender is gone or on `stop`), absorbs
// the wakes of the next `settle`, runs `cycle`; again. A cycle that throws is
// logged and the loop goes on.
void sync_worker_loop(std::string_view what, core::WakeChannel& receiver, std::chrono::milliseconds settle,
                      const std::function<void()>& cycle, std::stop_token stop);

// How a worker's cycle ended: it ran or had nothing to do, or it found its
// kind busy with another starter (the auto-sync loop, a sync-now task).
enum class WorkerCycleEnd { Done, KindBusy };

// sync_worker_loop for a kind's worker. A wake whose cycle finds the kind
// busy is not dropped: the other starter may have read the store before the
// change that woke this worker, so every `busy_poll` (absorbing wakes) the
// cycle is tried again until it runs.
void kind_worker_loop(std::string_view what, core::WakeChannel& receiver, std::chrono::milliseconds settle,
                      std::chrono::milliseconds busy_poll, const std::function<WorkerCycleEnd()>& cycle,
                      std::stop_token stop);

// How a starter reports the end of its cycle.
struct KindReport {
  std::string_view label;  // of the OS notice: "Notes", "Boards", "Attachments"
  std::function<void(const SyncContext&, const SyncOutcome&)> success;
  // After report_sync_failure; `since` is the cursor the cycle started from.
  std::function<void(const SyncContext&, const std::string& since, const core::Error&)> failure;
};

// The cycle, then its report (a failure through report_sync_failure first).
void sync_and_report(const SyncContext& ctx, const CycleKind& kind, const KindReport& report,
                     const std::string& email, const std::string& token, const std::string& since);

struct WorkerKind {
  // Besides a non-empty e-mail: the kind's switches, read under the lock.
  std::function<bool(const settings::AppSettings&)> gate;
  std::shared_ptr<std::atomic<bool>> busy;
  CycleKind cycle;
  KindReport report;
};

// One worker cycle: e-mail and gate, the flag (busy: nothing, silently, and
// KindBusy), the cached token (none or empty: nothing), the cursor,
// sync_and_report.
WorkerCycleEnd run_worker_cycle(const SyncContext& ctx, const WorkerKind& kind);

// The notes worker's kind: notes_sync_enabled and notes_post_save_sync_enabled,
// the automatic summary, the live-note count in both events.
WorkerKind notes_worker_kind(const SyncContext& ctx);

// The thread body of the notes worker.
void notes_sync_worker(core::WakeChannel& receiver, const host::AppHandle& app, std::stop_token stop);

}  // namespace quelby::notes
