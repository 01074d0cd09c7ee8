#pragma once
// The clock of the simulated desktop: the monotonic time, the wall time and
// the plain sleeps the input code makes (Sleep, waitable timers). The
// program runs on the real clock; tests use a virtual one, so a 60 s hold or
// a 250 ms wait costs no real time.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

namespace quelby::host::win32 {

class Clock {
public:
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual std::chrono::system_clock::time_point system_now() const = 0;
  // Returns when `d` has passed, or at once after shutdown().
  virtual void sleep_for(duration d) = 0;
  // Every sleep in progress and every later one returns at once; used when
  // the desktop ends so no thread stays parked on it.
  virtual void shutdown() = 0;
  virtual bool is_shut_down() const = 0;

  // Milliseconds since the clock's start, as GetTickCount gives them.
  std::uint32_t tick_count() const;

protected:
  time_point start_ = std::chrono::steady_clock::now();
};

class RealClock final : public Clock {
public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(duration d) override;
  void shutdown() override;
  bool is_shut_down() const override;

private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool shut_down_ = false;
};

// Time moves only when told. Manual: sleepers wait until advance() carries
// the time past their deadline. Auto: a sleep moves the time forward by its
// own length and returns at once (for code that sleeps on one thread only).
class VirtualClock final : public Clock {
public:
  enum class Mode { Manual, Auto };
  // Called on the sleeping thread, with the length asked for, before it
  // sleeps: a test acts "during" a wait through it.
  using SleepObserver = std::function<void(duration)>;

  explicit VirtualClock(Mode mode = Mode::Manual);

  time_point now() const override;
  std::chrono::system_clock::time_point system_now() const override;
  void sleep_for(duration d) override;
  void shutdown() override;
  bool is_shut_down() const override;

  void set_mode(Mode mode);
  // Moves the time forward and wakes the sleepers whose deadline it reaches.
  void advance(duration d);
  // Moves to the earliest sleeper's deadline (if any); answers whether one woke.
  bool advance_to_next_deadline();
  void set_system_time(std::chrono::system_clock::time_point t);
  void set_sleep_observer(SleepObserver observer);

  // Threads sleeping on the clock at this moment.
  std::size_t sleepers() const;
  // Of those, the ones whose deadline is still ahead (a due sleeper may not
  // have woken yet).
  std::size_t waiting_sleepers() const;
  // Waits (in real time, at most `limit`) until at least `n` threads sleep.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) const;
  // Sleeps made so far and the time they asked for in all.
  std::uint64_t sleeps() const;
  duration slept() const;

private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Mode mode_;
  time_point now_;
  std::chrono::system_clock::time_point system_now_;
  std::multiset<time_point> deadlines_;  // one per sleeper
  std::uint64_t sleeps_ = 0;
  duration slept_{0};
  bool shut_down_ = false;
  SleepObserver observer_;
};

}  // namespace quelby::host::win32
