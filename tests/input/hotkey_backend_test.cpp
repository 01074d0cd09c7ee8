#include "input/hotkey_backend.h"

#include <gtest/gtest.h>

#include <vector>

#include "input/hotkey_bindings.h"
#include "settings/app_settings.h"

namespace quelby::input {
namespace {

TEST(HotkeyBackend, FreshBackendHasOnlyDictationEnabled) {
  HotkeyBackend backend;
  auto table = backend.table();
  EXPECT_TRUE(table[0].enabled);
  for (std::size_t i = 1; i < kHotkeySlotCount; ++i) EXPECT_FALSE(table[i].enabled) << i;
  backend.hotkey_post_update(5, "Alt+Q");  // no sixth slot
  backend.hotkey_backend_post_command(9, true);
  EXPECT_TRUE(backend.calls().empty());
}

TEST(HotkeyBindings, DictationFirstThenTheSlotsThatAreOnInSlotOrder) {
  auto s = settings::app_settings_default();
  s.hotkey = "Right Ctrl";
  s.command_hotkey = "Alt+X";
  s.ai_instruction_hotkey = "Alt+W";
  s.agent_hotkey = "Alt+J";
  s.meeting_hotkey = "Ctrl+Shift+4";
  struct Case {
    bool command, instruction, agent, meeting;
    std::vector<HotkeyBinding> expected;
  };
  const Case cases[] = {
      {false, false, false, false, {{"Right Ctrl", HotkeySlot::Dictation}}},
      {true, false, true, false, {{"Right Ctrl", HotkeySlot::Dictation}, {"Alt+X", HotkeySlot::Command},
                                  {"Alt+J", HotkeySlot::Agent}}},
      {true, true, true, true, {{"Right Ctrl", HotkeySlot::Dictation}, {"Alt+X", HotkeySlot::Command},
                                {"Alt+W", HotkeySlot::AiInstruction}, {"Alt+J", HotkeySlot::Agent},
                                {"Ctrl+Shift+4", HotkeySlot::Meeting}}},
  };
  for (const auto& c : cases) {
    s.command_hotkey_enabled = c.command;
    s.ai_instruction_hotkey_enabled = c.instruction;
    s.agent_hotkey_enabled = c.agent;
    s.meeting_hotkey_enabled = c.meeting;
    EXPECT_EQ(hotkey_bindings_from_settings(s), c.expected);
    // The key poller is configured from the same bindings, not the whole record.
    EXPECT_EQ(key_poller_options_from_settings(s).bindings, c.expected);
  }
}

}  // namespace
}  // namespace quelby::input
