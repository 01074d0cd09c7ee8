#include "account/pending_sign_in.h"

#include <utility>

#include "core/hash.h"
#include "core/random.h"

namespace quelby::account {

PendingSignIn::PendingSignIn(std::function<Clock::time_point()> clock)
    : clock_(clock ? std::move(clock) : [] { return Clock::now(); }) {}

core::Result<std::string> PendingSignIn::begin() {
  auto made = core::random_base64url(16);
  if (!made) return core::fail(std::move(made.error()));
  std::string state = std::move(*made);
  std::lock_guard lock(mu_);
  state_ = state;
  expires_ = clock_() + kLifetime;
  return state;
}

void PendingSignIn::cancel() {
  std::lock_guard lock(mu_);
  state_.reset();
}

bool PendingSignIn::pending() const {
  std::lock_guard lock(mu_);
  return state_ && clock_() < expires_;
}

bool PendingSignIn::consume(std::string_view state) {
  std::lock_guard lock(mu_);
  if (!state_) return false;
  if (clock_() >= expires_) {
    state_.reset();
    return false;
  }
  // Compared without an early exit, so the time taken does not tell how
  // much of a guessed state was right.
  if (state.empty() || !core::constant_time_equal(*state_, state)) return false;
  state_.reset();
  return true;
}

}  // namespace quelby::account
