#include "host/async_runtime.h"

#include <deque>
#include <stdexcept>
#include <vector>

#include "core/log.h"
#include "core/panic.h"
#include "core/worker.h"

namespace quelby::host {

namespace {
constexpr std::string_view kAsyncRuntimeLog = "quelby_lib::host::async_runtime";
}

namespace detail {

void log_continuation_failure(std::string_view what) noexcept {
  try {
    core::log::error(kAsyncRuntimeLog, "[async] a job's continuation failed: {}", what);
  } catch (...) {
  }
}

struct RuntimeCore {
  AsyncRuntimeOptions options;
  mutable std::mutex m;
  std::condition_variable task_cv;      // the worker pool
  std::condition_variable blocking_cv;  // the blocking pool
  std::deque<AsyncRuntime::Task> tasks;
  std::deque<AsyncRuntime::Task> jobs;
  std::size_t idle_blocking = 0;
  bool stopping = false;
  std::vector<core::Worker> workers;
  std::vector<core::Worker> blocking;

  void run_loop(std::deque<AsyncRuntime::Task>& queue, std::condition_variable& cv, bool counts_idle,
                const std::stop_token& stop) {
    std::unique_lock lock(m);
    for (;;) {
      if (counts_idle) ++idle_blocking;
      cv.wait(lock, [&] { return stopping || stop.stop_requested() || !queue.empty(); });
      if (counts_idle) --idle_blocking;
      if (stopping || stop.stop_requested()) return;
      AsyncRuntime::Task task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        core::log::error(kAsyncRuntimeLog, "[async] a task failed: {}", core::describe_current_exception(kUnknownTaskFailure));
      }
      task = nullptr;  // release what it owns before waiting again
      lock.lock();
    }
  }
};

}  // namespace detail

AsyncRuntime::AsyncRuntime(AsyncRuntimeOptions options) : core_(std::make_shared<detail::RuntimeCore>()) {
  core_->options = options;
  if (core_->options.workers == 0) core_->options.workers = 1;
  if (core_->options.max_blocking == 0) core_->options.max_blocking = 1;
  auto c = core_;
  for (std::size_t i = 0; i < core_->options.workers; ++i) {
    core_->workers.emplace_back(
        "async-" + std::to_string(i),
        [c](std::stop_token stop) { c->run_loop(c->tasks, c->task_cv, false, stop); },
        core_->options.stop_deadline);
  }
}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

bool AsyncRuntime::spawn(Task task) {
  {
    std::lock_guard lock(core_->m);
    if (core_->stopping) return false;
    core_->tasks.push_back(std::move(task));
  }
  core_->task_cv.notify_one();
  return true;
}

void AsyncRuntime::submit_blocking(Task task) {
  std::unique_lock lock(core_->m);
  if (core_->stopping) {
    lock.unlock();
    return;  // dropping the job reports it cancelled
  }
  core_->jobs.push_back(std::move(task));
  // Grow while every started thread is busy, up to the cap; above it the
  // job waits in the queue.
  if (core_->idle_blocking < core_->jobs.size() && core_->blocking.size() < core_->options.max_blocking) {
    auto c = core_;
    core_->blocking.emplace_back(
        "blocking-" + std::to_string(core_->blocking.size()),
        [c](std::stop_token stop) { c->run_loop(c->jobs, c->blocking_cv, true, stop); },
        core_->options.stop_deadline);
  }
  lock.unlock();
  core_->blocking_cv.notify_one();
}

void AsyncRuntime::shutdown() {
  std::deque<Task> dropped_tasks;
  std::deque<Task> dropped_jobs;
  std::vector<core::Worker> workers;
  std::vector<core::Worker> blocking;
  {
    std::lock_guard lock(core_->m);
    core_->stopping = true;
    dropped_tasks.swap(core_->tasks);
    dropped_jobs.swap(core_->jobs);
    workers.swap(core_->workers);
    blocking.swap(core_->blocking);
  }
  core_->task_cv.notify_all();
  core_->blocking_cv.notify_all();
  // Dropped outside the lock: their destructors may answer calls or spawn.
  dropped_tasks.clear();
  dropped_jobs.clear();
  for (auto& w : workers) w.stop_and_join();
  for (auto& w : blocking) w.stop_and_join();
}

bool AsyncRuntime::stopping() const {
  std::lock_guard lock(core_->m);
  return core_->stopping;
}

std::size_t AsyncRuntime::blocking_threads() const {
  std::lock_guard lock(core_->m);
  return core_->blocking.size();
}

}  // namespace quelby::host
