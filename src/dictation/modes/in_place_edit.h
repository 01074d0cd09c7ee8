#pragma once
// Edited text goes into another application by one road: the target is
// the highlighted text or the last paste, checked first (the same
// highlighted text, the same window), text the program typed itself is
// taken back, and the new text is pasted through the text injector. Every edit (instruction mode, voice commands, the undo
// command) comes through here, so none of them can interleave with a
// streamed dictation or land in the wrong window.
#include <string>
#include <string_view>

#include "core/result.h"
#include "dictation/dictation_options.h"
#include "dictation/edit_target.h"
#include "input/text_injector.h"

namespace quelby::host {
class AppHandle;
}
namespace quelby::input {
struct InputState;
}
namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::dictation {

inline constexpr std::string_view kStreamingBusyEditMessage =
    "Dictation is currently streaming — please wait for it to finish before applying an instruction.";
inline constexpr std::string_view kStreamingBusyUndoMessage =
    "Dictation is currently streaming — please wait for it to finish before undoing.";

// The highlighted text of the focused application: a target, none (nothing
// highlighted, only white space, or a code editor's whole-line copy), or the
// probe's error text.
core::Result<std::optional<EditTarget>> capture_selection_for_edit(const input::InputState* input);

// The pill detail of an outcome that cancels an edit; empty for the others.
std::string_view replace_failure_text(input::VerifiedReplaceOutcome outcome);

// Puts `new_text` in place of the target's text. `target` is a selection just
// captured (capture_selection_for_edit) or a copy of the last injection
// (last_injection_copy). Blocks at least 300 ms. Errors are ready for the
// user ("Edit cancelled — focus moved to a different window", ...); after a
// cancelled check nothing was typed or removed. With auto_paste off the new
// text only goes to the clipboard and nothing is removed. It keeps the
// handle: it hides and sets the pill, waits on the shell's clock, checks
// the desktop's focus and emits the edit's events.
core::Status apply_command_replacement(const host::AppHandle& app, const PasteOptions& options,
                                       const EditTarget& target, std::string_view new_text);

// Takes back the last injected text (one undo keystroke on Windows), after
// checking that its window still has the focus.
core::Status undo_last_injected_edit(const host::AppHandle& app);

// The command: puts back the text as it stood before the last instruction
// edit. A failure keeps the undo entry.
core::Status undo_last_instruction(const host::AppHandle& app);

// `undo_last_instruction`.
void register_in_place_edit_commands(commands::ArmRegistry& registry);

}  // namespace quelby::dictation
