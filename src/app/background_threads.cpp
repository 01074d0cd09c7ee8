/*
 * Starts the application's long-lived threads in one BackgroundThreads group, which passes each
 * body a stop token. The spawners capture what the thread needs by value, so a body never depends
 * on the caller's stack. The three sync threads share spawn_sync and are fed by wake channels
 * whose senders live in AppState; start_sync_threads connects the two ends. Several spawners
 * accept a replacement body and run the subsystem's own when it is empty. voice_profile_thread is
 * different: it is a thread body itself and starts nothing.
 */
#include "app/background_threads.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "account/announcements.h"
#include "account/session_commands.h"
#include "boards/boards_state.h"
#include "boards/boards_sync.h"
#include "boards/reminder_scheduler.h"
#include "core/log.h"
#include "core/panic.h"
#include "dictation/dictation_state.h"
#include "dictation/overlay/overlay_timer.h"
#include "notes/notes_startup.h"
#include "notes/notes_state.h"
#include "notes/store/notes_store.h"
#include "notes/jobs/initial_sync.h"
#include "notes/jobs/sync_worker.h"
#include "notifications/inbox_seed.h"
#include "settings/settings_state.h"
#include "settings/settings_sync.h"
#include "telemetry/voice_profile.h"

namespace quelby::app {

namespace {

constexpr std::string_view kBackgroundThreadsLog = "quelby_lib::app::background_threads";

// Chooses the body on the calling thread: a worker in the options wins, otherwise the default
// runs. The closure owns the receiver, so the reference given to the worker stays valid for the
// whole run. The body never reads state; capturing it keeps the AppState alive while the closure
// exists.
void spawn_sync(BackgroundThreads& threads, const char* name, std::shared_ptr<AppState> state,
                std::shared_ptr<core::WakeChannel> receiver, SyncThreadOptions options, SyncWorkerBody default_worker) {
  SyncWorkerBody worker = options.worker ? std::move(options.worker) : std::move(default_worker);
  threads.start(name, [state = std::move(state), receiver = std::move(receiver),
                       worker = std::move(worker)](std::stop_token stop) { worker(*receiver, std::move(stop)); });
}

// Called while the ThreadGroup base is being constructed, so it may use only its argument and
// static members such as kStackBytes (8u << 20 = 8,388,608 bytes), not the BackgroundThreads
// object.
core::ThreadGroupOptions background_options(core::ThreadSpawner spawner) {
  core::ThreadGroupOptions o;
  o.stack_bytes = BackgroundThreads::kStackBytes;
  o.spawner = std::move(spawner);
  o.stop_deadline = std::chrono::milliseconds(3000);
  o.log_target = std::string(kBackgroundThreadsLog);
  return o;
}

}  // namespace

BackgroundThreads::BackgroundThreads(core::ThreadSpawner spawner)
    : ThreadGroup(background_options(std::move(spawner))) {}

// The captured state keeps the boards part, and so the file given to the loop, alive until the
// thread ends.
void spawn_reminder_thread(BackgroundThreads& threads, std::shared_ptr<AppState> state, host::AppHandle app) {
  threads.start(kReminderThread, [state = std::move(state), app = std::move(app)](std::stop_token stop) {
    boards::reminder_scheduler_loop(app, state->boards->file, std::move(stop));
  });
}

void spawn_announcements_thread(BackgroundThreads& threads, host::AppHandle app) {
  threads.start(kAnnouncementsThread, [app = std::move(app)](std::stop_token stop) {
    account::remote_announcements_fetch(app, std::move(stop));
  });
}

void spawn_notification_seed_thread(BackgroundThreads& threads, host::AppHandle app, core::SleepOrStop sleep) {
  threads.start(kNotificationSeedThread, [app = std::move(app), sleep = std::move(sleep)](std::stop_token stop) {
    notifications::notification_seed_thread(app, std::move(stop), sleep);
  });
}

// The default body is built even when the options carry a worker; spawn_sync then drops it unused.
void spawn_notes_sync_thread(BackgroundThreads& threads, std::shared_ptr<AppState> state, host::AppHandle app,
                             std::shared_ptr<core::WakeChannel> receiver, SyncThreadOptions options) {
  spawn_sync(threads, kNotesSyncThread, std::move(state), std::move(receiver), std::move(options),
             [app = std::move(app)](core::WakeChannel& r, std::stop_token stop) {
               notes::notes_sync_worker(r, app, std::move(stop));
             });
}

void spawn_boards_sync_thread(BackgroundThreads& threads, std::shared_ptr<AppState> state, host::AppHandle app,
                              std::shared_ptr<core::WakeChannel> receiver, SyncThreadOptions options) {
  spawn_sync(threads, kBoardsSyncThread, std::move(state), std::move(receiver), std::move(options),
             [app = std::move(app)](core::WakeChannel& r, std::stop_token stop) {
               boards::boards_sync_worker(r, app, std::move(stop));
             });
}

void spawn_settings_sync_thread(BackgroundThreads& threads, std::shared_ptr<AppState> state, host::AppHandle app,
                                std::shared_ptr<core::WakeChannel> receiver, SyncThreadOptions options) {
  // Settings: one push 3 s after the first wake of a window; the pass
  // handles its failures itself.
  spawn_sync(threads, kSettingsSyncThread, std::move(state), std::move(receiver), std::move(options),
             [app = std::move(app)](core::WakeChannel& r, std::stop_token stop) {
               // The inner lambda refers to the outer closure's app, which outlives the loop call.
               // The pass's result is dropped on purpose, as it deals with its own failures. Wakes
               // at 0, 1 and 2 s lead to a single push at 3 s.
               notes::sync_worker_loop("settings", r, settings::kSettingsSyncWindow,
                                       [&app] { (void)settings::settings_sync_pass(app); }, std::move(stop));
             });
}

// Senders are stored before the threads start, so each worker begins with its channel already
// reachable through AppState.
void start_sync_threads(BackgroundThreads& threads, const std::shared_ptr<AppState>& state,
                        const host::AppHandle& app) {
  auto notes = core::make_wake_channel();
  auto boards = core::make_wake_channel();
  auto settings = core::make_wake_channel();
  state->notes->notes_sync_wake.put(std::move(notes.sender));
  // Comes after the notes sender is stored, so whatever this sets off finds the slot filled. The
  // local variable notes does not hide the namespace, because a name before :: is matched only
  // against namespaces, types and templates.
  notes::notes_follow_changes(state->notes, notes::notes_file());
  state->boards->boards_sync_wake.put(std::move(boards.sender));
  state->settings->settings_sync_wake.put(std::move(settings.sender));
  spawn_notes_sync_thread(threads, state, app, std::move(notes.receiver));
  spawn_boards_sync_thread(threads, state, app, std::move(boards.receiver));
  spawn_settings_sync_thread(threads, state, app, std::move(settings.receiver));
}

// A false result has two meanings: the state is not registered, or the timer was already claimed.
// Only the first is logged.
bool spawn_overlay_timer_thread(BackgroundThreads& threads, host::AppHandle app, OverlayTimerLoop loop) {
  auto state = app.state<AppState>();
  if (!state) {
    core::log::error(kBackgroundThreadsLog, "[Quelby] application state is not registered; overlay timer not started");
    return false;
  }
  // The exchange tests and sets the flag in one step. If two callers race, one reads false and
  // goes on, the other reads true and returns. Nothing here clears the flag, so the timer is not
  // started again for this AppState when its loop ends.
  if (state->dictation->overlay_timer_started.exchange(true, std::memory_order_acq_rel)) return false;
  threads.start(kOverlayTimerThread, [app = std::move(app), loop = std::move(loop)](std::stop_token stop) {
    if (loop) {
      loop(app, std::move(stop));
    } else {
      dictation::overlay_timer_loop(app, std::move(stop));
    }
  });
  return true;
}

bool start_cloud_session_boot_check(BackgroundThreads& threads, const std::shared_ptr<AppState>& state,
                                    host::AppHandle app, AppTask check) {
  bool enabled = false;
  {
    // The lock covers only the read and is released before the thread is created. The flag is read
    // once, so switching the setting later neither starts nor stops the check from here.
    std::lock_guard lock(state->settings->mutex);
    enabled = state->settings->value.cloud_stt_enabled;
  }
  if (!enabled) return false;
  // try_start reports a failed creation through its result, so the caller sees false both for that
  // and for the setting being off.
  return threads.try_start(kCloudSessionBootCheckThread,
                           [state, app = std::move(app), check = std::move(check)](std::stop_token stop) {
                             if (check) {
                               check(app, std::move(stop));
                             } else {
                               // The default check gets no stop token, so a stop request does not
                               // reach it through this call; at exit the group's 3 s limit bounds
                               // the wait.
                               account::cloud_session_boot_check(app);
                             }
                           })
      .has_value();
}

bool start_overlay_liveness_watchdog(BackgroundThreads& threads, host::AppHandle app, AppTask watchdog) {
  return threads.try_start(kOverlayLivenessWatchdogThread,
                           [app = std::move(app), watchdog = std::move(watchdog)](std::stop_token stop) {
                             if (watchdog) {
                               watchdog(app, std::move(stop));
                             } else {
                               dictation::overlay_liveness_watchdog(app, std::move(stop));
                             }
                           })
      .has_value();
}

void start_initial_cloud_sync(BackgroundThreads& threads, std::shared_ptr<AppState> state, host::AppHandle app,
                              AppTask sync) {
  threads.start(kInitialCloudSyncThread,
                [state = std::move(state), app = std::move(app), sync = std::move(sync)](std::stop_token stop) {
                  if (sync) {
                    sync(app, std::move(stop));
                  } else {
                    // Runs without the token too, unlike a replacement task, which receives it.
                    notes::initial_cloud_sync(app);
                  }
                });
}

// Runs on the calling thread and returns nothing: any failure ends in the log.
void voice_profile_thread(const host::AppHandle& app, AppState& state, std::uint8_t level,
                          const VoiceProfileTask& task) {
  // The default value counts as success, and it stays that way when the generator succeeds.
  core::Status status;
  if (task) {
    status = task(app, state, level);
  } else if (auto made = telemetry::voice_profile_generate_task(app, level, /*force=*/false, /*notify=*/true); !made) {
    // Keeps just the error, so both branches end in the same plain status.
    status = core::fail(made.error());
  }
  if (!status) core::log::warn("quelby", "[Quelby] Voice profile generation skipped: {}", status.error().message);
}

}  // namespace quelby::app
