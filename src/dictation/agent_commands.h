#pragma once
// The arms around the voice agent and the voice commands: its working
// conversation (read, select a stored one, clear, save as a note), starting
// and ending its capture from the front end, and the user's decision on a
// voice command that waits for confirmation.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "dictation/agent_records.h"
#include "notes/store/notes_records.h"
#include "notes/store/notes_store.h"

namespace quelby::commands {
class ArmRegistry;
}
namespace quelby::host {
class AppHandle;
}

namespace quelby::dictation {

struct DictationState;

// Takes the pending sender out under the slot's lock and sends after
// unlocking (a command that gave up already is ignored); false when none
// was pending.
bool command_confirm_decision(DictationState& state, bool confirm);

// One line per message, "<agent_name>: " for the role "assistant" and
// "You: " for any other, joined by an empty line.
std::string agent_conversation_note_text(const std::vector<AgentTurn>& messages, std::string_view agent_name);

// The working conversation saved as an Agent note tagged "agent";
// "No agent conversation is available yet." when it is empty.
core::Result<notes::Note> save_agent_conversation_note(const notes::NotesFile& file, const DictationState& state,
                                                       std::string_view agent_name, std::string_view default_notebook,
                                                       std::optional<std::string> title,
                                                       std::optional<std::string> notebook_id);

// Empties the working conversation and forgets which stored one it was;
// the front end hears "agent-history-updated".
void agent_history_clear(const host::AppHandle& app, DictationState& state);

void register_agent_commands(commands::ArmRegistry& registry);

}  // namespace quelby::dictation
