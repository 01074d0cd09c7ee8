#pragma once
// A named background thread with a stop token and a bounded join.
// A worker that does not end within the join deadline is handed to the
// process-wide reaper (core::reap_later), which joins it whenever it does
// end and logs its name, so neither stop_and_join nor the destructor ever
// blocks past the deadline nor destroys a joinable thread.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "core/thread.h"

namespace quelby::core {

class Worker {
public:
  using Body = std::function<void(std::stop_token)>;
  static constexpr std::chrono::milliseconds kDefaultJoinDeadline{5000};

  Worker() = default;  // holds no thread
  // Starts the thread at once. A failure to create it is a panic
  // "failed to spawn thread".
  Worker(std::string name, Body body, std::chrono::milliseconds join_deadline = kDefaultJoinDeadline);
  ~Worker();  // stop_and_join(join deadline)
  Worker(Worker&& other) noexcept;
  Worker& operator=(Worker&& other) noexcept;  // stops and joins the old thread first
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  const std::string& name() const { return name_; }
  bool active() const { return thread_.joinable(); }  // started and not yet joined or handed over
  bool finished() const;                              // the body has returned (or panicked)
  void request_stop();
  std::stop_token stop_token() const;

  // Requests stop and waits at most `deadline` for the body to return.
  // true: joined (or there was nothing to join). false: handed to the reaper.
  bool stop_and_join(std::chrono::milliseconds deadline);
  bool stop_and_join() { return stop_and_join(join_deadline_); }

private:
  std::string name_;
  std::chrono::milliseconds join_deadline_{kDefaultJoinDeadline};
  // Outlives a hand-over to the reaper, so finished() stays true to the body.
  std::shared_ptr<std::atomic<bool>> done_;
  StackThread thread_;
};

}  // namespace quelby::core
