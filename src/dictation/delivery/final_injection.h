#pragma once
// The last step of a dictation before its record: the formatting pass that
// repairs language-model habits (text::finalize_dictation_text), the paste
// into the focused application, the correction watch, and the record of the
// last injection.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/capture_types.h"
#include "dictation/dictation_options.h"
#include "input/app_classifier.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::input {
struct InputState;
}

namespace quelby::dictation {

struct DictationState;

inline constexpr std::string_view kPasteFailedMessage =
    "Auto-paste failed; transcription was not inserted. The latest dictation is recoverable from History when "
    "history is enabled, and it may still be on the clipboard. Open History and use Copy latest, or paste manually "
    "with Ctrl+V (Ctrl+Shift+V in terminals). Details: {}";
// When the user's own clipboard was put back (or never replaced), the text
// is only in History.
inline constexpr std::string_view kPasteFailedClipboardKeptMessage =
    "Auto-paste failed; transcription was not inserted. Your clipboard was left as it was. The latest dictation is "
    "recoverable from History when history is enabled: open History and use Copy latest. Details: {}";
// When the text is not in History either (its save failed, history is off,
// an edit's text is never kept there): the notice says why and carries the
// text itself, after a blank line, for the user to copy.
inline constexpr std::string_view kPasteFailedNotInHistoryMessage =
    "Auto-paste failed; transcription was not inserted, and {}. It may still be on the clipboard: paste manually "
    "with Ctrl+V (Ctrl+Shift+V in terminals), or copy it from this message. Details: {}\n\n{}";
inline constexpr std::string_view kPasteFailedNotInHistoryClipboardKeptMessage =
    "Auto-paste failed; transcription was not inserted, and {}. Your clipboard was left as it was: copy the text "
    "from this message. Details: {}\n\n{}";

// A paste that failed: why, and whether the clipboard holds its text now.
struct PasteFailure {
  std::string details;
  bool on_clipboard = true;  // unknown counts as held: the hedged text
};
// Whether the clipboard holds `text` now (true without a desktop to ask).
bool paste_text_on_clipboard(const input::InputState* input, std::string_view text);

// The notice of a failed paste of `text`. `not_in_history`: why History
// does not hold the text ("History is off, so it is not kept there"), or
// nothing when it does.
std::string paste_failed_message(const PasteFailure& failure, std::string_view text,
                                 const std::optional<std::string>& not_in_history);

// "terminal", or the application's paste category, or none.
std::optional<std::string> dictation_paste_category(const PasteOptions& options, bool terminal_mode,
                                                    const std::optional<std::string>& app_name,
                                                    const input::AppContext* context);

struct FinalText {
  std::string text;            // the enhancement's final text
  bool streamed = false;       // already typed piece by piece
  // Streamed: why pieces could not be typed; `text` still holds them.
  std::optional<std::string> typing_error = std::nullopt;
  std::string formatted_text;  // before enhancement
  std::optional<std::string> app_name;
  std::string app_category = "other";
  std::optional<FocusTarget> focus_target;
};

struct DeliveryResult {
  std::string text;  // what was pasted (or offered to paste)
  bool delivered = false;
  // Set when the paste failed: the notice waits for the history save,
  // since it tells whether History holds the text.
  std::optional<PasteFailure> paste_failure;
};

// What the paste reaches: the dictation state (terminal mode, the last
// injection, the undo chain), the injector and desktop, the events, and the
// pill (hidden first; an error label after a failed paste).
struct DeliveryInputs {
  std::shared_ptr<DictationState> dictation;
  std::shared_ptr<input::InputState> input;
  EventSink emit;
  std::function<void()> hide_overlay;
  std::function<void(std::string_view label)> pill_error;
};
// The shell's.
DeliveryInputs delivery_inputs(const host::AppHandle& app);

// Formats and pastes the final text, then records the last injection and
// ends the instruction undo chain. A failed paste sets the pill's error and
// is recorded as a selection, never as text the program could take back;
// its notice is the record step's (paste_failure).
DeliveryResult deliver_final_text(const DeliveryInputs& inputs, const DictationOptions& options, FinalText input);

}  // namespace quelby::dictation
