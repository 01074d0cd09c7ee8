#pragma once
// The voice commands on notes: open, create, delete and rename (the last two
// asked of the user first), and the confirmation exchange they wait on.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "dictation/modes/voice_commands.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::dictation {

struct DictationState;

inline constexpr std::chrono::milliseconds kCommandConfirmTimeout{6000};

// Emits command-confirm-required {action, description, detail, timeout_ms},
// waits for command_confirm_decision until `timeout` after that (a newer
// request takes the slot, and this one counts as declined), then always
// emits command-confirm-hide. True only for a "yes" in time.
bool request_command_confirmation(const host::AppHandle& app, DictationState& state, std::string_view action,
                                  std::string_view description, const nlohmann::json& detail,
                                  std::chrono::milliseconds timeout = kCommandConfirmTimeout);

struct FoundNote {
  std::string id;
  std::string title;
};
// The first live note the search finds, else the first whose title holds
// the trimmed query (case folded); none for a blank query.
std::optional<FoundNote> find_note_by_query(std::string_view query);

// open_note, create_note, delete_note and rename_note (notes switched on).
CommandOutcome execute_note_command(const host::AppHandle& app, const llm::VoiceCommand& command,
                                    std::string_view default_notebook);

}  // namespace quelby::dictation
