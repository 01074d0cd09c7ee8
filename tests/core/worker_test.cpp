#include "core/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "core/panic.h"
#include "core/thread.h"

namespace quelby::core {
namespace {

using namespace std::chrono_literals;

TEST(Worker, CooperativeBodyStopsAndJoins) {
  std::atomic<bool> saw_stop{false};
  Worker w("coop", [&](std::stop_token st) {
    wait_for_stop(st);
    saw_stop = true;
  });
  EXPECT_TRUE(w.active());
  EXPECT_TRUE(w.stop_and_join(10s));
  EXPECT_TRUE(saw_stop);
  EXPECT_FALSE(w.active());
  EXPECT_TRUE(w.stop_and_join(1ms));  // nothing left to join
}

TEST(Worker, BodyRunsUnderItsName) {
  std::promise<std::string> name;
  Worker w("named-worker-long-name", [&](std::stop_token) { name.set_value(current_thread_name()); });
  EXPECT_EQ(name.get_future().get(), "named-worker-lo");  // the 15-byte kernel limit
}

TEST(Worker, IgnoringTheStopTokenDoesNotBlockPastTheDeadline) {
  std::promise<void> release;
  auto released = release.get_future().share();
  {
    Worker stuck("stuck", [released](std::stop_token) { released.wait(); }, 30ms);
    EXPECT_FALSE(stuck.stop_and_join(30ms));
    EXPECT_FALSE(stuck.active());
    EXPECT_GE(reaper_pending(), 1u);

    // The destructor of a second stuck worker returns too (no terminate on a
    // joinable thread, no endless join).
    Worker also_stuck("also-stuck", [released](std::stop_token) { released.wait(); }, 30ms);
  }
  EXPECT_GE(reaper_pending(), 2u);
  release.set_value();
  EXPECT_TRUE(reaper_wait_idle(10s));
  EXPECT_EQ(reaper_pending(), 0u);
}

TEST(Worker, PanickingBodyRunsTheHookAndEndsOnlyItsThread) {
  std::mutex m;
  std::optional<std::string> seen;
  std::string seen_thread;
  auto previous = set_panic_hook([&](const PanicInfo& info) {
    std::lock_guard lock(m);
    seen = info.payload;
    seen_thread = current_thread_name();
  });
  Worker w("panicker", [](std::stop_token) { panic("worker went wrong"); });
  EXPECT_TRUE(w.stop_and_join(10s));
  EXPECT_TRUE(w.finished());
  set_panic_hook(previous);
  std::lock_guard lock(m);
  EXPECT_EQ(seen, "worker went wrong");
  EXPECT_EQ(seen_thread, "panicker");
}

TEST(Worker, AWorkerMayDropItsOwnHandle) {
  std::atomic<int> panics{0};
  auto previous = set_panic_hook([&](const PanicInfo&) { ++panics; });
  std::optional<Worker> slot;
  std::promise<void> go, dropped;
  auto go_f = go.get_future();
  slot.emplace("self-drop", [&](std::stop_token) {
    go_f.wait();
    slot.reset();  // joins itself: must neither deadlock nor throw
    dropped.set_value();
  });
  go.set_value();
  dropped.get_future().wait();
  EXPECT_TRUE(reaper_wait_idle(10s));
  set_panic_hook(previous);
  EXPECT_EQ(panics, 0);
}

TEST(Worker, MoveAssignmentStopsTheOldThreadFirst) {
  std::atomic<int> stopped{0};
  auto body = [&](std::stop_token st) {
    wait_for_stop(st);
    ++stopped;
  };
  Worker w("first", body);
  w = Worker("second", body);
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(w.name(), "second");
  EXPECT_TRUE(w.stop_and_join(10s));
  EXPECT_EQ(stopped, 2);
}

}  // namespace
}  // namespace quelby::core
