#pragma once
// The last step of a dictation before its record: the formatting pass that
// repairs language-model habits (text::finalize_dictation_text), the paste
// into the focused application, the correction watch, and the record of the
// last injection.
#include <optional>
#include <string>
#include <string_view>

#include "dictation/capture_types.h"
#include "dictation/dictation_options.h"
#include "input/app_classifier.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::dictation {

inline constexpr std::string_view kPasteFailedMessage =
    "Auto-paste failed; transcription was not inserted. The latest dictation is recoverable from History when "
    "history is enabled, and it may still be on the clipboard. Open History and use Copy latest, or paste manually "
    "with Ctrl+V (Ctrl+Shift+V in terminals). Details: {}";

// "terminal", or the application's paste category, or none.
std::optional<std::string> dictation_paste_category(const PasteOptions& options, bool terminal_mode,
                                                    const std::optional<std::string>& app_name,
                                                    const input::AppContext* context);

struct FinalText {
  std::string text;            // the enhancement's final text
  bool streamed = false;       // already typed piece by piece
  std::string formatted_text;  // before enhancement
  std::optional<std::string> app_name;
  std::string app_category = "other";
  std::optional<FocusTarget> focus_target;
};

struct DeliveryResult {
  std::string text;  // what was pasted (or offered to paste)
  bool delivered = false;
};

// Formats and pastes the final text, then records the last injection and
// ends the instruction undo chain. A failed paste is reported to the user
// and recorded as a selection, never as text the program could take back.
DeliveryResult deliver_final_text(const host::AppHandle& app, const DictationOptions& options, FinalText input);

}  // namespace quelby::dictation
