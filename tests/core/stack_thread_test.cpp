/*
 * Starts real threads through try_spawn_with_stack and checks their stack size, name, stop
 * request, timed join and failure paths. Bodies report back through captured locals or a shared
 * latch, and the tests read those values only after a join or under the latch's mutex. A thread
 * that outlasts its timed join goes to reap_later, so it must own whatever it still touches.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/thread.h"

namespace quelby::core {
namespace {

using namespace std::chrono_literals;

// Measures the calling thread, so it has to run inside the spawned body. The 0 returned on failure
// makes the caller's lower-bound check fail instead of passing by luck.
std::size_t own_stack_size() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  ::pthread_attr_getstacksize(&attr, &size);
  ::pthread_attr_destroy(&attr);
  return size;
}

TEST(StackThread, RunsNamedWithTheStackItAskedFor) {
  for (std::size_t want : {std::size_t{2} << 20, std::size_t{8} << 20}) {
    std::size_t got = 0;
    std::string name;
    auto t = try_spawn_with_stack("stack-probe", want, [&](std::stop_token) {
      got = own_stack_size();
      name = current_thread_name();
    });
    ASSERT_TRUE(t.has_value()) << t.error().message;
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
      while (!stop.stop_requested()) std::this_thread::yield();
      saw_stop = true;
    });
    ASSERT_TRUE(t.has_value());
    // Ownership of the running thread moves here, so it is the destructor of moved that requests
    // the stop and joins. Without the request the body would spin for ever.
    StackThread moved = std::move(*t);
    EXPECT_FALSE(t->joinable());
    EXPECT_TRUE(moved.joinable());
  }
  EXPECT_TRUE(saw_stop.load());
}

TEST(StackThread, ABoundedJoinGivesUpOnALateThreadAndTheReaperJoinsIt) {
  struct Latch {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    bool ended = false;
  };
  auto latch = std::make_shared<Latch>();  // outlives the test if need be
  auto t = try_spawn_with_stack("late", 1 << 20, [latch](std::stop_token) {
    std::unique_lock lock(latch->m);
    latch->cv.wait(lock, [&] { return latch->release; });
    latch->ended = true;
    latch->cv.notify_all();
  });
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->join_for(10ms));
  EXPECT_TRUE(t->joinable());
  EXPECT_FALSE(t->finished());
  reap_later(std::move(*t));
  // Changing release under the mutex keeps the wake-up from slipping in between the body's check
  // and its wait. wait_for then drops the mutex so that the body can go on.
  std::unique_lock lock(latch->m);
  latch->release = true;
  latch->cv.notify_all();
  EXPECT_TRUE(latch->cv.wait_for(lock, 10s, [&] { return latch->ended; }));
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

}  // namespace
}  // namespace quelby::core
