#pragma once
// The key of a turn's model calls. The turn task hands in a runner that, with
// the cloud provider and a signed-in account, makes a call the cloud refused
// with "session_expired" once more with a fresh session token: only that
// call is repeated, so nothing the turn applied before it runs twice.
#include <functional>
#include <string>

#include "core/result.h"

namespace quelby::notes_agent {

using KeyedCall = std::function<core::Status(const std::string& key)>;
// Runs the call with the turn's current key; unset: with the model's own key.
using KeyRunner = std::function<core::Status(const KeyedCall& call)>;

inline core::Status run_keyed(const KeyRunner& runner, const std::string& key, const KeyedCall& call) {
  return runner ? runner(call) : call(key);
}

}  // namespace quelby::notes_agent
