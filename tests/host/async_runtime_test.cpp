/*
 * The tests use the runtime's two ways in: spawn() for tasks on the workers and spawn_blocking()
 * for jobs on a separate pool, whose outcome comes back through wait() or a continuation. Promises
 * hold jobs at known points, so the order of events doesn't rest on sleeps. The ten-second limits
 * turn most hangs into failures.
 */
#include "host/async_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/panic.h"
#include "core/thread.h"
#include "host/shell.h"
#include "support/test_support.h"

namespace quelby::host {
namespace {

using namespace std::chrono_literals;

TEST(AsyncRuntime, TasksRunOnNamedWorkers) {
  AsyncRuntime rt;
  // Carries the name out of the task; get() blocks until the task has set it.
  std::promise<std::string> name;
  ASSERT_TRUE(rt.spawn([&] { name.set_value(core::current_thread_name()); }));
  EXPECT_TRUE(name.get_future().get().starts_with("async-"));
  // A task that throws is logged; the worker goes on.
  ASSERT_TRUE(rt.spawn([] { throw std::runtime_error("boom"); }));
  std::promise<void> after;
  ASSERT_TRUE(rt.spawn([&] { after.set_value(); }));
  EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
}

// A plain value, a failed Result, an exception and a panic all come out of wait() as one Result. A
// job that itself returns a Result isn't wrapped twice: its error is read directly.
TEST(AsyncRuntime, BlockingJobsYieldTheirValueOrAPrintableFailure) {
  AsyncRuntime rt;
  auto value = rt.spawn_blocking([] { return 41 + 1; });
  auto result = rt.spawn_blocking([]() -> core::Result<std::string> { return core::fail(core::ErrorKind::Io, "disk gone"); });
  auto thrown = rt.spawn_blocking([]() -> int { throw std::runtime_error("parse failed"); });
  auto panicked = rt.spawn_blocking([] { core::panic("job panicked"); });
  EXPECT_EQ(value.wait().value(), 42);
  EXPECT_EQ(result.wait().error().message, "disk gone");
  EXPECT_EQ(thrown.wait().error().message, "parse failed");
  EXPECT_EQ(panicked.wait().error().message, "job panicked");
}

TEST(AsyncRuntime, TheBlockingPoolGrowsSoWaitingJobsDoNotStarveEachOther) {
  AsyncRuntimeOptions o;
  o.workers = 1;
  o.max_blocking = 8;
  AsyncRuntime rt(o);
  // Each job waits until all eight run at once: only a pool of eight passes.
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  std::vector<JoinHandle<bool>> jobs;
  for (int i = 0; i < 8; ++i) {
    jobs.push_back(rt.spawn_blocking([&] {
      std::unique_lock lock(m);
      ++inside;
      cv.notify_all();
      // Waiting releases the mutex, which lets the next job in. With a smaller pool the count
      // would stay below eight and the wait would return false at the deadline.
      return cv.wait_for(lock, 10s, [&] { return inside >= 8; });
    }));
  }
  for (auto& j : jobs) EXPECT_TRUE(j.wait().value());
  EXPECT_LE(rt.blocking_threads(), 8u);
}

TEST(AsyncRuntime, AfterShutdownWorkIsRefusedAndQueuedJobsAreCancelled) {
  AsyncRuntimeOptions o;
  o.max_blocking = 1;
  AsyncRuntime rt(o);
  std::promise<void> entered;
  std::promise<void> release;
  // A shared future can be copied into the job, which has to be copyable if it is stored in a
  // std::function.
  auto release_f = release.get_future().share();
  auto busy = rt.spawn_blocking([&entered, release_f] {
    entered.set_value();
    release_f.wait();
  });
  // Makes sure the only thread is taken before the next job is queued; otherwise that job might
  // run.
  entered.get_future().wait();
  auto queued = rt.spawn_blocking([] { return 1; });  // waits: the one thread is busy
  // Runs on its own thread because the busy job is still waiting for `release`, which this test
  // sets only after seeing the cancellation.
  std::thread stopper([&] { rt.shutdown(); });
  EXPECT_EQ(queued.wait().error().message, "task was cancelled");
  release.set_value();
  stopper.join();
  // The job that was already running finishes normally; only the queued one is cancelled.
  EXPECT_TRUE(busy.wait().has_value());
  EXPECT_FALSE(rt.spawn([] {}));
  EXPECT_EQ(rt.spawn_blocking([] { return 2; }).wait().error().message, "task was cancelled");
}

// The handle kept from inside the block outlives the app, so the runtime can still be asked about
// its state after the app has stopped it.
TEST(AsyncRuntime, TheAppStopsItsRuntimeWhenDropped) {
  AsyncRuntime* rt = nullptr;
  std::optional<AppHandle> kept;
  {
    ShellBuilder b;
    auto app = b.build();
    ASSERT_TRUE(app.has_value());
    kept.emplace(app->handle());
    rt = &kept->runtime();
    EXPECT_FALSE(rt->stopping());
    EXPECT_EQ(rt->spawn_blocking([] { return 5; }).wait().value(), 5);
  }
  EXPECT_TRUE(kept->runtime().stopping());
  EXPECT_FALSE(kept->runtime().spawn([] {}));
}

// Covers both orders: a continuation attached before the job ends and one attached afterwards.
// Each adds one outcome and the name of the thread it ran on.
TEST(AsyncRuntime, AContinuationTakesTheOutcomeOnceWhereverTheJobEnds) {
  AsyncRuntime rt;
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> outcomes;
    std::vector<std::string> threads;
    void add(std::string outcome) {
      std::lock_guard lock(m);
      outcomes.push_back(std::move(outcome));
      threads.push_back(core::current_thread_name());
      cv.notify_all();
    }
    bool wait_for(std::size_t n) {
      std::unique_lock lock(m);
      return cv.wait_for(lock, 10s, [&] { return outcomes.size() >= n; });
    }
  };
  // Shared ownership keeps the record alive for as long as a continuation holds it.
  auto seen = std::make_shared<Seen>();
  auto text = [](const core::Result<int>& r) { return r ? std::to_string(*r) : "error: " + r.error().message; };

  // Ending later: on the job's own thread.
  std::promise<void> go;
  // The job waits for `go`, so the continuation is certain to be attached before the job ends.
  auto later = rt.spawn_blocking([f = go.get_future().share()] {
    f.wait();
    return 7;
  });
  std::move(later).then([seen, text](const core::Result<int>& r) { seen->add(text(r)); });
  go.set_value();
  ASSERT_TRUE(seen->wait_for(1));

  // Ended already: at once, here.
  auto done = rt.spawn_blocking([]() -> core::Result<int> { return core::fail(core::ErrorKind::Io, "disk gone"); });
  // Only when the outcome is in does then() take the other path, the immediate one.
  ASSERT_TRUE(test::eventually([&] { return done.ready(); }));
  std::move(done).then([seen, text](const core::Result<int>& r) { seen->add(text(r)); });
  // There is no wait here: the second outcome must be present as soon as then() returns.
  ASSERT_EQ(seen->outcomes.size(), 2u);

  std::lock_guard lock(seen->m);
  EXPECT_EQ(seen->outcomes, (std::vector<std::string>{"7", "error: disk gone"}));
  EXPECT_TRUE(seen->threads[0].starts_with("blocking-")) << seen->threads[0];
  EXPECT_EQ(seen->threads[1], core::current_thread_name());
}

TEST(AsyncRuntime, AJobDroppedUnrunTellsItsContinuationItWasCancelled) {
  AsyncRuntimeOptions o;
  o.max_blocking = 1;
  AsyncRuntime rt(o);
  std::promise<void> entered;
  std::promise<void> release;
  auto busy = rt.spawn_blocking([&entered, f = release.get_future().share()] {
    entered.set_value();
    f.wait();
  });
  // Without this the second job could reach the thread first and run instead of being dropped.
  entered.get_future().wait();
  std::promise<std::string> outcome;
  // Queued behind the busy job on the one thread, then dropped by the stop.
  rt.spawn_blocking([] { return 1; }).then([&](core::Result<int> r) {
    outcome.set_value(r ? "ran" : r.error().message);
  });
  std::thread stopper([&] { rt.shutdown(); });
  auto f = outcome.get_future();
  // Checked before `release` is set, so the cancellation must arrive while the busy job still
  // holds the thread.
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  release.set_value();
  stopper.join();
  EXPECT_EQ(f.get(), "task was cancelled");
}

// With a single worker, a task that blocked on its job would keep the next task from running. Here
// the first task only attaches a continuation and returns.
TEST(AsyncRuntime, ATaskWaitingForABlockingJobThroughAContinuationLeavesItsWorkerFree) {
  AsyncRuntimeOptions o;
  o.workers = 1;
  AsyncRuntime rt(o);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<int> answer;
  ASSERT_TRUE(rt.spawn([&] {
    rt.spawn_blocking([released] {
      released.wait();
      // A failed or cancelled job would show up as -1 rather than 5.
      return 5;
    }).then([&](core::Result<int> r) { answer.set_value(r.value_or(-1)); });
  }));
  // The one worker runs another task while the first one's job still waits.
  std::promise<void> other;
  ASSERT_TRUE(rt.spawn([&] { other.set_value(); }));
  EXPECT_EQ(other.get_future().wait_for(10s), std::future_status::ready);
  // Released only after the other task was given its chance; releasing earlier would hide a
  // blocked worker.
  release.set_value();
  auto a = answer.get_future();
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(a.get(), 5);
}

}  // namespace
}  // namespace quelby::host
