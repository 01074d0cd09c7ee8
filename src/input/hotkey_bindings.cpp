#include "input/hotkey_bindings.h"

#include <cstdlib>

#include "core/environment.h"
#include "core/log.h"
#include "settings/app_settings.h"

namespace quelby::input {
namespace {
constexpr std::string_view kHotkeyBindingsLog = "quelby_lib::dictation::hotkeys";

struct SlotNames {
  std::string_view name;
  std::string_view variant;
};
constexpr SlotNames kSlots[kHotkeySlotCount] = {
    {"dictation", "Dictation"}, {"command", "Command"}, {"ai_instruction", "AiInstruction"},
    {"agent", "Agent"},         {"meeting", "Meeting"},
};
}  // namespace

std::string_view slot_name(HotkeySlot slot) { return kSlots[static_cast<std::size_t>(slot)].name; }
std::string_view slot_variant_name(HotkeySlot slot) { return kSlots[static_cast<std::size_t>(slot)].variant; }

std::optional<HotkeySlot> slot_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kHotkeySlotCount; ++i)
    if (kSlots[i].name == name) return static_cast<HotkeySlot>(i);
  return std::nullopt;
}

std::optional<HotkeySlot> slot_from_index(std::uint8_t index) {
  if (index >= kHotkeySlotCount) return std::nullopt;
  return static_cast<HotkeySlot>(index);
}

std::string slot_binding(const settings::AppSettings& s, HotkeySlot slot) {
  switch (slot) {
    case HotkeySlot::Dictation: return s.hotkey;
    case HotkeySlot::Command: return s.command_hotkey;
    case HotkeySlot::AiInstruction: return s.ai_instruction_hotkey;
    case HotkeySlot::Agent: return s.agent_hotkey;
    case HotkeySlot::Meeting: return s.meeting_hotkey;
  }
  return s.hotkey;
}

std::vector<HotkeyBinding> hotkey_bindings_from_settings(const settings::AppSettings& s) {
  std::vector<HotkeyBinding> out;
  out.push_back({s.hotkey, HotkeySlot::Dictation});
  if (s.command_hotkey_enabled) out.push_back({s.command_hotkey, HotkeySlot::Command});
  if (s.ai_instruction_hotkey_enabled) out.push_back({s.ai_instruction_hotkey, HotkeySlot::AiInstruction});
  if (s.agent_hotkey_enabled) out.push_back({s.agent_hotkey, HotkeySlot::Agent});
  if (s.meeting_hotkey_enabled) out.push_back({s.meeting_hotkey, HotkeySlot::Meeting});
  return out;
}

KeyPollerOptions key_poller_options_from_settings(const settings::AppSettings& settings) {
  return KeyPollerOptions{hotkey_bindings_from_settings(settings)};
}

bool legacy_hold_hook_enabled() {
  // The environment is read once: the choice must not flip while hooks run.
  static const bool enabled = [] {
    const bool on = core::env_value("QUELBY_LEGACY_HOLD_HOOK") != nullptr;
    if (on) core::log::warn(kHotkeyBindingsLog, "[Quelby] QUELBY_LEGACY_HOLD_HOOK set — hold mode uses the legacy keyboard hook");
    return on;
  }();
  return enabled;
}

}  // namespace quelby::input
