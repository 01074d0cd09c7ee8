#pragma once
// The voice agent's running conversation as the shared state holds it, and
// a voice command waiting for the user's yes or no.
#include <memory>
#include <string>

#include "core/channel.h"

namespace quelby::dictation {

// One message of the agent's working conversation, oldest first.
struct AgentTurn {
  std::string role;
  std::string content;
  bool operator==(const AgentTurn&) const = default;
};

// The sending end of a pending confirmation: the waiting command receives
// one decision on `decision`.
struct CommandConfirmation {
  std::shared_ptr<core::Channel<bool>> decision = std::make_shared<core::Channel<bool>>(1);
};

}  // namespace quelby::dictation
