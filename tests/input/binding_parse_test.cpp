#include "input/binding_parse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quelby::input {
namespace {

struct ParseCase {
  std::string binding;
  std::optional<std::vector<std::uint32_t>> ptt_modifiers;  // absent: push-to-talk refuses it
  std::uint32_t ptt_vk = 0;
  std::optional<std::uint32_t> acc_flags;  // absent: no accelerator
  std::uint32_t acc_vk = 0;
};

TEST(BindingParse, BothParsersOnTheBindingsUsersWrite) {
  using V = std::vector<std::uint32_t>;
  const ParseCase cases[] = {
      // A lone right-hand modifier is a main key for the low-level triggers only.
      {"Right Ctrl", V{}, 0xA3, std::nullopt},
      {"  RIGHT CTRL ", V{}, 0xA3, std::nullopt},
      {"rshift", V{}, 0xA1, std::nullopt},
      {"AltGr", V{}, 0xA5, std::nullopt},
      {"Right Super", V{}, 0x5C, std::nullopt},
      {"Ctrl+Shift+4", V{0x11, 0x10}, 0x34, 0x4006, 0x34},
      {"Alt+X", V{0x12}, 0x58, 0x4001, 0x58},
      {"Alt+x", V{0x12}, 0x58, 0x4001, 0x58},
      // lwin is no push-to-talk modifier, but is one for RegisterHotKey.
      {"LWin+A", V{}, 0x41, 0x4008, 0x41},
      {"Win+A", V{0x5B}, 0x41, 0x4008, 0x41},
      {"Ctrl+Ctrl+K", V{0x11, 0x11}, 0x4B, 0x4002, 0x4B},
      {"Hyper+K", V{}, 0x4B, 0x4000, 0x4B},
      {"Left Ctrl+Right Shift+F5", V{0xA2, 0xA1}, 0x74, 0x4006, 0x74},
      {"ralt+rwin+Z", V{0xA5, 0x5C}, 0x5A, 0x4009, 0x5A},
      // F13-F24 and Caps Lock cannot be registered.
      {"F24", V{}, 0x87, std::nullopt},
      {"F13", V{}, 0x7C, std::nullopt},
      {"F12", V{}, 0x7B, 0x4000, 0x7B},
      {"F1", V{}, 0x70, 0x4000, 0x70},
      {"Caps Lock", V{}, 0x14, std::nullopt},
      {"F25", std::nullopt, 0, std::nullopt},
      {"F0", std::nullopt, 0, std::nullopt},
      {"F01", std::nullopt, 0, std::nullopt},
      // The main key decides; an empty last piece refuses the binding.
      {"Ctrl+", std::nullopt, 0, std::nullopt},
      {"+", std::nullopt, 0, std::nullopt},
      {"", std::nullopt, 0, std::nullopt},
      {"Ctrl+Page Up", std::nullopt, 0, std::nullopt},
      {"Ctrl+Bogus", std::nullopt, 0, std::nullopt},
      {"Ctrl+Shift", std::nullopt, 0, std::nullopt},
      {"Ctrl+Ctrl", std::nullopt, 0, std::nullopt},
      {"MouseMiddle", std::nullopt, 0, std::nullopt},
      // "=" names the plus key, which cannot be written itself.
      {"Ctrl+=", V{0x11}, 0xBB, 0x4002, 0xBB},
      {"ctrl + shift + ~", V{0x11, 0x10}, 0xC0, 0x4006, 0xC0},
      {"Shift+@", V{0x10}, 0x32, 0x4004, 0x32},
      {"Alt+)", V{0x12}, 0x30, 0x4001, 0x30},
      {"Alt+\\", V{0x12}, 0xDC, 0x4001, 0xDC},
      {"Alt+\"", V{0x12}, 0xDE, 0x4001, 0xDE},
      {"Ctrl+right", V{0x11}, 0x27, 0x4002, 0x27},
      {"Ctrl+Return", V{0x11}, 0x0D, 0x4002, 0x0D},
      {"Ctrl+PgDn", V{0x11}, 0x22, 0x4002, 0x22},
      // Only US-layout characters; a non-ASCII letter or a control character is refused.
      {"Ctrl+é", std::nullopt, 0, std::nullopt},
      {"Ctrl+\x01", std::nullopt, 0, std::nullopt},
      {"Ctrl+\xff", std::nullopt, 0, std::nullopt},
      // Unicode white space around a piece does not count.
      {"\u00a0Ctrl\u3000+\u2003K", V{0x11}, 0x4B, 0x4002, 0x4B},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binding);
    const auto combo = push_to_talk_parse_binding(c.binding, "dictation");
    ASSERT_EQ(combo.has_value(), c.ptt_modifiers.has_value());
    if (combo) {
      EXPECT_EQ(combo->modifiers, *c.ptt_modifiers);
      EXPECT_EQ(combo->vk, c.ptt_vk);
      EXPECT_EQ(combo->slot, "dictation");
    }
    const auto acc = parse_hotkey_accelerator(c.binding);
    ASSERT_EQ(acc.has_value(), c.acc_flags.has_value());
    if (acc) {
      EXPECT_EQ(acc->modifiers, *c.acc_flags);
      EXPECT_EQ(acc->vk, c.acc_vk);
    }
  }
}

TEST(BindingParse, PiecesKeepEmptyOnesAndFoldCase) {
  EXPECT_EQ(binding_pieces("Ctrl++"), (std::vector<std::string>{"ctrl", "", ""}));
  EXPECT_EQ(binding_pieces(" Left  Alt + X"), (std::vector<std::string>{"left  alt", "x"}));
  EXPECT_EQ(binding_pieces("ÄLT+Ω"), (std::vector<std::string>{"ält", "ω"}));
}

}  // namespace
}  // namespace quelby::input
