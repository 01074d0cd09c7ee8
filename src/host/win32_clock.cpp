#include "host/win32_clock.h"

#include <iterator>
#include <utility>

namespace quelby::host::win32 {

std::uint32_t Clock::tick_count() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now() - start_).count();
  return static_cast<std::uint32_t>(ms);
}

void RealClock::sleep_for(duration d) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return shut_down_; });
}

void RealClock::shutdown() {
  {
    std::lock_guard lock(mu_);
    shut_down_ = true;
  }
  cv_.notify_all();
}

bool RealClock::is_shut_down() const {
  std::lock_guard lock(mu_);
  return shut_down_;
}

namespace {
// Far enough from the epoch of the steady clock that "a reading earlier than
// an entry" can be set up by tests without going below zero.
constexpr auto kVirtualStart = std::chrono::hours(24);
}  // namespace

VirtualClock::VirtualClock(Mode mode)
    : mode_(mode),
      now_(time_point{} + kVirtualStart),
      system_now_(std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 55)) {
  start_ = now_;
}

Clock::time_point VirtualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::system_clock::time_point VirtualClock::system_now() const {
  std::lock_guard lock(mu_);
  return system_now_;
}

void VirtualClock::sleep_for(duration d) {
  SleepObserver observer;
  {
    std::lock_guard lock(mu_);
    ++sleeps_;
    slept_ += d;
    observer = observer_;
  }
  if (observer) observer(d);
  std::unique_lock lock(mu_);
  if (shut_down_) return;
  if (d <= duration::zero()) return;
  const time_point deadline = now_ + d;
  if (mode_ == Mode::Auto) {
    system_now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline - now_);
    now_ = deadline;
    cv_.notify_all();
    return;
  }
  auto it = deadlines_.insert(deadline);
  cv_.notify_all();  // wait_for_sleepers
  cv_.wait(lock, [&] { return shut_down_ || now_ >= deadline || mode_ == Mode::Auto; });
  if (!shut_down_ && now_ < deadline) {  // switched to Auto while asleep
    system_now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline - now_);
    now_ = deadline;
  }
  deadlines_.erase(it);
  cv_.notify_all();
}

void VirtualClock::shutdown() {
  {
    std::lock_guard lock(mu_);
    shut_down_ = true;
  }
  cv_.notify_all();
}

bool VirtualClock::is_shut_down() const {
  std::lock_guard lock(mu_);
  return shut_down_;
}

void VirtualClock::set_mode(Mode mode) {
  {
    std::lock_guard lock(mu_);
    mode_ = mode;
  }
  cv_.notify_all();
}

void VirtualClock::advance(duration d) {
  {
    std::lock_guard lock(mu_);
    if (d > duration::zero()) {
      now_ += d;
      system_now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }
  }
  cv_.notify_all();
}

bool VirtualClock::advance_to_next_deadline() {
  {
    std::lock_guard lock(mu_);
    if (deadlines_.empty()) return false;
    const time_point next = *deadlines_.begin();
    if (next > now_) {
      system_now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(next - now_);
      now_ = next;
    }
  }
  cv_.notify_all();
  return true;
}

void VirtualClock::set_system_time(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  system_now_ = t;
}

void VirtualClock::set_sleep_observer(SleepObserver observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

std::size_t VirtualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return deadlines_.size();
}

std::size_t VirtualClock::waiting_sleepers() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::distance(deadlines_.upper_bound(now_), deadlines_.end()));
}

bool VirtualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return deadlines_.size() >= n; });
}

std::uint64_t VirtualClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

Clock::duration VirtualClock::slept() const {
  std::lock_guard lock(mu_);
  return slept_;
}

}  // namespace quelby::host::win32
