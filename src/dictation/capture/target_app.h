#pragma once
// The application dictated text goes to: the one that had the focus when
// the capture began, never the program's own windows.
#include <optional>
#include <string>

namespace quelby::host {
class AppHandle;
}
namespace quelby::commands {
class ArmRegistry;
}
namespace quelby::input {
struct InputState;
}

namespace quelby::dictation {

struct DictationState;
struct FocusTarget;
struct PasteOptions;

// The focused application's name; none without one or without the input
// layer's application context.
std::optional<std::string> focused_app_name(const input::InputState* input);

// The focused application: its name and, as the second text, the window
// that holds the focus, so two windows of one application tell apart. None
// without a name.
std::optional<FocusTarget> focused_target(const input::InputState* input);

// "<name> <category>" of the target application (the focused one, else the
// one the capture remembered), or none (no name, or a meeting application).
std::optional<std::string> focused_target_app(const input::InputState* input, const DictationState* dictation);

// "terminal" when terminal mode is on or the override is exactly
// "terminal"; none otherwise.
std::optional<std::string> paste_shortcut_hint(const DictationState& dictation, const PasteOptions& options);

// detect_current_app_class, dismiss_a11y_hint_for_app, copy_to_clipboard
// and the Linux-only compatibility commands.
void register_target_app_commands(commands::ArmRegistry& registry);

}  // namespace quelby::dictation
