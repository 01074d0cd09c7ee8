#pragma once
// Named threads whose bodies run under the panic guard.
#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/panic.h"
#include "core/result.h"

namespace quelby::core {

// Names the calling thread; names longer than 15 bytes are cut (the kernel
// limit), never at a UTF-8 continuation byte.
void set_thread_name(std::string_view name);

// The calling thread's name as the kernel knows it.
std::string current_thread_name();

// The stop token of the calling thread: the one its owner stops it with
// (every thread started here, so every ThreadGroup's and Worker's), or one a
// ThreadStopScope set; an empty token elsewhere. What the thread waits on
// outside the process (HTTP exchanges, child programs run to their end) ends
// once it is requested, so no owner's stop waits for a server or a program.
std::stop_token this_thread_stop_token();

// Makes `stop` the calling thread's stop token for the scope's life (the
// outer one back after it).
class ThreadStopScope {
public:
  explicit ThreadStopScope(std::stop_token stop);
  ~ThreadStopScope();
  ThreadStopScope(const ThreadStopScope&) = delete;
  ThreadStopScope& operator=(const ThreadStopScope&) = delete;

private:
  std::stop_token outer_;
};

// Starts a named std::jthread. fn takes either a std::stop_token or nothing.
// An exception escaping fn runs the panic hook and ends only that thread.
// Failure to create the thread answers an error value.
template <class Fn>
Result<std::jthread> try_spawn_named(std::string name, Fn&& fn) {
  try {
    return std::jthread([name = std::move(name), fn = std::forward<Fn>(fn)](std::stop_token stop) mutable {
      set_thread_name(name);
      const ThreadStopScope scope(stop);
      run_guarded([&] {
        if constexpr (std::is_invocable_v<Fn&, std::stop_token>) {
          fn(std::move(stop));
        } else {
          fn();
        }
      });
    });
  } catch (const std::system_error& e) {
    return fail(ErrorKind::Unavailable, std::string("failed to spawn thread: ") + e.what());
  }
}

// As try_spawn_named; a failure to create the thread is a panic
// "failed to spawn thread".
template <class Fn>
std::jthread spawn_named(std::string name, Fn&& fn) {
  auto t = try_spawn_named(std::move(name), std::forward<Fn>(fn));
  if (!t) panic("failed to spawn thread");
  return std::move(*t);
}

// Sleeps for `duration` unless `stop` is requested first. True when the full
// time passed, false when stopped.
bool sleep_or_stop(std::chrono::milliseconds duration, std::stop_token stop);
// The same, replaceable: tests inject a fake clock.
using SleepOrStop = std::function<bool(std::chrono::milliseconds duration, std::stop_token stop)>;

// Blocks until `stop` is requested (the body of a thread with nothing to do
// until shutdown).
void wait_for_stop(std::stop_token stop);

// A joinable thread started with a chosen stack size, with the stop-token
// semantics of std::jthread: destroying or assigning over a joinable one
// requests stop and joins (from the thread itself: hands it to reap_later).
class StackThread {
public:
  struct Shared;  // between the thread and its owner

  StackThread() = default;
  ~StackThread();
  StackThread(StackThread&& other) noexcept;
  StackThread& operator=(StackThread&& other) noexcept;
  StackThread(const StackThread&) = delete;
  StackThread& operator=(const StackThread&) = delete;

  bool joinable() const { return joinable_; }
  void request_stop();
  std::stop_token get_stop_token() const;
  // The body has returned (or panicked); join() then does not block.
  bool finished() const;
  const std::string& name() const;
  // True when the caller is this thread.
  bool is_current() const;
  void join();
  // Joins if the thread ends within `timeout`; false (still joinable) if not.
  bool join_for(std::chrono::milliseconds timeout);

private:
  friend Result<StackThread> try_spawn_with_stack(std::string, std::size_t,
                                                  std::move_only_function<void(std::stop_token)>);
  friend void reap_later(StackThread thread);
  friend void reap_when_done(StackThread thread);
  std::shared_ptr<Shared> shared_;
  unsigned long handle_ = 0;  // pthread_t
  bool joinable_ = false;
};

// Starts a named thread whose stack is `stack_bytes` (rounded up as the
// system needs; 0: the system's default). The body runs under the panic
// guard like try_spawn_named. An error when the system refuses the thread or
// the stack size.
Result<StackThread> try_spawn_with_stack(std::string name, std::size_t stack_bytes,
                                         std::move_only_function<void(std::stop_token)> fn);

// The process-wide reaper: joins, on a thread of its own, each thread an
// owner gave up waiting for, as soon as that thread ends (in any order), and
// logs its name. No owner blocks past its deadline and no thread is left
// unjoined. Never destroyed: at exit a thread still stuck is neither joined
// nor destroyed joinable.
void reap_later(StackThread thread);
// The same for a thread nobody waits for by design (it ends on its own):
// joined when it ends, logged at debug level only.
void reap_when_done(StackThread thread);

// Threads handed to the reaper and not yet joined.
std::size_t reaper_pending();
// Waits until the reaper has joined (and logged) every thread handed to it,
// at most `timeout`; true when none is left.
bool reaper_wait_idle(std::chrono::milliseconds timeout);

// How a bounded join ended.
enum class JoinOutcome {
  Joined,  // ended in time (or there was nothing to join)
  Late,    // missed the deadline: handed to the reaper
  Own,     // the caller's own thread, which cannot join itself: handed to the reaper
};
// Requests stop and joins `thread` if it ends before `deadline`; otherwise
// hands it to the reaper. The caller logs a late one in its own words.
JoinOutcome stop_and_join_until(StackThread& thread, std::chrono::steady_clock::time_point deadline);

}  // namespace quelby::core
