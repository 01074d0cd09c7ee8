#pragma once
// Binding texts such as "Right Ctrl" or "Ctrl+Shift+4" turned into what the
// trigger back ends watch for: virtual-key codes for the keyboard hook and
// the key poller, an accelerator for RegisterHotKey. Pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/win32_types.h"

namespace quelby::input {

// One binding for the push-to-talk hook and the key poller.
struct PttCombo {
  std::vector<std::uint32_t> modifiers;  // in the order written, duplicates kept
  std::string slot;                      // slot name
  std::uint32_t vk = 0;                  // main key
  bool operator==(const PttCombo&) const = default;
};

// One binding for RegisterHotKey.
struct HotkeyAccelerator {
  std::uint32_t modifiers = host::win32::MOD_NOREPEAT;
  std::uint32_t vk = 0;
  bool operator==(const HotkeyAccelerator&) const = default;
};

// The pieces of a binding: split at every '+' (empty pieces kept), each
// trimmed of Unicode white space and lower-cased. The last is the main key.
std::vector<std::string> binding_pieces(std::string_view binding);

// Absent when the main key is not recognised; unknown modifiers are skipped.
std::optional<PttCombo> push_to_talk_parse_binding(std::string_view binding, std::string_view slot);
std::optional<HotkeyAccelerator> parse_hotkey_accelerator(std::string_view binding);

// True for the keys the keyboard hook treats as modifiers: the generic and
// sided Shift, Ctrl and Alt and both Windows keys.
constexpr bool is_modifier_vk(std::uint32_t vk) {
  return vk == host::win32::VK_SHIFT || vk == host::win32::VK_CONTROL || vk == host::win32::VK_MENU || vk == host::win32::VK_LWIN || vk == host::win32::VK_RWIN ||
         (vk >= host::win32::VK_LSHIFT && vk <= host::win32::VK_RMENU);
}

// True when the key `vk` reports stands for the combo modifier `m`: the same
// code, or a sided form of a generic one (0x5B stands for either Windows key).
constexpr bool modifier_covers(std::uint32_t m, std::uint32_t vk) {
  if (m == vk) return true;
  switch (m) {
    case host::win32::VK_CONTROL: return vk == host::win32::VK_LCONTROL || vk == host::win32::VK_RCONTROL;
    case host::win32::VK_SHIFT: return vk == host::win32::VK_LSHIFT || vk == host::win32::VK_RSHIFT;
    case host::win32::VK_MENU: return vk == host::win32::VK_LMENU || vk == host::win32::VK_RMENU;
    case host::win32::VK_LWIN: return vk == host::win32::VK_RWIN;
    default: return false;
  }
}

}  // namespace quelby::input
