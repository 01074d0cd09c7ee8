/*
 * Lets threads wait for a listener's end through a mutex-guarded flag and a condition variable.
 */
#include "account/account_state.h"

namespace quelby::account {

void LoopbackSignin::mark_finished() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  cv_.notify_all();
}

bool LoopbackSignin::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

bool LoopbackSignin::wait_finished(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  // The predicate also covers an end marked before the wait began.
  return cv_.wait_until(lock, deadline, [&] { return finished_; });
}

}  // namespace quelby::account
