#pragma once
// Hotkey texts as the dictation pipeline reads them: the canonical form used
// to compare two combinations, and the bindings of the enabled slots.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "settings/app_settings.h"

namespace quelby::dictation {

// Split at "+", parts trimmed and lower-cased, empty parts dropped; modifier
// names unified (control->ctrl, option->alt, meta/cmd/command->super), the
// modifiers sorted and deduplicated, then "+" and the keys in their order.
// "" when no part remains.
std::string parse_hotkey_combo(std::string_view text);

// Hotkey slots of the input backends.
enum class HotkeySlot : std::uint8_t { Dictation = 0, Command = 1, AiInstruction = 2, Agent = 3, Meeting = 4 };

struct HotkeyBinding {
  std::string accelerator;
  HotkeySlot slot;
  bool operator==(const HotkeyBinding&) const = default;
};

// The dictation hotkey first, then command, AI instruction, agent and meeting
// whose switches are on.
std::vector<HotkeyBinding> hotkey_bindings_from_settings(const settings::AppSettings& settings);

// QUELBY_LEGACY_HOLD_HOOK present (any value), decided on the first call;
// that first call logs the warning when it is on.
bool legacy_hold_hook_enabled();

}  // namespace quelby::dictation
