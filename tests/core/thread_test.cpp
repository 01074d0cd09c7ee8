/*
 * Runs real threads to check spawning, stopping, timed joins, interruptible sleeps and the reaper,
 * which joins threads their owner has let go of. Many bodies block on a Gate or a stop token, so
 * the test decides when they end. Gates are captured as shared pointers by value, since a body may
 * still use them after its test has returned. The reaper is shared between tests, so they compare
 * its count with a starting value or wait for it to be idle.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "core/thread.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::core {
namespace {

using namespace std::chrono_literals;

using test::Gate;
using test::own_stack_size;

TEST(StackThread, RunsNamedWithTheStackItAskedFor) {
  for (std::size_t want : {std::size_t{2} << 20, std::size_t{8} << 20}) {
    std::size_t got = 0;
    std::string name;
    auto t = try_spawn_with_stack("stack-probe", want, [&](std::stop_token) {
      got = own_stack_size();
      name = current_thread_name();
    });
    ASSERT_TRUE(t.has_value()) << t.error().message;
    // The body writes got and name without a lock, so they may be read only after this join.
    t->join();
    EXPECT_GE(got, want);
    // glibc may hand over a cached, larger stack; the size is a minimum.
    EXPECT_EQ(name, "stack-probe");
  }
}

TEST(StackThread, DestroyingRequestsStopAndJoins) {
  std::atomic<bool> saw_stop{false};
  {
    auto t = try_spawn_with_stack("stopper", 1 << 20, [&](std::stop_token stop) {
      // Returns only on a stop request, so the test would hang if the destructor joined without
      // asking first.
      wait_for_stop(stop);
      saw_stop = true;
    });
    ASSERT_TRUE(t.has_value());
    StackThread moved = std::move(*t);
    EXPECT_FALSE(t->joinable());
    EXPECT_TRUE(moved.joinable());
  }
  EXPECT_TRUE(saw_stop.load());
}

TEST(StackThread, ABoundedJoinGivesUpOnALateThreadAndTheReaperJoinsIt) {
  // They outlive the test if need be.
  auto release = std::make_shared<Gate>();
  auto ended = std::make_shared<Gate>();
  auto t = try_spawn_with_stack("late", 1 << 20, [release, ended](std::stop_token) {
    release->wait();
    ended->open();
  });
  ASSERT_TRUE(t.has_value());
  // The gate is still shut, so the thread cannot have ended and the 10 ms must run out. A join
  // that gives up leaves the handle joinable, which is what lets it go to reap_later.
  EXPECT_FALSE(t->join_for(10ms));
  EXPECT_TRUE(t->joinable());
  EXPECT_FALSE(t->finished());
  reap_later(std::move(*t));
  release->open();
  // Opening this gate is the body's last step, but the thread may still be winding down, so it
  // takes the idle wait below to see the join itself.
  EXPECT_TRUE(ended->wait());
  EXPECT_TRUE(reaper_wait_idle(10s));
}

TEST(StackThread, APanickingBodyEndsOnlyItsThread) {
  auto t = try_spawn_with_stack("panicky", 1 << 20, [](std::stop_token) { panic("thread boom"); });
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->join_for(10s));
  EXPECT_TRUE(t->finished());
}

TEST(StackThread, ARefusedStackSizeIsAnError) {
  auto t = try_spawn_with_stack("huge", std::size_t{1} << 62, [](std::stop_token) {});
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(t.error().message.find("failed to spawn thread"), std::string::npos);
}

TEST(SleepOrStop, AnswersWhetherTheFullTimePassed) {
  // An empty token can never be stopped, so the sleep runs its full time and answers true.
  EXPECT_TRUE(sleep_or_stop(1ms, {}));
  std::stop_source stopped;
  stopped.request_stop();
  // Would block for a day if a stop requested before the call went unnoticed.
  EXPECT_FALSE(sleep_or_stop(24h, stopped.get_token()));
  // A stop from another thread ends a long sleep at once.
  std::stop_source source;
  // Declared after source, so it is destroyed and joined first and never uses a dead stop source.
  // The stop may land before or during the sleep, and both must answer false.
  std::jthread stopper([&] { source.request_stop(); });
  EXPECT_FALSE(sleep_or_stop(24h, source.get_token()));
}

TEST(SleepOrStop, WaitForStopReturnsOnTheStopRequest) {
  std::stop_source source;
  std::jthread stopper([&] { source.request_stop(); });
  wait_for_stop(source.get_token());
  EXPECT_TRUE(source.stop_requested());
}

// One late thread that never ends must not hold up the joining of another.
TEST(Reaper, JoinsEachLateThreadWhenItEndsInAnyOrder) {
  auto first = std::make_shared<Gate>();
  auto second = std::make_shared<Gate>();
  test::LogCapture logs(log::LevelFilter::Info);
  auto a = try_spawn_with_stack("late-first", 0, [first](std::stop_token) { first->wait(); });
  auto b = try_spawn_with_stack("late-second", 0, [second](std::stop_token) { second->wait(); });
  ASSERT_TRUE(a.has_value() && b.has_value());
  const auto before = reaper_pending();
  reap_later(std::move(*a));
  reap_later(std::move(*b));
  EXPECT_EQ(reaper_pending(), before + 2);
  // Opened in the reverse order of the hand-over: a reaper that joined strictly in turn would
  // block on late-first and never log late-second.
  second->open();
  ASSERT_TRUE(logs.wait_count("[thread] reaper joined late thread 'late-second'", 1));
  // Polled, because the count may drop a moment after the line is logged.
  EXPECT_TRUE(test::eventually([&] { return reaper_pending() == before + 1; }));
  EXPECT_EQ(logs.count("late-first"), 0u);
  first->open();
  EXPECT_TRUE(reaper_wait_idle(10s));
  EXPECT_EQ(logs.count("[thread] reaper joined late thread 'late-first'"), 1u);
}

TEST(Reaper, JoinsAThreadNobodyWaitsForWithoutCallingItLate) {
  auto gate = std::make_shared<Gate>();
  test::LogCapture logs;
  logs.clear();
  auto t = try_spawn_with_stack("on-its-own", 0, [gate](std::stop_token) { gate->wait(); });
  ASSERT_TRUE(t);
  reap_when_done(std::move(*t));
  gate->open();
  ASSERT_TRUE(logs.wait_count("[thread] reaper joined 'on-its-own'", 1));
  EXPECT_EQ(logs.count("late thread 'on-its-own'"), 0u);
}

TEST(StackThread, TheSystemDefaultStackWhenNoneIsAskedFor) {
  pthread_attr_t attr;
  // Freshly initialised attributes carry the default stack size, so the test needs no fixed number
  // to compare with.
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  std::size_t want = 0;
  ::pthread_attr_getstacksize(&attr, &want);
  ::pthread_attr_destroy(&attr);
  std::size_t got = 0;
  auto t = try_spawn_with_stack("default-stack", 0, [&](std::stop_token) { got = own_stack_size(); });
  ASSERT_TRUE(t.has_value()) << t.error().message;
  t->join();
  EXPECT_GE(got, want);
}

}  // namespace
}  // namespace quelby::core
