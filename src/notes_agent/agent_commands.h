#pragma once
// The notes assistant's command arms: the chat turn, applying a confirmed
// proposal or backlink, the per-note chat history, and the voice agent's
// stored conversations (agent_conversations.json).
#include <string>
#include <string_view>

#include "core/json_io.h"
#include "core/result.h"

namespace quelby::commands {
class ArmRegistry;
class CommandCall;
}  // namespace quelby::commands

namespace quelby::notes_agent {

// The argument `key` read from a strict parse of the whole payload: a member
// given twice anywhere in it is refused like a value of the wrong type.
core::Result<core::Json> strict_record_arg(const commands::CommandCall& call, std::string_view key);

// The stored conversations marked deleted (conversation sync on: every live
// one with the id gets deleted_at and updated_at = `now`) or removed (off:
// every one with the id); false when nothing changed. One locked
// read-change-write.
core::Result<bool> agent_conversation_delete(std::string_view id, bool sync_enabled, const std::string& now);

void register_notes_agent_commands(commands::ArmRegistry& registry);

}  // namespace quelby::notes_agent
