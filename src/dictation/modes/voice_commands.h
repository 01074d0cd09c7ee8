#pragma once
// Carrying out a classified voice command: settings, paste behaviour, app
// sections, the agent conversation and edits of the user's text here; apps,
// the web and media in voice_launch_commands.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "dictation/dictation_options.h"
#include "dictation/edit_target.h"
#include "llm/voice_command.h"

namespace quelby::host {
class AppHandle;
}
namespace quelby::input {
struct InputState;
}

namespace quelby::dictation {

// Done: the command ran (or had nothing to do). Failed: it could not run.
// Refused: a setting does not allow it. The pill shows the last two as a
// failure; the text says why.
enum class CommandOutcomeKind : std::uint8_t { Done, Failed, Refused };

struct CommandOutcome {
  CommandOutcomeKind kind = CommandOutcomeKind::Done;
  std::string text;
  bool failed() const { return kind != CommandOutcomeKind::Done; }
  bool operator==(const CommandOutcome&) const = default;
};

inline constexpr std::string_view kCommandFailedPrefix = "Command failed: ";
inline constexpr std::string_view kNoEditableText =
    "No editable text available - select text or dictate something first";

CommandOutcome command_done(std::string text);
// "Command failed: " + reason.
CommandOutcome command_failed(std::string_view reason);
CommandOutcome command_refused(std::string text);
// The description when it holds more than white space (returned untrimmed),
// else the default.
CommandOutcome command_done_or(const llm::VoiceCommand& command, std::string fallback);

// Never fails otherwise; runs on the command session thread.
CommandOutcome execute_voice_command(const host::AppHandle& app, const llm::VoiceCommand& command);

// A code of the dictation language table for a code or an English name in
// any letter case ("FR", " french "), or none.
std::optional<std::string> resolve_dictation_language(std::string_view value);

// The selection in the focused application, else the last injection.
std::optional<EditTarget> take_edit_target(const input::InputState* input, const DictationState* dictation);

// Has the language model apply `instruction` to the edit target and puts the
// result in its place; the error texts of that road pass unchanged.
core::Result<std::string> apply_edit_instruction(const host::AppHandle& app, const DictationOptions& options,
                                                 std::string_view instruction);

}  // namespace quelby::dictation
