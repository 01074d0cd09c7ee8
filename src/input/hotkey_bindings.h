#pragma once
// The hotkey slots of the trigger back ends and the bindings the settings
// give them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::settings {
struct AppSettings;
}

namespace quelby::input {

// Hotkey slots of the input back ends, by number.
enum class HotkeySlot : std::uint8_t { Dictation = 0, Command = 1, AiInstruction = 2, Agent = 3, Meeting = 4 };
inline constexpr std::size_t kHotkeySlotCount = 5;

// "dictation", "command", "ai_instruction", "agent", "meeting": the name the
// push-to-talk hook, the key poller and the mouse hook report.
std::string_view slot_name(HotkeySlot slot);
// "Dictation", "Command", "AiInstruction", "Agent", "Meeting", for log lines.
std::string_view slot_variant_name(HotkeySlot slot);
std::optional<HotkeySlot> slot_from_name(std::string_view name);
std::optional<HotkeySlot> slot_from_index(std::uint8_t index);

struct HotkeyBinding {
  std::string accelerator;
  HotkeySlot slot;
  bool operator==(const HotkeyBinding&) const = default;
};

// The binding text the settings give a slot.
std::string slot_binding(const settings::AppSettings& settings, HotkeySlot slot);

// The dictation hotkey first, then command, AI instruction, agent and meeting
// whose switches are on.
std::vector<HotkeyBinding> hotkey_bindings_from_settings(const settings::AppSettings& settings);

// What the key poller is configured from: the bindings of the slots that are on.
struct KeyPollerOptions {
  std::vector<HotkeyBinding> bindings;
  bool operator==(const KeyPollerOptions&) const = default;
};
KeyPollerOptions key_poller_options_from_settings(const settings::AppSettings& settings);

// QUELBY_LEGACY_HOLD_HOOK present (any value), decided on the first call;
// that first call logs the warning when it is on.
bool legacy_hold_hook_enabled();

}  // namespace quelby::input
