#include "app/background_threads.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <utility>

#include "account/announcements.h"
#include "boards/boards_state.h"
#include "boards/boards_sync.h"
#include "core/log.h"
#include "core/panic.h"
#include "dictation/dictation_state.h"
#include "dictation/overlay_timer.h"
#include "notes/notes_state.h"
#include "notes/notes_sync.h"
#include "settings/settings_state.h"
#include "settings/settings_sync.h"
#include "telemetry/voice_profile.h"

namespace quelby::app {

namespace {

constexpr std::string_view kTarget = "quelby_lib::app::background_threads";

core::Result<core::StackThread> spawn_default(std::string name, BackgroundThreads::Body body) {
  return core::try_spawn_with_stack(std::move(name), BackgroundThreads::kStackBytes, std::move(body));
}

// A body that throws counts as a failed pass instead of ending the thread.
core::Status run_body(const char* what, const SyncBody& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return core::fail(core::ErrorKind::Internal, fmt::format("{} sync threw: {}", what, e.what()));
  } catch (...) {
    return core::fail(core::ErrorKind::Internal, fmt::format("{} sync threw", what));
  }
}

void drain(core::WakeChannel& receiver) {
  while (receiver.try_recv()) {
  }
}

void spawn_sync(BackgroundThreads& threads, const char* name, const char* what, std::shared_ptr<AppState> state,
                std::shared_ptr<core::WakeChannel> receiver, SyncThreadOptions options, SyncBody default_body) {
  SyncBody body = options.body ? std::move(options.body) : std::move(default_body);
  threads.start(name, [state = std::move(state), receiver = std::move(receiver), body = std::move(body),
                       loop = std::move(options.loop), what](std::stop_token stop) {
    run_sync_loop(what, *receiver, body, loop, std::move(stop));
  });
}

}  // namespace

bool sleep_stoppable(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  return !cv.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

BackgroundThreads::BackgroundThreads() : spawner_(spawn_default) {}

BackgroundThreads::BackgroundThreads(Spawner spawner) : spawner_(spawner ? std::move(spawner) : Spawner(spawn_default)) {}

BackgroundThreads::~BackgroundThreads() { stop_all(); }

void BackgroundThreads::start(std::string name, Body body) {
  if (!try_start(name, std::move(body))) {
    std::lock_guard lock(mutex_);
    if (!stopping_) core::panic("failed to spawn thread");
  }
}

bool BackgroundThreads::try_start(std::string name, Body body) {
  std::lock_guard lock(mutex_);
  if (stopping_) {
    core::log::debug(kTarget, "[Quelby] thread '{}' not started: shutting down", name);
    return false;
  }
  // Finished one-shot threads (launch links, voice profiles) are joined here
  // so the list does not grow with the process's age; join does not block.
  for (std::size_t i = 0; i < threads_.size();) {
    if (threads_[i].finished()) {
      threads_[i].join();
      threads_.erase(threads_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  auto thread = spawner_(name, std::move(body));
  if (!thread) {
    core::log::warn(kTarget, "[Quelby] could not start thread '{}': {}", name, thread.error().message);
    return false;
  }
  threads_.push_back(std::move(*thread));
  names_.push_back(std::move(name));
  return true;
}

std::size_t BackgroundThreads::stop_all(std::chrono::milliseconds deadline) {
  std::vector<core::StackThread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads = std::move(threads_);
    threads_.clear();
  }
  for (auto& t : threads) t.request_stop();
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::size_t late = 0;
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.is_current()) {
      core::reap_later(std::move(t));
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!t.join_for(std::max(left, std::chrono::milliseconds(0)))) {
      core::log::warn(kTarget, "[Quelby] thread '{}' did not stop in time; left to the reaper", t.name());
      core::reap_later(std::move(t));
      ++late;
    }
  }
  return late;
}

std::vector<std::string> BackgroundThreads::started_names() const {
  std::lock_guard lock(mutex_);
  return names_;
}

std::size_t BackgroundThreads::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(threads_.begin(), threads_.end(), [](const core::StackThread& t) { return !t.finished(); }));
}

void run_sync_loop(const char* what, core::WakeChannel& receiver, const SyncBody& body, const SyncLoopOptions& options,
                   std::stop_token stop) {
  for (;;) {
    if (!receiver.recv(stop)) return;  // closed and drained, or stopping
    drain(receiver);
    if (options.merge_window.count() > 0) {
      const auto until = core::WakeChannel::Clock::now() + options.merge_window;
      for (;;) {
        auto more = receiver.recv(stop, until);
        if (more) continue;
        if (more.error() == core::ChannelError::Cancelled) return;
        break;  // window over, or closed: still run this pass
      }
    }
    auto backoff = options.backoff_initial;
    for (;;) {
      auto status = run_body(what, body);
      if (status) break;
      core::log::warn(kTarget, "[Quelby] {} sync failed: {}; retrying in {} s", what, status.error().message,
                      std::chrono::duration_cast<std::chrono::seconds>(backoff).count());
      if (!options.sleep(backoff, stop)) return;
      if (receiver.is_closed()) return;
      drain(receiver);  // the retry covers wakes that came meanwhile
      backoff = std::min(backoff * 2, options.backoff_max);
    }
  }
}

void spawn_reminder_thread(BackgroundThreads& threads, std::shared_ptr<AppState> state, host::AppHandle app) {
  threads.start(kReminderThread, [state = std::move(state), app = std::move(app)](std::stop_token stop) {
    notes::reminder_scheduler_loop(app, std::move(stop));
  });
}

void spawn_announcements_thread(BackgroundThreads& threads, host::AppHandle app) {
  threads.start(kAnnouncementsThread, [app = std::move(app)](std::stop_token) { account::remote_announcements_fetch(app); });
}

void spawn_notification_seed_thread(BackgroundThreads& threads, host::AppHandle app) {
  threads.start(kNotificationSeedThread, [app = std::move(app)](std::stop_token) {
    core::log::debug(kTarget, "[Quelby] notification seed: no inbox yet, nothing seeded");
  });
}

void spawn_notes_sync_thread(BackgroundThreads& threads, std::shared_ptr<AppState> state, host::AppHandle app,
                             std::shared_ptr<core::WakeChannel> receiver, SyncThreadOptions options) {
  spawn_sync(threads, kNotesSyncThread, "notes", std::move(state), std::move(receiver), std::move(options),
             [app = std::move(app)] { return notes::notes_sync_pass(app); });
}

void spawn_boards_sync_thread(BackgroundThreads& threads, std::shared_ptr<AppState> state, host::AppHandle app,
                              std::shared_ptr<core::WakeChannel> receiver, SyncThreadOptions options) {
  spawn_sync(threads, kBoardsSyncThread, "boards", std::move(state), std::move(receiver), std::move(options),
             [app = std::move(app)] { return boards::boards_sync_pass(app); });
}

void spawn_settings_sync_thread(BackgroundThreads& threads, std::shared_ptr<AppState> state, host::AppHandle app,
                                std::shared_ptr<core::WakeChannel> receiver, SyncThreadOptions options) {
  spawn_sync(threads, kSettingsSyncThread, "settings", std::move(state), std::move(receiver), std::move(options),
             [app = std::move(app)] { return settings::settings_sync_pass(app); });
}

void start_sync_threads(BackgroundThreads& threads, const std::shared_ptr<AppState>& state,
                        const host::AppHandle& app) {
  auto notes = core::make_wake_channel();
  auto boards = core::make_wake_channel();
  auto settings = core::make_wake_channel();
  state->notes->notes_sync_wake.put(std::move(notes.sender));
  state->boards->boards_sync_wake.put(std::move(boards.sender));
  state->settings->settings_sync_wake.put(std::move(settings.sender));
  spawn_notes_sync_thread(threads, state, app, std::move(notes.receiver));
  spawn_boards_sync_thread(threads, state, app, std::move(boards.receiver));
  spawn_settings_sync_thread(threads, state, app, std::move(settings.receiver));
}

bool spawn_overlay_timer_thread(BackgroundThreads& threads, host::AppHandle app, OverlayTimerLoop loop) {
  auto state = app.state<AppState>();
  if (!state) {
    core::log::error(kTarget, "[Quelby] application state is not registered; overlay timer not started");
    return false;
  }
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
    std::lock_guard lock(state->settings->mutex);
    enabled = state->settings->value.cloud_stt_enabled;
  }
  if (!enabled) return false;
  return threads.try_start(kCloudSessionBootCheckThread,
                           [state, app = std::move(app), check = std::move(check)](std::stop_token stop) {
                             if (check) {
                               check(app, std::move(stop));
                             } else {
                               account::cloud_session_boot_check(app);
                             }
                           });
}

bool start_overlay_liveness_watchdog(BackgroundThreads& threads, host::AppHandle app, AppTask watchdog) {
  return threads.try_start(kOverlayLivenessWatchdogThread,
                           [app = std::move(app), watchdog = std::move(watchdog)](std::stop_token stop) {
                             if (watchdog) {
                               watchdog(app, std::move(stop));
                             } else {
                               dictation::overlay_liveness_watchdog(app, std::move(stop));
                             }
                           });
}

void start_initial_cloud_sync(BackgroundThreads& threads, std::shared_ptr<AppState> state, host::AppHandle app,
                              AppTask sync) {
  threads.start(kInitialCloudSyncThread,
                [state = std::move(state), app = std::move(app), sync = std::move(sync)](std::stop_token stop) {
                  if (sync) {
                    sync(app, std::move(stop));
                  } else {
                    notes::initial_cloud_sync(app);
                  }
                });
}

void voice_profile_thread(const host::AppHandle& app, AppState& state, std::uint8_t level,
                          const VoiceProfileTask& task) {
  auto status = task ? task(app, state, level)
                     : telemetry::voice_profile_generate_task(app, level, /*force=*/false, /*notify=*/true);
  if (!status) core::log::warn("quelby", "[Quelby] Voice profile generation skipped: {}", status.error().message);
}

}  // namespace quelby::app
