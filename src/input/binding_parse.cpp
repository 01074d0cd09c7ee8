#include "input/binding_parse.h"

#include <array>
#include <initializer_list>
#include <span>
#include <utility>

#include "core/text.h"

namespace quelby::input {

namespace w = host::win32;

namespace {

struct Name {
  std::string_view name;
  std::uint32_t value;
};

constexpr Name kPttModifiers[] = {
    {"alt", w::VK_MENU},          {"ctrl", w::VK_CONTROL},       {"control", w::VK_CONTROL},
    {"shift", w::VK_SHIFT},       {"win", w::VK_LWIN},           {"meta", w::VK_LWIN},
    {"super", w::VK_LWIN},        {"lalt", w::VK_LMENU},         {"leftalt", w::VK_LMENU},
    {"left alt", w::VK_LMENU},    {"ralt", w::VK_RMENU},         {"altgr", w::VK_RMENU},
    {"rightalt", w::VK_RMENU},    {"right alt", w::VK_RMENU},    {"lctrl", w::VK_LCONTROL},
    {"leftctrl", w::VK_LCONTROL}, {"left ctrl", w::VK_LCONTROL}, {"rctrl", w::VK_RCONTROL},
    {"rightctrl", w::VK_RCONTROL}, {"right ctrl", w::VK_RCONTROL}, {"lshift", w::VK_LSHIFT},
    {"leftshift", w::VK_LSHIFT},  {"left shift", w::VK_LSHIFT},  {"rshift", w::VK_RSHIFT},
    {"rightshift", w::VK_RSHIFT}, {"right shift", w::VK_RSHIFT}, {"rwin", w::VK_RWIN},
    {"rmeta", w::VK_RWIN},        {"rsuper", w::VK_RWIN},        {"rightwin", w::VK_RWIN},
    {"rightmeta", w::VK_RWIN},    {"rightsuper", w::VK_RWIN},
};

// Named main keys both parsers know.
constexpr Name kCommonKeys[] = {
    {"backspace", 0x08}, {"tab", 0x09},    {"enter", 0x0D},  {"return", 0x0D}, {"esc", 0x1B},
    {"escape", 0x1B},    {"space", 0x20},  {"pgup", 0x21},   {"pageup", 0x21}, {"pgdn", 0x22},
    {"pagedown", 0x22},  {"end", 0x23},    {"home", 0x24},   {"left", 0x25},   {"up", 0x26},
    {"right", 0x27},     {"down", 0x28},   {"ins", 0x2D},    {"insert", 0x2D}, {"del", 0x2E},
    {"delete", 0x2E},
};

// Main keys only the low-level triggers can watch: Caps Lock and the
// right-hand modifiers.
constexpr Name kPttOnlyKeys[] = {
    {"capslock", 0x14},      {"caps lock", 0x14},   {"rshift", w::VK_RSHIFT},   {"rightshift", w::VK_RSHIFT},
    {"right shift", w::VK_RSHIFT}, {"rctrl", w::VK_RCONTROL}, {"rightctrl", w::VK_RCONTROL}, {"right ctrl", w::VK_RCONTROL},
    {"ralt", w::VK_RMENU},      {"altgr", w::VK_RMENU},   {"rightalt", w::VK_RMENU},  {"right alt", w::VK_RMENU},
    {"rsuper", w::VK_RWIN},     {"rightwin", w::VK_RWIN}, {"rightmeta", w::VK_RWIN},  {"rightsuper", w::VK_RWIN},
    {"right super", w::VK_RWIN},
};

constexpr std::array<std::string_view, 15> kWinNames = {
    "win",  "meta",  "super",  "lwin",    "rwin",     "lmeta",   "rmeta",     "lsuper",
    "rsuper", "leftwin", "rightwin", "leftmeta", "rightmeta", "leftsuper", "rightsuper"};

std::optional<std::uint32_t> lookup(std::string_view piece, std::span<const Name> table) {
  for (const auto& n : table)
    if (n.name == piece) return n.value;
  return std::nullopt;
}

bool is_one_of(std::string_view piece, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (n == piece) return true;
  return false;
}

// A one-character main key on the US layout.
std::optional<std::uint32_t> single_char_key(std::string_view piece) {
  if (piece.size() != 1) return std::nullopt;
  const char c = piece[0];
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c);
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c);
  static constexpr std::pair<char, std::uint32_t> kPunct[] = {
      {'!', 0x31}, {'@', 0x32}, {'#', 0x33}, {'$', 0x34}, {'%', 0x35}, {'^', 0x36}, {'&', 0x37},
      {'*', 0x38}, {'(', 0x39}, {')', 0x30}, {';', 0xBA}, {':', 0xBA}, {'=', 0xBB}, {'+', 0xBB},
      {',', 0xBC}, {'<', 0xBC}, {'-', 0xBD}, {'_', 0xBD}, {'.', 0xBE}, {'>', 0xBE}, {'/', 0xBF},
      {'?', 0xBF}, {'`', 0xC0}, {'~', 0xC0}, {'[', 0xDB}, {'{', 0xDB}, {'\\', 0xDC}, {'|', 0xDC},
      {']', 0xDD}, {'}', 0xDD}, {'\'', 0xDE}, {'"', 0xDE},
  };
  for (const auto& [ch, vk] : kPunct)
    if (ch == c) return vk;
  return std::nullopt;
}

// f1..f`last` as 0x70 onwards.
std::optional<std::uint32_t> function_key(std::string_view piece, unsigned last) {
  if (piece.size() < 2 || piece.size() > 3 || piece[0] != 'f') return std::nullopt;
  unsigned n = 0;
  for (char c : piece.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (piece[1] == '0' || n < 1 || n > last) return std::nullopt;
  return 0x70 + n - 1;
}

std::optional<std::uint32_t> ptt_main_key(std::string_view piece) {
  if (auto k = lookup(piece, kCommonKeys)) return k;
  if (auto k = lookup(piece, kPttOnlyKeys)) return k;
  if (auto k = function_key(piece, 24)) return k;
  return single_char_key(piece);
}

std::optional<std::uint32_t> accelerator_main_key(std::string_view piece) {
  if (auto k = lookup(piece, kCommonKeys)) return k;
  if (auto k = function_key(piece, 12)) return k;
  return single_char_key(piece);
}

std::optional<std::uint32_t> accelerator_flag(std::string_view piece) {
  if (is_one_of(piece, {"alt", "lalt", "ralt", "altgr", "leftalt", "rightalt", "left alt", "right alt"})) {
    return w::MOD_ALT;
  }
  if (is_one_of(piece, {"ctrl", "control", "lctrl", "rctrl", "leftctrl", "rightctrl", "left ctrl", "right ctrl"})) {
    return w::MOD_CONTROL;
  }
  if (is_one_of(piece, {"shift", "lshift", "rshift", "leftshift", "rightshift", "left shift", "right shift"})) {
    return w::MOD_SHIFT;
  }
  for (auto n : kWinNames)
    if (n == piece) return w::MOD_WIN;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> binding_pieces(std::string_view binding) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = binding.find('+', start);
    const std::string_view raw = binding.substr(start, plus == std::string_view::npos ? std::string_view::npos
                                                                                     : plus - start);
    const std::string valid = core::text::to_valid_utf8(core::text::trim(raw));
    auto lower = core::text::to_lower(valid);
    pieces.push_back(lower ? std::move(*lower) : valid);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return pieces;
}

std::optional<PttCombo> push_to_talk_parse_binding(std::string_view binding, std::string_view slot) {
  const auto pieces = binding_pieces(binding);
  const auto vk = ptt_main_key(pieces.back());
  if (!vk) return std::nullopt;
  PttCombo combo{{}, std::string(slot), *vk};
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (auto m = lookup(pieces[i], kPttModifiers)) combo.modifiers.push_back(*m);
  }
  return combo;
}

std::optional<HotkeyAccelerator> parse_hotkey_accelerator(std::string_view binding) {
  const auto pieces = binding_pieces(binding);
  const auto vk = accelerator_main_key(pieces.back());
  if (!vk) return std::nullopt;
  HotkeyAccelerator acc{w::MOD_NOREPEAT, *vk};
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (auto flag = accelerator_flag(pieces[i])) acc.modifiers |= *flag;
  }
  return acc;
}

}  // namespace quelby::input
