#pragma once
// Binding texts such as "Right Ctrl" or "Ctrl+Shift+4" turned into what the
// trigger back ends watch for: virtual-key codes for the keyboard hook and
// the key poller, an accelerator for RegisterHotKey. Pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::input {

// Generic and sided modifier keys.
inline constexpr std::uint32_t kVkShift = 0x10;
inline constexpr std::uint32_t kVkControl = 0x11;
inline constexpr std::uint32_t kVkMenu = 0x12;
inline constexpr std::uint32_t kVkLWin = 0x5B;
inline constexpr std::uint32_t kVkRWin = 0x5C;
inline constexpr std::uint32_t kVkLShift = 0xA0;
inline constexpr std::uint32_t kVkRShift = 0xA1;
inline constexpr std::uint32_t kVkLControl = 0xA2;
inline constexpr std::uint32_t kVkRControl = 0xA3;
inline constexpr std::uint32_t kVkLMenu = 0xA4;
inline constexpr std::uint32_t kVkRMenu = 0xA5;

// RegisterHotKey modifier flags.
inline constexpr std::uint32_t kModAlt = 0x0001;
inline constexpr std::uint32_t kModControl = 0x0002;
inline constexpr std::uint32_t kModShift = 0x0004;
inline constexpr std::uint32_t kModWin = 0x0008;
inline constexpr std::uint32_t kModNoRepeat = 0x4000;

// One binding for the push-to-talk hook and the key poller.
struct PttCombo {
  std::vector<std::uint32_t> modifiers;  // in the order written, duplicates kept
  std::string slot;                      // slot name
  std::uint32_t vk = 0;                  // main key
  bool operator==(const PttCombo&) const = default;
};

// One binding for RegisterHotKey.
struct HotkeyAccelerator {
  std::uint32_t modifiers = kModNoRepeat;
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
  return vk == kVkShift || vk == kVkControl || vk == kVkMenu || vk == kVkLWin || vk == kVkRWin ||
         (vk >= kVkLShift && vk <= kVkRMenu);
}

// True when the key `vk` reports stands for the combo modifier `m`: the same
// code, or a sided form of a generic one (0x5B stands for either Windows key).
constexpr bool modifier_covers(std::uint32_t m, std::uint32_t vk) {
  if (m == vk) return true;
  switch (m) {
    case kVkControl: return vk == kVkLControl || vk == kVkRControl;
    case kVkShift: return vk == kVkLShift || vk == kVkRShift;
    case kVkMenu: return vk == kVkLMenu || vk == kVkRMenu;
    case kVkLWin: return vk == kVkRWin;
    default: return false;
  }
}

}  // namespace quelby::input
