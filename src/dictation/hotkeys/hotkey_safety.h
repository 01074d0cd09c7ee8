#pragma once
// Whether a recorded shortcut is safe as a global trigger, and whether a
// browser reserves it. Pure functions of the shortcut text and the layout
// name; they never look at the registered hotkeys.
#include <optional>
#include <string>
#include <string_view>

namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::dictation {

struct HotkeySafety {
  std::string level;  // "ok", "warn" or "block"
  std::optional<std::string> reason;
  std::optional<std::string> suggestion;
  bool operator==(const HotkeySafety&) const = default;
};

HotkeySafety check_hotkey_safety(std::string_view hotkey, std::string_view keyboard_layout = {});
// Modifiers canonical and sorted, then the other pieces in their order.
std::string canonical_hotkey_combo(std::string_view hotkey);
// The browser reason for a Ctrl+Shift+letter that browsers reserve.
std::optional<std::string> check_hotkey_browser_conflict(std::string_view hotkey);
bool keyboard_layout_has_altgr(std::string_view layout);

// check_hotkey_safety, check_hotkey_browser_conflict, set_hotkey_rehearsal.
void register_hotkey_safety_commands(commands::ArmRegistry& registry);

}  // namespace quelby::dictation
