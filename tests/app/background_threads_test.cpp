#include "app/background_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "boards/boards_state.h"
#include "core/panic.h"
#include "core/worker.h"
#include "dictation/dictation_state.h"
#include "notes/jobs/sync_worker.h"
#include "notes/notes_state.h"
#include "notifications/notifications_state.h"
#include "settings/settings_state.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::app {
namespace {

using test::kWaitLimit;
using std::chrono::milliseconds;

// Counts passes of a sync body and lets a test hold a pass open.
class Probe {
public:
  // The pass is counted and announced before it waits on the hold, so wait_passes() can return
  // while the pass is still open; tests use that to have a worker that is surely busy. The wait
  // releases the mutex, which keeps the other methods usable meanwhile. A planned failure is used
  // up only after the hold ends.
  core::Status pass() {
    std::unique_lock lock(mutex_);
    ++passes_;
    thread_name_ = core::current_thread_name();
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    if (failures_left_ > 0) {
      --failures_left_;
      return core::fail(core::ErrorKind::Unavailable, "cloud unreachable");
    }
    return core::ok();
  }
  // Wakes the waiters as well, since a pass may be sleeping on this very flag.
  void hold(bool on) {
    std::lock_guard lock(mutex_);
    hold_ = on;
    cv_.notify_all();
  }
  void fail_next(int n) {
    std::lock_guard lock(mutex_);
    failures_left_ = n;
  }
  // Asks for at least n passes, because the worker may have gone further by the time the waiter
  // wakes. It gives false once kWaitLimit is over.
  bool wait_passes(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWaitLimit, [&] { return passes_ >= n; });
  }
  int passes() {
    std::lock_guard lock(mutex_);
    return passes_;
  }
  std::string thread_name() {
    std::lock_guard lock(mutex_);
    return thread_name_;
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int passes_ = 0;
  int failures_left_ = 0;
  bool hold_ = false;
  std::string thread_name_;
};

using test::eventually;

// The app is built but never run: the threads need its handle and the managed state, not a running
// loop.
class BackgroundThreadsTest : public ::testing::Test {
protected:
  BackgroundThreadsTest() {
    state_ = app_state_new(settings::app_settings_default());
    host::ShellBuilder b;
    manage_app_state(b, state_);
    auto built = b.build();
    // EXPECT and not ASSERT, because ASSERT returns from the function and gtest does not allow
    // that in a constructor.
    EXPECT_TRUE(built.has_value());
    app_.emplace(std::move(*built));
  }

  host::AppHandle handle() { return app_->handle(); }

  // The workers' loop around a probe, with the given settle window.
  static SyncThreadOptions options_for(Probe& probe, milliseconds settle = milliseconds(0)) {
    SyncThreadOptions o;
    // The real worker loop with only its body replaced, so merging, waking and stopping are the
    // genuine behaviour.
    o.worker = [&probe, settle](core::WakeChannel& r, std::stop_token stop) {
      // The result of the pass is dropped, so a planned failure does not reach the loop.
      notes::sync_worker_loop("test", r, settle, [&probe] { (void)probe.pass(); }, std::move(stop));
    };
    return o;
  }

  std::shared_ptr<AppState> state_;
  std::optional<host::App> app_;
  BackgroundThreads threads_;  // declared last: stopped before the app goes
};

using SyncSpawner = void (*)(BackgroundThreads&, std::shared_ptr<AppState>, host::AppHandle,
                             std::shared_ptr<core::WakeChannel>, SyncThreadOptions);
// Lets one test run the same checks on each sync thread: the expected name, the function that
// starts it and the slot that wakes it.
struct SyncKind {
  const char* thread;
  SyncSpawner spawn;
  core::WakeSlot& (*slot)(AppState&);
};
// The lambdas capture nothing, which is what allows them to convert to the plain function pointers
// in the table.
const SyncKind kSyncKinds[] = {
    {kNotesSyncThread, spawn_notes_sync_thread, [](AppState& s) -> core::WakeSlot& { return s.notes->notes_sync_wake; }},
    {kBoardsSyncThread, spawn_boards_sync_thread,
     [](AppState& s) -> core::WakeSlot& { return s.boards->boards_sync_wake; }},
    {kSettingsSyncThread, spawn_settings_sync_thread,
     [](AppState& s) -> core::WakeSlot& { return s.settings->settings_sync_wake; }},
};

TEST_F(BackgroundThreadsTest, EachSyncThreadRunsItsBodyWhenWoken) {
  for (const auto& kind : kSyncKinds) {
    SCOPED_TRACE(kind.thread);
    Probe probe;
    // Declared after the probe and so destroyed before it; the worker holds a reference to the
    // probe.
    BackgroundThreads threads;
    auto pair = core::make_wake_channel();
    kind.slot(*state_).put(pair.sender);
    // Drops the local sender, so the wakes below can only travel by way of the slot.
    pair.sender = core::WakeSender{};
    kind.spawn(threads, state_, handle(), pair.receiver, options_for(probe));
    EXPECT_EQ(probe.passes(), 0);  // nothing runs before a wake
    ASSERT_TRUE(kind.slot(*state_).wake());
    ASSERT_TRUE(probe.wait_passes(1));
    // Thread names are cut to 15 bytes by the kernel, so a longer name would not compare equal
    // here.
    EXPECT_EQ(probe.thread_name(), kind.thread);
    ASSERT_TRUE(kind.slot(*state_).wake());
    ASSERT_TRUE(probe.wait_passes(2));
    EXPECT_EQ(threads.stop_all(), 0u);
  }
}

TEST_F(BackgroundThreadsTest, NineWakesWhileBusyQueueEightAndStillSync) {
  Probe probe;
  auto pair = core::make_wake_channel();
  state_->notes->notes_sync_wake.put(pair.sender);
  spawn_notes_sync_thread(threads_, state_, handle(), pair.receiver, options_for(probe));
  // Set before the first wake, so that the first pass is certain to stop inside the body.
  probe.hold(true);
  ASSERT_TRUE(state_->notes->notes_sync_wake.wake());
  // By now the first wake has left the queue, so all its places are free for the nine that follow.
  ASSERT_TRUE(probe.wait_passes(1));  // busy inside the first pass
  int accepted = 0;
  // A wake gives true when it is queued, which adds 1. Of nine, eight fit and the ninth is
  // refused; refusal does no harm, as the queued ones already ensure another pass.
  for (int i = 0; i < 9; ++i) accepted += state_->notes->notes_sync_wake.wake();
  EXPECT_EQ(accepted, 8);
  probe.hold(false);
  ASSERT_TRUE(probe.wait_passes(2));
  // The eight queued wakes were merged into one pass.
  ASSERT_TRUE(eventually([&] { return pair.receiver->size() == 0; }));
  EXPECT_EQ(threads_.stop_all(), 0u);
  // One pass that was held open and one for the eight merged wakes, counted after the thread has
  // been stopped.
  EXPECT_EQ(probe.passes(), 2);
}

TEST_F(BackgroundThreadsTest, AFailedCycleWaitsForTheNextWake) {
  Probe probe;
  probe.fail_next(1);
  auto pair = core::make_wake_channel();
  spawn_boards_sync_thread(threads_, state_, handle(), pair.receiver, options_for(probe));
  ASSERT_TRUE(pair.sender.wake());
  ASSERT_TRUE(probe.wait_passes(1));
  // A check that something does not happen, so it takes the full 200 ms: without a new wake there
  // must be no second pass.
  EXPECT_FALSE(eventually([&] { return probe.passes() > 1; }, milliseconds(200)));
  ASSERT_TRUE(pair.sender.wake());
  ASSERT_TRUE(probe.wait_passes(2));
}

TEST_F(BackgroundThreadsTest, AThrowingCycleIsLoggedNotADeadThread) {
  std::atomic<int> calls{0};
  SyncThreadOptions options;
  options.worker = [&calls](core::WakeChannel& r, std::stop_token stop) {
    notes::sync_worker_loop("settings", r, milliseconds(0), [&calls] {
      // fetch_add gives the value before the addition, so only the first call sees 0 and throws;
      // the second runs through.
      if (calls.fetch_add(1) == 0) throw std::runtime_error("boom");
    }, std::move(stop));
  };
  auto pair = core::make_wake_channel();
  test::LogCapture logs(core::log::LevelFilter::Info);
  spawn_settings_sync_thread(threads_, state_, handle(), pair.receiver, std::move(options));
  ASSERT_TRUE(pair.sender.wake());
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  // The second wake is the real proof: a thread that died of the exception could not serve it.
  ASSERT_TRUE(pair.sender.wake());
  ASSERT_TRUE(eventually([&] { return calls.load() == 2; }));
  EXPECT_EQ(threads_.running(), 1u);
  // The word "settings" in the line is the name given to the loop above, and "boom" is the text of
  // the exception.
  EXPECT_EQ(logs.count("[Quelby] settings sync threw: boom"), 1u);
}

TEST_F(BackgroundThreadsTest, WakesWithinTheMergeWindowMakeOnePass) {
  Probe probe;
  auto pair = core::make_wake_channel();
  // A window of a minute keeps the pass from starting by itself, so all three wakes fall into it.
  spawn_notes_sync_thread(threads_, state_, handle(), pair.receiver, options_for(probe, milliseconds(60000)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pair.sender.wake());
  // Closing ends the window early; the merged pass still runs, then the thread ends.
  pair.sender = core::WakeSender{};
  ASSERT_TRUE(probe.wait_passes(1));
  // Ends without a stop request: losing its last sender is enough.
  ASSERT_TRUE(eventually([&] { return threads_.running() == 0; }));
  EXPECT_EQ(probe.passes(), 1);
}

TEST_F(BackgroundThreadsTest, ASyncThreadEndsWhenItsLastSenderGoes) {
  Probe probe;
  auto pair = core::make_wake_channel();
  spawn_boards_sync_thread(threads_, state_, handle(), pair.receiver, options_for(probe));
  ASSERT_EQ(threads_.running(), 1u);
  pair.sender = core::WakeSender{};
  ASSERT_TRUE(eventually([&] { return threads_.running() == 0; }));
  // Closing the channel is not a wake, so a thread that was never woken ends without a pass.
  EXPECT_EQ(probe.passes(), 0);
}

TEST_F(BackgroundThreadsTest, StartSyncThreadsFillsTheThreeSlots) {
  // No options are given here, so the threads run with their default bodies, and the function has
  // to make the channels and fill the slots itself.
  start_sync_threads(threads_, state_, handle());
  EXPECT_TRUE(state_->notes->notes_sync_wake.wake());
  EXPECT_TRUE(state_->boards->boards_sync_wake.wake());
  EXPECT_TRUE(state_->settings->settings_sync_wake.wake());
  auto names = threads_.started_names();
  // Names are kept in the order of starting, so this also fixes the order notes, boards, settings.
  EXPECT_EQ(names, (std::vector<std::string>{kNotesSyncThread, kBoardsSyncThread, kSettingsSyncThread}));
  EXPECT_EQ(threads_.stop_all(milliseconds(5000)), 0u);
  EXPECT_EQ(threads_.running(), 0u);
}

TEST_F(BackgroundThreadsTest, OverlayTimerStartsOncePerProcess) {
  std::atomic<int> loops{0};
  auto loop = [&](host::AppHandle, std::stop_token stop) {
    loops.fetch_add(1);
    // Keeps the loop alive until it is stopped, so the later attempts meet a timer that is still
    // running.
    core::wait_for_stop(std::move(stop));
  };
  std::atomic<int> started{0};
  {
    // Two threads try at the same time, and the end of the block joins both. Each adds its true or
    // false to the sum, so exactly one success gives 1.
    std::jthread a([&] { started += spawn_overlay_timer_thread(threads_, handle(), loop); });
    std::jthread b([&] { started += spawn_overlay_timer_thread(threads_, handle(), loop); });
  }
  EXPECT_EQ(started.load(), 1);
  EXPECT_FALSE(spawn_overlay_timer_thread(threads_, handle(), loop));
  // The mark lives in the shared dictation state and not in the thread owner.
  EXPECT_TRUE(state_->dictation->overlay_timer_started.load());
  EXPECT_EQ(threads_.started_names(), std::vector<std::string>{kOverlayTimerThread});
  ASSERT_TRUE(eventually([&] { return loops.load() == 1; }));
  EXPECT_EQ(threads_.stop_all(), 0u);
}

TEST_F(BackgroundThreadsTest, CloudSessionBootCheckOnlyWithCloudSpeechOn) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    {
      std::lock_guard lock(state_->settings->mutex);
      state_->settings->value.cloud_stt_enabled = on;
    }
    // A new owner for each round, so names from one round cannot appear in the other.
    BackgroundThreads threads;
    std::atomic<bool> ran{false};
    std::string name;
    std::mutex m;
    // The answer tells whether a thread was started, which must equal the setting.
    EXPECT_EQ(start_cloud_session_boot_check(threads, state_, handle(),
                                             [&](const host::AppHandle&, std::stop_token) {
                                               std::lock_guard lock(m);
                                               name = core::current_thread_name();
                                               ran = true;
                                             }),
              on);
    // True at once when nothing was started, and otherwise when the check has finished, so the
    // same line serves both rounds.
    ASSERT_TRUE(eventually([&] { return threads.running() == 0; }));
    EXPECT_EQ(ran.load(), on);
    std::lock_guard lock(m);
    if (on) {
      EXPECT_EQ(threads.started_names(), std::vector<std::string>{kCloudSessionBootCheckThread});
      // The owner keeps the full name while the running thread sees the cut one:
      // "cloud-session-boot-check" becomes "cloud-session-b".
      EXPECT_EQ(name, std::string(kCloudSessionBootCheckThread).substr(0, 15));  // the kernel keeps 15 bytes
    } else {
      EXPECT_TRUE(threads.started_names().empty());
    }
  }
}

TEST_F(BackgroundThreadsTest, WatchdogRemindersAndInitialSyncRunUntilStoppedOrDone) {
  start_overlay_liveness_watchdog(threads_, handle());  // these two wait for the stop request
  spawn_reminder_thread(threads_, state_, handle());
  std::atomic<int> syncs{0};
  start_initial_cloud_sync(threads_, state_, handle(), [&](const host::AppHandle&, std::stop_token) { ++syncs; });
  // Three were started; the initial sync runs once and ends, which leaves the two that wait for a
  // stop.
  ASSERT_TRUE(eventually([&] { return syncs.load() == 1 && threads_.running() == 2; }));
  // The finished sync thread is still listed, as names are not removed when a thread ends.
  EXPECT_EQ(threads_.started_names(),
            (std::vector<std::string>{kOverlayLivenessWatchdogThread, kReminderThread, kInitialCloudSyncThread}));
  EXPECT_EQ(threads_.stop_all(), 0u);
  EXPECT_EQ(threads_.running(), 0u);
}

TEST_F(BackgroundThreadsTest, TheSeedThreadWelcomesTheFirstStartOnceAfterItsWait) {
  test::TempDir config;
  ::setenv("QUELBY_CONFIG_DIR", config.path().c_str(), 1);
  std::atomic<int> waits{0};
  // Returns at once, so the eight seconds are checked as a number and not waited for. Answering
  // true lets the thread go on to its work.
  auto sleep = [&](milliseconds d, std::stop_token) {
    EXPECT_EQ(d, std::chrono::seconds(8));
    ++waits;
    return true;
  };
  spawn_notification_seed_thread(threads_, handle(), sleep);
  ASSERT_TRUE(eventually([&] { return waits.load() == 1 && threads_.running() == 0; }));
  spawn_notification_seed_thread(threads_, handle(), sleep);  // the next start
  // Each start waits once, so the second makes the count 2, whether or not it adds anything.
  ASSERT_TRUE(eventually([&] { return waits.load() == 2 && threads_.running() == 0; }));
  const auto store = state_->notifications->inbox.load();
  ::unsetenv("QUELBY_CONFIG_DIR");
  EXPECT_TRUE(store.seeded);
  // Two starts but a single item: the second start must not welcome the user again.
  ASSERT_EQ(store.items.size(), 1u);
  EXPECT_EQ(store.items[0].title, "Discover how people use Quelby");
  EXPECT_EQ(threads_.started_names(), (std::vector<std::string>{kNotificationSeedThread, kNotificationSeedThread}));
}

// The builder is given no state, so there is no mark to claim and the function has to answer false
// without starting the body.
TEST(OverlayTimer, WithoutAppStateNothingStarts) {
  host::ShellBuilder b;
  auto app = b.build();
  ASSERT_TRUE(app.has_value());
  BackgroundThreads threads;
  EXPECT_FALSE(spawn_overlay_timer_thread(threads, app->handle(), [](host::AppHandle, std::stop_token) {}));
  EXPECT_TRUE(threads.started_names().empty());
}

// The named threads' creation failure is logged and skipped; every other
// thread's is the panic.
TEST_F(BackgroundThreadsTest, WhenNoThreadCanBeCreatedOnlyTheNamedOnesAreSkipped) {
  // Replaces thread creation with a function that always fails, so the shortage does not depend on
  // the machine.
  BackgroundThreads threads([](std::string, std::size_t, BackgroundThreads::Body) -> core::Result<core::StackThread> {
    return core::fail(core::ErrorKind::Unavailable, "no threads left");
  });
  {
    std::lock_guard lock(state_->settings->mutex);
    // Cloud speech has to be on, or the false expected below would come from the setting and not
    // from the failed creation.
    state_->settings->value.cloud_stt_enabled = true;
  }
  test::LogCapture logs(core::log::LevelFilter::Info);
  EXPECT_FALSE(start_cloud_session_boot_check(threads, state_, handle()));
  EXPECT_FALSE(start_overlay_liveness_watchdog(threads, handle()));
  EXPECT_EQ(logs.count("could not start thread 'cloud-session-boot-check': no threads left"), 1u);
  EXPECT_EQ(logs.count("could not start thread 'overlay-liveness-watchdog': no threads left"), 1u);
  // Wrapped as functions so that one loop can try each start and expect the same panic from it.
  const std::function<void()> unnamed[] = {
      [&] { spawn_reminder_thread(threads, state_, handle()); },
      [&] { spawn_notes_sync_thread(threads, state_, handle(), core::make_wake_channel().receiver); },
      [&] { start_initial_cloud_sync(threads, state_, handle()); },
  };
  for (const auto& start : unnamed) {
    try {
      start();
      // Reached only if the start returned normally. ADD_FAILURE records that and the loop still
      // tries the others.
      ADD_FAILURE() << "no panic";
    } catch (const core::Panic& p) {
      EXPECT_EQ(p.message(), "failed to spawn thread");
    }
  }
  EXPECT_TRUE(threads.started_names().empty());
}

TEST_F(BackgroundThreadsTest, VoiceProfileErrorIsLoggedOnceAtWarn) {
  test::LogCapture logs(core::log::LevelFilter::Info);
  std::uint8_t seen = 0;
  // Called directly on the test's thread, so seen can be a plain variable and the log can be read
  // straight afterwards.
  voice_profile_thread(handle(), *state_, 3, [&](const host::AppHandle&, AppState&, std::uint8_t level) {
    seen = level;
    return core::fail(core::ErrorKind::Invalid, "not enough dictated text");
  });
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(logs.count("[Quelby] Voice profile generation skipped: not enough dictated text"), 1u);
  // The level in front and the line break behind pin the whole message, which the count above does
  // not.
  EXPECT_NE(logs.text().find(" WARN quelby: [Quelby] Voice profile generation skipped: not enough dictated text\n"),
            std::string::npos);

  voice_profile_thread(handle(), *state_, 3,
                       [](const host::AppHandle&, AppState&, std::uint8_t) { return core::ok(); });
  // Still 1 after a run that succeeded: success adds no such line.
  EXPECT_EQ(logs.count("Voice profile generation skipped"), 1u);
}

}  // namespace
}  // namespace quelby::app
