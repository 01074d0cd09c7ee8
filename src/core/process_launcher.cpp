/*
 * Runs each spawn on one long-lived thread: spawn queues a job under the mutex, run takes the jobs
 * in order of arrival, and a future carries the result back to the waiting caller. The destructor
 * stops and joins that thread.
 */
#include "core/process_launcher.h"

#include <future>

#include "core/thread.h"

namespace quelby::core {

ProcessLauncher::~ProcessLauncher() {
  if (thread_.joinable()) {
    thread_.request_stop();
    cv_.notify_all();
    thread_.join();
  }
}

Result<Process> ProcessLauncher::spawn(ProcessOptions options) {
  options.end_with_parent = true;
  // Shared because std::function needs a copyable callable, while a packaged_task can only be
  // moved.
  auto task = std::make_shared<std::packaged_task<Result<Process>()>>(
      [options = std::move(options)] { return Process::spawn(options); });
  auto result = task->get_future();
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    jobs_.emplace_back([task] { (*task)(); });
  }
  cv_.notify_all();
  return result.get();
}

ProcessLauncher& process_launcher() {
  // Never destroyed: a destroyed launcher's thread would take its children along.
  static ProcessLauncher* const launcher = new ProcessLauncher;
  return *launcher;
}

void ProcessLauncher::run(std::stop_token stop) {
  set_thread_name("proc-launcher");
  std::unique_lock lock(mutex_);
  while (true) {
    // A stop request also ends this wait, but jobs still queued run first: the loop returns only
    // on an empty queue.
    cv_.wait(lock, stop, [this] { return !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopped
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace quelby::core
