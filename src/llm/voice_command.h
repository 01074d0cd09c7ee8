#pragma once
// Voice commands: a spoken instruction to the application classified by the
// language model into an action, a value and a description.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "llm/llm_client.h"
#include "llm/stream.h"

namespace quelby::llm {

struct VoiceCommand {
  std::string action;  // a canonical identifier or "unknown"
  std::string value;
  std::string description;
  bool operator==(const VoiceCommand&) const = default;
};

// Blank text: "unknown" / "Empty command" without a request. A failed call is
// "Failed to classify voice command" (with the call's error as cause); a
// reply that is not one JSON command is "unknown" with "Could not parse
// command: <text>", a success.
core::Result<VoiceCommand> llm_interpret_voice_command(const LlmClient& client, std::string_view text,
                                                       const LlmConnection& connection,
                                                       const std::optional<std::string>& user_context,
                                                       std::string_view language_code, std::stop_token cancel = {});

// The reading of a reply: fences dropped, one strict JSON value (an object
// with the three string keys or an array of three strings), normalised.
VoiceCommand voice_command_from_reply(std::string_view reply, std::string_view spoken_text);
VoiceCommand voice_command_normalize(VoiceCommand command);
// {"action": ..., "value": ..., "description": ...}
std::string voice_command_to_json(const VoiceCommand& command);

}  // namespace quelby::llm
