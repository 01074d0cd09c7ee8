/*
 * Keeps a list of threads under one lock and ties their lives to the group. A start first joins
 * the threads that have ended, then creates the new one, all with the lock held. Stopping closes
 * the group for good, takes the whole list out under that lock and joins the threads without it.
 */
#include "core/thread_group.h"

#include <algorithm>
#include <utility>

#include "core/log.h"
#include "core/panic.h"

namespace quelby::core {

ThreadGroup::ThreadGroup() : ThreadGroup(ThreadGroupOptions{}) {}

ThreadGroup::ThreadGroup(ThreadGroupOptions options) : options_(std::move(options)) {
  if (!options_.spawner) options_.spawner = &try_spawn_with_stack;
}

ThreadGroup::~ThreadGroup() { stop_all(); }

void ThreadGroup::start(std::string name, Body body) {
  if (try_start(std::move(name), std::move(body))) return;
  // try_start has released the lock by now. Asking stopping_ here keeps a refusal during shutdown
  // silent, while a real failure panics.
  std::lock_guard lock(mutex_);
  if (!stopping_) panic("failed to spawn thread");
}

Status ThreadGroup::try_start(std::string name, Body body) {
  // Held while the thread is created, so stop_all cannot miss one that is
  // being started.
  std::lock_guard lock(mutex_);
  if (stopping_) {
    log::debug(options_.log_target, "[threads] thread '{}' not started: shutting down", name);
    return fail(ErrorKind::Unavailable, "shutting down");
  }
  reap_finished_locked();
  auto thread = options_.spawner(name, options_.stack_bytes, std::move(body));
  if (!thread) {
    log::warn(options_.log_target, "[threads] could not start thread '{}': {}", name, thread.error().message);
    return fail(std::move(thread.error()));
  }
  threads_.push_back(std::move(*thread));
  if (options_.names_kept > 0) {
    if (names_.size() == options_.names_kept) names_.pop_front();
    names_.push_back(std::move(name));
  }
  return ok();
}

void ThreadGroup::reap_finished_locked() {
  // Their bodies have returned: join does not block.
  std::erase_if(threads_, [](StackThread& t) {
    if (!t.finished()) return false;
    t.join();
    return true;
  });
}

std::size_t ThreadGroup::stop_all(std::chrono::milliseconds deadline) {
  std::vector<StackThread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Taken out in the same locked step that sets stopping_, so no thread can be added behind it.
    // The joins then run unlocked, since a body that is still ending may call running() or
    // try_start(), which need this lock.
    threads.swap(threads_);
  }
  // Every stop request first, so the threads wind down side by side.
  for (auto& t : threads) t.request_stop();
  // One deadline for all: if the first join uses 2000 ms of 3000, the rest share 1000.
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::size_t late = 0;
  for (auto& t : threads) {
    // Copied first, because a late thread is moved to the reaper and t then has no name.
    const std::string name = t.name();
    if (stop_and_join_until(t, until) == JoinOutcome::Late) {
      log::warn(options_.log_target, "[threads] thread '{}' did not stop in time; left to the reaper", name);
      ++late;
    }
  }
  return late;
}

std::vector<std::string> ThreadGroup::started_names() const {
  std::lock_guard lock(mutex_);
  return {names_.begin(), names_.end()};
}

std::size_t ThreadGroup::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(threads_.begin(), threads_.end(), [](const StackThread& t) { return !t.finished(); }));
}

std::size_t ThreadGroup::held() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace quelby::core
