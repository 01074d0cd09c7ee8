#pragma once
// AI-instruction mode: the hotkey locks the highlighted text (or the last
// dictation) as the target, records a spoken instruction, and the session
// applies it in place, with undo.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "dictation/edit_target.h"
#include "settings/app_settings.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::dictation {

// Biases the recogniser towards editing vocabulary.
extern const std::string_view kInstructionRecogniserPrompt;

// “first 60 characters…” of the text on one line, in curly quotes.
std::string edit_target_preview(std::string_view text);
// "No instruction heard", or Heard: "..." cut at 36 characters.
std::string instruction_heard_label(std::string_view instruction);

// The hotkey start; the capture is already claimed for AiInstruction. Every refusal is
// reported on the overlay.
void start_instruction_mode(const host::AppHandle& app);
// The session thread's body.
void process_instruction(const host::AppHandle& app, settings::AppSettings settings);

}  // namespace quelby::dictation
