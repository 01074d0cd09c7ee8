/*
 * Turns bursts of wakes into single sync cycles. A loop waits for a wake, absorbs those that
 * follow within the settle window, then runs the cycle and repeats it while the kind is busy
 * elsewhere. For notes the cycle builds a fresh SyncContext and goes through run_worker_cycle,
 * which checks the settings, claims the flag, then reads the token and the cursor before
 * sync_and_report runs the engine and sends the events. A stop request ends the loop's waits; the
 * loop does not interrupt a running cycle.
 */
#include "notes/jobs/sync_worker.h"

#include <exception>

#include "account/cloud_secret.h"
#include "account/sync_status.h"
#include "core/flag_claim.h"
#include "core/log.h"
#include "notes/notes_state.h"
#include "settings/settings_state.h"

namespace quelby::notes {
namespace {

constexpr std::string_view kSyncWorkerLog = "quelby";

// An exception ends as Done, so the worker survives it and waits for the next wake instead of
// retrying at once.
WorkerCycleEnd run_cycle_guarded(std::string_view what, const std::function<WorkerCycleEnd()>& cycle) {
  try {
    return cycle();
  } catch (const std::exception& e) {
    core::log::error(kSyncWorkerLog, "[Quelby] {} sync threw: {}", what, e.what());
  } catch (...) {
    core::log::error(kSyncWorkerLog, "[Quelby] {} sync threw", what);
  }
  return WorkerCycleEnd::Done;
}

// Absorbs the wakes that come until `until`; false when stopping, or when
// the senders are gone and `closed_ends` says so.
bool absorb_until(core::WakeChannel& receiver, core::WakeChannel::Clock::time_point until, const std::stop_token& stop,
                  bool closed_ends) {
  for (;;) {
    // `until` is fixed, so later wakes do not stretch the window: with a settle of 3000 ms, wakes
    // 1000 and 2900 ms after the first still let the cycle run at about 3000.
    auto more = receiver.recv(stop, until);
    if (more) continue;
    if (more.error() == core::ChannelError::Cancelled) return false;
    return !(closed_ends && more.error() == core::ChannelError::Closed);
  }
}

}  // namespace

void kind_worker_loop(std::string_view what, core::WakeChannel& receiver, std::chrono::milliseconds settle,
                      std::chrono::milliseconds busy_poll, const std::function<WorkerCycleEnd()>& cycle,
                      std::stop_token stop) {
  for (;;) {
    if (!receiver.recv(stop)) return;  // every sender gone (drained), or stopping
    // The window is over, or the senders are gone: this cycle still runs.
    if (!absorb_until(receiver, core::WakeChannel::Clock::now() + settle, stop, false)) return;
    // With a busy_poll of 250 ms, a kind busy for 600 ms is tried at about 0, 250, 500 and 750 ms.
    // Wakes in between are absorbed, since the pending cycle covers them.
    while (run_cycle_guarded(what, cycle) == WorkerCycleEnd::KindBusy) {
      if (!absorb_until(receiver, core::WakeChannel::Clock::now() + busy_poll, stop, true)) return;
    }
  }
}

// The settle time is also passed as busy_poll, which is never waited for, as the wrapped cycle
// ends only as Done.
void sync_worker_loop(std::string_view what, core::WakeChannel& receiver, std::chrono::milliseconds settle,
                      const std::function<void()>& cycle, std::stop_token stop) {
  kind_worker_loop(what, receiver, settle, settle, [&cycle] {
    cycle();
    return WorkerCycleEnd::Done;
  }, std::move(stop));
}

void sync_and_report(const SyncContext& ctx, const CycleKind& kind, const KindReport& report,
                     const std::string& email, const std::string& token, const std::string& since) {
  auto outcome = run_sync_cycle(ctx, kind, email, token, since);
  if (outcome) {
    if (report.success) report.success(ctx, *outcome);
    return;
  }
  report_sync_failure(ctx, report.label, outcome.error());
  if (report.failure) report.failure(ctx, since, outcome.error());
}

WorkerCycleEnd run_worker_cycle(const SyncContext& ctx, const WorkerKind& kind) {
  std::string email;
  {
    std::lock_guard lock(ctx.settings->mutex);
    email = ctx.settings->value.cloud_user_email;
    // The gate runs with the settings lock held, so it must only look at the settings it is given
    // and not take that lock itself.
    if (email.empty() || (kind.gate && !kind.gate(ctx.settings->value))) return WorkerCycleEnd::Done;
  }
  auto claim = core::FlagClaim::take(kind.busy);
  // A refused claim is retried only when there is a flag that can clear; without one, KindBusy
  // would keep the loop trying for nothing.
  if (!claim) return kind.busy ? WorkerCycleEnd::KindBusy : WorkerCycleEnd::Done;
  auto token = ctx.secrets->get(email);
  if (!token || token->empty()) return WorkerCycleEnd::Done;
  const std::string since = sync_cursor_read(ctx, kind.cycle.cursor);
  sync_and_report(ctx, kind.cycle, kind.report, email, *token, since);
  return WorkerCycleEnd::Done;
}

WorkerKind notes_worker_kind(const SyncContext& ctx) {
  WorkerKind kind;
  kind.gate = [](const settings::AppSettings& s) { return s.notes_sync_enabled && s.notes_post_save_sync_enabled; };
  kind.busy = core::flag_of(ctx.notes, &NotesState::notes_sync_running);
  kind.cycle.engine = ctx.services.notes;
  kind.cycle.cursor = &settings::AppSettings::notes_last_sync_at;
  kind.report.label = "Notes";
  kind.report.success = [](const SyncContext& c, const SyncOutcome& o) {
    c.emit(account::kNotesSyncStatusEvent,
           account::notes_sync_status_to_json(account::notes_sync_status_of(
               "synced", account::notes_sync_summary(o.pulled, o.other_pulled, o.pushed, o.other_pushed, true),
               o.cursor, live_note_count())));
  };
  kind.report.failure = [](const SyncContext& c, const std::string& since, const core::Error& e) {
    c.emit(account::kNotesSyncStatusEvent, account::notes_sync_status_to_json(account::notes_sync_status_of(
                                               "error", e.message, since, live_note_count())));
  };
  return kind;
}

void notes_sync_worker(core::WakeChannel& receiver, const host::AppHandle& app, std::stop_token stop) {
  // The timings are read once, when the worker starts, so a later change to the managed services
  // does not reach a running worker.
  SyncTimings timings;
  if (auto services = app.state<SyncServices>()) timings = services->timings;
  kind_worker_loop("notes", receiver, timings.settle, timings.busy_poll, [&app] {
    // Without a context this wake is spent, and the next one tries again with a new context.
    auto ctx = sync_context(app);
    if (!ctx) return WorkerCycleEnd::Done;
    return run_worker_cycle(*ctx, notes_worker_kind(*ctx));
  }, std::move(stop));
}

}  // namespace quelby::notes
