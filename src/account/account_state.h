#pragma once
// The account subsystem's share of the shared application state.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "account/recording_config.h"
#include "core/guarded.h"
#include "core/thread_group.h"

namespace quelby::account {

// The cancel flag of one loopback sign-in listener, shared by the slot and
// the listener's thread, which also marks here when it has ended.
class LoopbackSignin {
public:
  void cancel() { cancelled_.store(true, std::memory_order_release); }
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  void mark_finished();
  bool finished() const;
  // True once the listener ended, false at the deadline.
  bool wait_finished(std::chrono::steady_clock::time_point deadline) const;

private:
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool finished_ = false;
};

struct AccountState {
  core::SharedSlot<LoopbackSignin> loopback_signin;  // the flag of the latest listener
  // The meeting-recording provider list; emptied on sign-in and sign-out.
  MeetingRecordingConfigCache recording_config;
  // The listeners and the first sync after a sign-in; stopped with the state.
  core::ThreadGroup threads;
};

}  // namespace quelby::account
