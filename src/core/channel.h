#pragma once
// A close-aware multi-producer multi-consumer queue, bounded or unbounded.
// After close() senders fail at once; receivers still drain what is queued
// and then learn that the channel is closed.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <utility>

namespace quelby::core {

enum class ChannelError {
  Full,       // try_send on a bounded channel with no room
  Empty,      // try_recv with nothing queued
  Closed,     // closed (for recv: closed and drained)
  Timeout,    // the deadline passed first
  Cancelled,  // the stop token was triggered first
};

std::string_view channel_error_name(ChannelError e);

template <class T>
class Channel {
public:
  using Clock = std::chrono::steady_clock;
  using Deadline = Clock::time_point;
  static constexpr std::size_t kUnbounded = 0;

  // capacity 0 means unbounded.
  explicit Channel(std::size_t capacity = kUnbounded) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Never blocks. On failure the argument is left untouched, so the caller
  // still owns a move-only value.
  template <class U>
  std::expected<void, ChannelError> try_send(U&& value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return std::unexpected(ChannelError::Closed);
      if (full_locked()) return std::unexpected(ChannelError::Full);
      items_.emplace_back(std::forward<U>(value));
    }
    not_empty_.notify_one();
    return {};
  }

  // Waits for room until the deadline or the stop token, whichever comes first.
  template <class U>
  std::expected<void, ChannelError> send(U&& value, std::stop_token stop = {},
                                         Deadline deadline = Deadline::max()) {
    {
      std::unique_lock lock(mutex_);
      auto ready = [&] { return closed_ || !full_locked(); };
      if (!wait_locked(not_full_, lock, stop, deadline, ready)) {
        if (closed_) return std::unexpected(ChannelError::Closed);
        return std::unexpected(stop.stop_requested() ? ChannelError::Cancelled : ChannelError::Timeout);
      }
      if (closed_) return std::unexpected(ChannelError::Closed);
      items_.emplace_back(std::forward<U>(value));
    }
    not_empty_.notify_one();
    return {};
  }

  std::expected<T, ChannelError> try_recv() {
    std::unique_lock lock(mutex_);
    if (items_.empty()) return std::unexpected(closed_ ? ChannelError::Closed : ChannelError::Empty);
    return pop_locked(lock);
  }

  std::expected<T, ChannelError> recv(std::stop_token stop = {}, Deadline deadline = Deadline::max()) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return closed_ || !items_.empty(); };
    if (!wait_locked(not_empty_, lock, stop, deadline, ready)) {
      return std::unexpected(stop.stop_requested() ? ChannelError::Cancelled : ChannelError::Timeout);
    }
    if (items_.empty()) return std::unexpected(ChannelError::Closed);
    return pop_locked(lock);
  }

  template <class Rep, class Period>
  std::expected<T, ChannelError> recv_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    return recv(std::move(stop), Clock::now() + timeout);
  }

  // Wakes every waiter. Idempotent.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

private:
  bool full_locked() const { return capacity_ != kUnbounded && items_.size() >= capacity_; }

  T pop_locked(std::unique_lock<std::mutex>& lock) {
    T value = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return value;
  }

  template <class Pred>
  static bool wait_locked(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                          std::stop_token& stop, Deadline deadline, Pred ready) {
    if (deadline == Deadline::max()) return cv.wait(lock, stop, ready);
    return cv.wait_until(lock, stop, deadline, ready);
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace quelby::core
