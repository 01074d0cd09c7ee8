#include "core/worker.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "core/thread.h"

namespace quelby::core {

struct Worker::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::function<void()> on_done;  // set by the reaper once it owns the thread

  void mark_done() {
    std::function<void()> notify;
    {
      std::lock_guard lock(mutex);
      done = true;
      notify = on_done;
    }
    cv.notify_all();
    if (notify) notify();
  }
};

namespace {

constexpr std::string_view kTarget = "quelby_lib::worker";

// Joins the threads whose owners gave up waiting for them. Never destroyed:
// at process exit a thread that is still stuck must neither be joined nor be
// destroyed joinable.
class Reaper {
public:
  void adopt(std::string name, std::shared_ptr<Worker::State> state, std::jthread thread) {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
    }
    orphans_.push_back(Orphan{std::move(name), state, std::move(thread)});
    {
      std::lock_guard slock(state->mutex);
      state->on_done = [this] { wake(); };
      if (state->done) wakeups_ = true;
    }
    cv_.notify_all();
  }

  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return orphans_.size() + joining_;
  }

  bool wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return idle_cv_.wait_for(lock, timeout, [&] { return orphans_.empty() && joining_ == 0; });
  }

private:
  struct Orphan {
    std::string name;
    std::shared_ptr<Worker::State> state;
    std::jthread thread;
  };

  void wake() {
    {
      std::lock_guard lock(mutex_);
      wakeups_ = true;
    }
    cv_.notify_all();
  }

  void loop(std::stop_token stop) {
    set_thread_name("worker-reaper");
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      cv_.wait(lock, [&] { return wakeups_ || stop.stop_requested(); });
      wakeups_ = false;
      std::vector<Orphan> finished;
      for (auto it = orphans_.begin(); it != orphans_.end();) {
        bool done;
        {
          std::lock_guard slock(it->state->mutex);
          done = it->state->done;
        }
        if (done) {
          finished.push_back(std::move(*it));
          it = orphans_.erase(it);
        } else {
          ++it;
        }
      }
      joining_ += finished.size();
      lock.unlock();
      for (auto& o : finished) {
        o.thread.join();
        log::info(kTarget, "[worker] reaper joined late thread '{}'", o.name);
      }
      lock.lock();
      joining_ -= finished.size();
      idle_cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::vector<Orphan> orphans_;
  std::size_t joining_ = 0;
  bool wakeups_ = false;
  std::jthread thread_;
};

Reaper& reaper() {
  static auto* r = new Reaper;
  return *r;
}

}  // namespace

Worker::Worker(std::string name, Body body, std::chrono::milliseconds join_deadline)
    : name_(std::move(name)), join_deadline_(join_deadline), state_(std::make_shared<State>()) {
  thread_ = spawn_named(name_, [state = state_, body = std::move(body)](std::stop_token stop) {
    struct MarkDone {
      State& s;
      ~MarkDone() { s.mark_done(); }
    } mark{*state};
    body(std::move(stop));
  });
}

Worker::~Worker() { stop_and_join(join_deadline_); }

Worker::Worker(Worker&& other) noexcept
    : name_(std::move(other.name_)),
      join_deadline_(other.join_deadline_),
      state_(std::move(other.state_)),
      thread_(std::move(other.thread_)) {}

Worker& Worker::operator=(Worker&& other) noexcept {
  if (this != &other) {
    stop_and_join(join_deadline_);
    name_ = std::move(other.name_);
    join_deadline_ = other.join_deadline_;
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

bool Worker::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

void Worker::request_stop() {
  if (thread_.joinable()) thread_.request_stop();
}

std::stop_token Worker::stop_token() const { return thread_.get_stop_token(); }

bool Worker::stop_and_join(std::chrono::milliseconds deadline) {
  if (!thread_.joinable()) return true;
  thread_.request_stop();
  if (thread_.get_id() == std::this_thread::get_id()) {
    // A worker dropping its own handle cannot join itself; it ends right after.
    reaper().adopt(name_, state_, std::move(thread_));
    return false;
  }
  bool done;
  {
    std::unique_lock lock(state_->mutex);
    done = state_->cv.wait_for(lock, deadline, [&] { return state_->done; });
  }
  if (done) {
    thread_.join();
    return true;
  }
  log::warn(kTarget, "[worker] thread '{}' did not stop within {} ms; handed to the reaper", name_,
            deadline.count());
  reaper().adopt(name_, state_, std::move(thread_));
  return false;
}

std::size_t reaper_pending() { return reaper().pending(); }

bool reaper_wait_idle(std::chrono::milliseconds timeout) {
  // Both reapers: late workers and late threads started with a chosen stack.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!reaper().wait_idle(timeout)) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return stack_reaper_wait_idle(std::max(left, std::chrono::milliseconds(0)));
}

}  // namespace quelby::core
