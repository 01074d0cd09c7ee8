#pragma once
// The one browser sign-in that may currently complete through a deep link.
// Beginning a sign-in makes a fresh one-time state that the sign-in page
// carries back in the callback; a callback is accepted only with that state,
// once, before it expires. Without a pending sign-in no callback is accepted.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quelby::account {

class PendingSignIn {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLifetime{300};

  // `clock` unset: the steady clock.
  explicit PendingSignIn(std::function<Clock::time_point()> clock = {});

  // A fresh 22-character state (16 random bytes, unpadded base64url); it
  // replaces any earlier pending sign-in. Fails only when the system's
  // random source does.
  core::Result<std::string> begin();
  void cancel();
  bool pending() const;
  // True once, for the pending state before it expires; the sign-in is then
  // no longer pending. A wrong state leaves it pending.
  bool consume(std::string_view state);

private:
  std::function<Clock::time_point()> clock_;
  mutable std::mutex mu_;
  std::optional<std::string> state_;
  Clock::time_point expires_{};
};

}  // namespace quelby::account
