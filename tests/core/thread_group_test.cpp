#include "core/thread_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/panic.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::core {
namespace {

using namespace std::chrono_literals;

using test::Gate;
using test::own_stack_size;

// What each thread saw of itself, once it got going.
struct SeenThreads {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> names;
  std::vector<std::size_t> stacks;
  void record() {
    {
      std::lock_guard lock(m);
      names.push_back(current_thread_name());
      stacks.push_back(own_stack_size());
    }
    cv.notify_all();
  }
  bool wait(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return names.size() >= n; });
  }
};

ThreadGroupOptions with_stack(std::size_t bytes) {
  ThreadGroupOptions o;
  o.stack_bytes = bytes;
  return o;
}

ThreadGroupOptions keeping_names(std::size_t n) {
  ThreadGroupOptions o;
  o.names_kept = n;
  return o;
}

ThreadGroupOptions refusing() {
  ThreadGroupOptions o;
  o.spawner = [](std::string, std::size_t, ThreadBody) -> Result<StackThread> {
    return fail(ErrorKind::Unavailable, "no threads left");
  };
  return o;
}

TEST(ThreadGroup, RunsNamedThreadsOnTheGroupsStackUntilStopped) {
  for (std::size_t stack : {std::size_t{2} << 20, std::size_t{8} << 20}) {
    SCOPED_TRACE(stack);
    SeenThreads seen;
    ThreadGroup group(with_stack(stack));
    auto body = [&](std::stop_token stop) {
      seen.record();
      wait_for_stop(stop);
    };
    group.start("alpha", body);
    ASSERT_TRUE(group.try_start("beta", body));
    ASSERT_TRUE(seen.wait(2));
    EXPECT_EQ(group.running(), 2u);
    EXPECT_EQ(group.started_names(), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(group.stop_all(10s), 0u);
    EXPECT_EQ(group.running(), 0u);
    std::lock_guard lock(seen.m);
    std::sort(seen.names.begin(), seen.names.end());
    EXPECT_EQ(seen.names, (std::vector<std::string>{"alpha", "beta"}));
    // glibc may hand over a cached, larger stack; the size is a minimum.
    for (auto got : seen.stacks) EXPECT_GE(got, stack);
  }
}

TEST(ThreadGroup, FinishedThreadsAreReapedAsNewOnesStart) {
  ThreadGroup group(keeping_names(3));
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(group.try_start("one-shot-" + std::to_string(i), [](std::stop_token) {}));
    ASSERT_TRUE(test::eventually([&] { return group.running() == 0; }));
  }
  // Only the last one can still be held; the others were joined on the way.
  EXPECT_LE(group.held(), 1u);
  EXPECT_EQ(group.started_names(), (std::vector<std::string>{"one-shot-37", "one-shot-38", "one-shot-39"}));
}

TEST(ThreadGroup, StopAllIsBoundedAndHandsALateThreadToTheReaper) {
  auto gate = std::make_shared<Gate>();  // outlives the test if need be
  test::LogCapture logs(log::LevelFilter::Info);
  {
    ThreadGroup group;
    group.start("polite", [](std::stop_token stop) { wait_for_stop(stop); });
    group.start("stubborn", [gate](std::stop_token) { gate->wait(); });
    // Long enough for the polite one on a loaded machine; the stubborn one
    // still misses it, and stop_all returns all the same.
    EXPECT_EQ(group.stop_all(1000ms), 1u);
    EXPECT_EQ(logs.count("[threads] thread 'stubborn' did not stop in time; left to the reaper"), 1u);
    EXPECT_GE(reaper_pending(), 1u);
    // Nothing starts once stopping began, and start() does not panic for it.
    EXPECT_FALSE(group.try_start("late", [](std::stop_token) {}));
    group.start("later", [](std::stop_token) {});
    EXPECT_EQ(group.started_names(), (std::vector<std::string>{"polite", "stubborn"}));
  }  // the destructor's stop has nothing left to wait for
  gate->open();
  EXPECT_TRUE(reaper_wait_idle(10s));
  EXPECT_EQ(logs.count("[thread] reaper joined late thread 'stubborn'"), 1u);
}

TEST(ThreadGroup, AThreadStoppingItsOwnGroupIsNotJoinedByItself) {
  auto group = std::make_shared<ThreadGroup>();
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::size_t> late;
  group->start("self-stop", [&, group](std::stop_token) {
    const auto n = group->stop_all(10s);  // would deadlock joining itself
    std::lock_guard lock(m);
    late = n;
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return late.has_value(); }));
    EXPECT_EQ(*late, 0u);
  }
  group.reset();  // the thread holds the last reference until it ends
  EXPECT_TRUE(reaper_wait_idle(10s));
}

TEST(ThreadGroup, ARefusedThreadIsAnErrorForTryStartAndAPanicForStart) {
  ThreadGroup group(refusing());
  test::LogCapture logs(log::LevelFilter::Info);
  bool ran = false;
  auto started = group.try_start("show-window-fallback", [&](std::stop_token) { ran = true; });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "no threads left");
  EXPECT_EQ(logs.count("could not start thread 'show-window-fallback': no threads left"), 1u);
  try {
    group.start("reminders", [&](std::stop_token) { ran = true; });
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "failed to spawn thread");
  }
  EXPECT_FALSE(ran);
  EXPECT_TRUE(group.started_names().empty());
  EXPECT_EQ(group.stop_all(), 0u);
}

}  // namespace
}  // namespace quelby::core
