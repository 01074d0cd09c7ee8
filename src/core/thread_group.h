#pragma once
// The one owner of a set of named threads with stop tokens. Finished threads
// are joined as new ones start, so a long-lived group stays small; stop_all
// stops every thread within one deadline and hands the late ones to the
// reaper (core::reap_later), so no owner's exit waits without a bound.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/thread.h"

namespace quelby::core {

using ThreadBody = std::move_only_function<void(std::stop_token)>;
// Creates one thread; tests inject one that refuses.
using ThreadSpawner = std::function<Result<StackThread>(std::string name, std::size_t stack_bytes, ThreadBody body)>;

struct ThreadGroupOptions {
  // The stack of every thread of the group; 0: the system's default.
  std::size_t stack_bytes = 0;
  // Unset: core::try_spawn_with_stack.
  ThreadSpawner spawner;
  // The bound of stop_all() without an argument, and of the destructor.
  std::chrono::milliseconds stop_deadline{3000};
  // Where the group's lines are logged.
  std::string log_target = "quelby_lib::thread";
  // How many names started_names() keeps, the oldest dropped first.
  std::size_t names_kept = std::numeric_limits<std::size_t>::max();
};

class ThreadGroup {
public:
  using Body = ThreadBody;
  using Spawner = ThreadSpawner;

  ThreadGroup();
  explicit ThreadGroup(ThreadGroupOptions options);
  ~ThreadGroup();  // stop_all()
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // A thread whose creation failure is the panic "failed to spawn thread".
  // Once stopping began, nothing starts and nothing panics.
  void start(std::string name, Body body);
  // A thread whose creation failure is logged and answered as the error; the
  // body then never runs. Refused too once stopping began.
  Status try_start(std::string name, Body body);

  // Requests stop on every thread, then joins each within what is left of
  // `deadline`; the late ones go to the reaper. Answers how many were late.
  // Threads started afterwards are refused. A thread of the group calling it
  // is handed to the reaper too (it cannot join itself), not counted late.
  std::size_t stop_all(std::chrono::milliseconds deadline);
  std::size_t stop_all() { return stop_all(options_.stop_deadline); }

  // Names of the threads started so far (finished ones included), in order.
  std::vector<std::string> started_names() const;
  // How many started threads have not returned yet.
  std::size_t running() const;
  // How many threads the group still holds: running, or ended and not yet
  // joined (that happens at the next start).
  std::size_t held() const;

private:
  void reap_finished_locked();

  ThreadGroupOptions options_;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::vector<StackThread> threads_;
  std::deque<std::string> names_;
};

}  // namespace quelby::core
