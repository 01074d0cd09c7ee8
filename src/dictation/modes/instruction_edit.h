#pragma once
// Instruction edits: the phrase clean-up and the five fixed edits that need
// no model to decide, and the language-model edit that replaces the text in
// place.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "dictation/dictation_options.h"
#include "dictation/edit_target.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::dictation {

enum class InstructionShortcut : std::uint8_t { DeleteLastSentence = 0, Bulletize = 1, Shorten = 2, Formalize = 3, Undo = 4 };
std::string_view instruction_shortcut_name(InstructionShortcut shortcut);

// Repairs a misheard first word and spelled-out punctuation names.
std::string normalize_instruction(std::string_view transcript);
// Lower-cased, punctuation to spaces, single spaces.
std::string instruction_shortcut_key(std::string_view instruction);
// A shortcut only when nothing else in the phrase qualifies it ("delete the
// sentence about pricing" goes to the model).
std::optional<InstructionShortcut> classify_instruction_shortcut(std::string_view key);
// The fixed model instruction of Bulletize, Shorten and Formalize; empty for
// the others.
std::string_view shortcut_instruction_text(InstructionShortcut shortcut);

// The text without its last sentence. A run of ".", "!" or "?" followed by
// white space (or the end) is one boundary, so "Really?!", "3.50" and "..."
// are read right; trailing white space before the cut is dropped.
std::string remove_last_sentence(std::string_view text);

// One model call for an instruction, with the cloud-session retry. The reply
// is as the model gave it (the caller reads the not-an-instruction marker).
core::Result<std::string> call_instruction_model(const host::AppHandle& app, const EnhancementOptions& options,
                                                 std::string_view text, std::string_view instruction,
                                                 const std::optional<std::string>& focused_app);

// Asks the model to apply `instruction` to the target's text and replaces it
// in place (apply_command_replacement). Answers the edited text; errors are
// ready for the user ("Edit failed: ..."). Emits nothing and leaves the
// overlay alone: the caller reports.
core::Result<std::string> llm_instruction_edit(const host::AppHandle& app, const DictationOptions& options,
                                               const EditTarget& target, std::string_view instruction);

}  // namespace quelby::dictation
