// The registered-hotkey thread on the simulated desktop: chords registered,
// refused by another application, re-registered, and the key poller taking
// over a refused chord in hold mode.
#include <gtest/gtest.h>

#include <algorithm>

#include "input/binding_parse.h"
#include "input/input_fixture.h"

namespace quelby::input::test_input {
namespace {

namespace w = host::win32;
using namespace std::chrono_literals;

class HotkeyThreadTest : public InputDesktopTest {
protected:
  void start() {
    backend->hotkey_backend_start(hotkeys);
    ASSERT_TRUE(test::eventually([&] { return backend->thread_id() != 0; }));
    // The id is out only once the thread has a queue to post to.
    EXPECT_TRUE(desktop->has_queue(backend->thread_id()));
  }
  bool registered(std::uint32_t mods, std::uint32_t vk) const {
    const auto keys = desktop->registered_hotkeys();
    return std::ranges::find(keys, std::pair{mods, vk}) != keys.end();
  }
  void press_chord(std::initializer_list<std::uint32_t> mods, std::uint32_t vk) {
    for (auto m : mods) desktop->key_down(m);
    desktop->key_down(vk);
    desktop->key_up(vk);
    for (auto m : mods) desktop->key_up(m);
  }
  std::shared_ptr<RecordingHotkeys> hotkeys = std::make_shared<RecordingHotkeys>(log);
};

TEST_F(HotkeyThreadTest, EnabledAcceleratorsAreRegisteredAndTheirPressesReportTheSlot) {
  backend->hotkey_post_update(0, "Right Ctrl");  // no accelerator: left to the poller
  backend->hotkey_post_update(1, "Alt+X");
  backend->hotkey_set_slot_enabled(1, true);
  backend->hotkey_post_update(2, "Alt+W");  // disabled
  start();
  ASSERT_TRUE(test::eventually([&] { return registered(w::MOD_ALT, 0x58); }));
  EXPECT_EQ(desktop->registered_hotkeys().size(), 1u);
  press_chord({w::VK_LMENU}, 0x58);
  ASSERT_TRUE(log.wait_for("hotkey:1"));
  // The hotkey took the X key-down.
  EXPECT_EQ(app_keys(), (std::vector<std::string>{"+a4", "-58", "-a4"}));
  // Holding the chord gives one report (MOD_NOREPEAT).
  desktop->key_down(w::VK_LMENU);
  for (int i = 0; i < 5; ++i) desktop->key_down(0x58);
  desktop->key_up(0x58);
  desktop->key_up(w::VK_LMENU);
  press_chord({w::VK_LMENU}, 0x58);
  ASSERT_TRUE(log.wait_size(3));
  EXPECT_EQ(log.events(), (std::vector<std::string>{"hotkey:1", "hotkey:1", "hotkey:1"}));
}

TEST_F(HotkeyThreadTest, AChordTakenElsewhereIsReportedAndTheOtherSlotsStillRegister) {
  InputLines lines;
  ASSERT_TRUE(desktop->foreign_register_hotkey(w::MOD_ALT, 0x4A));
  backend->hotkey_post_update(1, "Alt+X");
  backend->hotkey_set_slot_enabled(1, true);
  backend->hotkey_post_update(3, "Alt+J");
  backend->hotkey_set_slot_enabled(3, true);
  start();
  ASSERT_TRUE(log.wait_for("failed:3"));
  EXPECT_TRUE(test::eventually([&] { return registered(w::MOD_ALT, 0x58); }));
  EXPECT_EQ(lines.count("[Quelby] RegisterHotKey failed for slot Agent — combo likely taken by another app"), 1u);
}

TEST_F(HotkeyThreadTest, TwoSlotsWithOneChordGetItOnce) {
  backend->hotkey_post_update(1, "Alt+X");
  backend->hotkey_set_slot_enabled(1, true);
  backend->hotkey_post_update(2, "alt + x");
  backend->hotkey_set_slot_enabled(2, true);
  start();
  ASSERT_TRUE(log.wait_size(1));
  EXPECT_EQ(log.events(), (std::vector<std::string>{"failed:2"}));
  EXPECT_EQ(desktop->registered_hotkeys().size(), 1u);
}

TEST_F(HotkeyThreadTest, AChangeWhileRunningRegistersEverythingAfresh) {
  backend->hotkey_post_update(1, "Alt+X");
  backend->hotkey_set_slot_enabled(1, true);
  start();
  ASSERT_TRUE(test::eventually([&] { return registered(w::MOD_ALT, 0x58); }));
  ASSERT_TRUE(backend->hotkey_post_update(1, "Ctrl+Shift+F5"));
  ASSERT_TRUE(test::eventually([&] { return registered(w::MOD_CONTROL | w::MOD_SHIFT, 0x74); }));
  EXPECT_FALSE(registered(w::MOD_ALT, 0x58));
  ASSERT_TRUE(backend->hotkey_set_slot_enabled(1, false));
  ASSERT_TRUE(test::eventually([&] { return desktop->registered_hotkeys().empty(); }));
  // Another application gives a chord back: the next pass takes it.
  ASSERT_TRUE(desktop->foreign_register_hotkey(w::MOD_ALT, 0x57));
  backend->hotkey_post_update(2, "Alt+W");
  backend->hotkey_set_slot_enabled(2, true);
  ASSERT_TRUE(log.wait_for("failed:2"));
  desktop->foreign_unregister_hotkey(w::MOD_ALT, 0x57);
  backend->hotkey_post_update(2, "Alt+W");
  ASSERT_TRUE(test::eventually([&] { return registered(w::MOD_ALT, 0x57); }));
}

TEST_F(HotkeyThreadTest, OnlyIdsOneToFiveReachTheHandler) {
  backend->hotkey_post_update(4, "Ctrl+Shift+4");
  backend->hotkey_set_slot_enabled(4, true);
  start();
  const auto tid = backend->thread_id();
  for (w::WPARAM id : {w::WPARAM{0}, w::WPARAM{6}, w::WPARAM{0x100000005}}) ASSERT_TRUE(desktop->PostThreadMessageW(tid, w::WM_HOTKEY, id, 0));
  ASSERT_TRUE(desktop->PostThreadMessageW(tid, w::WM_HOTKEY, 5, 0));
  ASSERT_TRUE(desktop->PostThreadMessageW(tid, w::WM_HOTKEY, 1, 0));
  ASSERT_TRUE(log.wait_size(3));
  // The low 32 bits of 0x100000005 are 5.
  EXPECT_EQ(log.events(), (std::vector<std::string>{"hotkey:4", "hotkey:4", "hotkey:0"}));
}

TEST_F(HotkeyThreadTest, LegacyHoldHookModeRegistersNothingAtStartOrAfterAChange) {
  InputLines lines;
  hotkeys->register_keyboard = false;
  backend->hotkey_post_update(1, "Alt+X");
  backend->hotkey_set_slot_enabled(1, true);
  start();
  backend->hotkey_post_update(1, "Alt+Y");
  ASSERT_TRUE(lines.wait_count("[Quelby] legacy hold-hook mode — skipping RegisterHotKey", 2));
  EXPECT_TRUE(desktop->registered_hotkeys().empty());
}

TEST_F(HotkeyThreadTest, NothingIsPostedBeforeTheThreadRunsAndItStartsFromTheTable) {
  EXPECT_TRUE(backend->hotkey_post_update(1, "Alt+X"));
  EXPECT_TRUE(backend->hotkey_set_slot_enabled(1, true));
  EXPECT_TRUE(backend->hotkey_post_update(7, "Alt+Q"));  // no such slot: changes nothing
  EXPECT_EQ(backend->table()[1], (HotkeyEntry{HotkeyAccelerator{0x4001, 0x58}, true}));
  start();
  ASSERT_TRUE(test::eventually([&] { return registered(w::MOD_ALT, 0x58); }));
  EXPECT_EQ(desktop->registered_hotkeys().size(), 1u);
}

TEST_F(HotkeyThreadTest, ThePollerServesARefusedChordInHoldModeThroughEveryConfigure) {
  // As the dictation handler does in hold mode.
  hotkeys->on_failed = [this](std::uint8_t slot) {
    const auto binding = slot == 1 ? "Alt+X" : "Alt+J";
    backend->key_poller_add_binding(*push_to_talk_parse_binding(binding, slot_name(static_cast<HotkeySlot>(slot))));
  };
  auto ptt = std::make_shared<RecordingPtt>(log);
  const KeyPollerOptions options{{{"Right Ctrl", HotkeySlot::Dictation}, {"Alt+X", HotkeySlot::Command}}};
  ASSERT_TRUE(desktop->foreign_register_hotkey(w::MOD_ALT, 0x58));
  backend->hotkey_post_update(1, "Alt+X");
  backend->hotkey_set_slot_enabled(1, true);
  // The refusal arrives before the poller has any state.
  start();
  ASSERT_TRUE(log.wait_for("failed:1"));
  backend->key_poller_configure(options, ptt);
  auto polled = [&] {
    std::vector<std::string> out;
    for (const auto& c : backend->key_poller().combos()) out.push_back(c.slot);
    return out;
  };
  EXPECT_EQ(polled(), (std::vector<std::string>{"dictation", "command"}));
  // A settings save configures the poller again: the refused chord stays with it.
  backend->key_poller_configure(options, ptt);
  EXPECT_EQ(polled(), (std::vector<std::string>{"dictation", "command"}));
  poll();
  desktop->key_down(w::VK_LMENU);
  desktop->key_down(0x58);
  poll();
  desktop->key_up(0x58);
  desktop->key_up(w::VK_LMENU);
  poll();
  EXPECT_EQ(log.events(), (std::vector<std::string>{"failed:1", "push:command", "release:command"}));

  // The other application lets go: the hotkey takes the slot back.
  desktop->foreign_unregister_hotkey(w::MOD_ALT, 0x58);
  backend->hotkey_post_update(1, "Alt+X");
  ASSERT_TRUE(test::eventually([&] { return registered(w::MOD_ALT, 0x58); }));
  EXPECT_EQ(polled(), (std::vector<std::string>{"dictation"}));
  backend->key_poller_configure(options, ptt);
  EXPECT_EQ(polled(), (std::vector<std::string>{"dictation"}));
}

TEST_F(HotkeyThreadTest, ShutdownUnregistersAndLeavesNoQueue) {
  backend->hotkey_post_update(1, "Alt+X");
  backend->hotkey_set_slot_enabled(1, true);
  start();
  const auto tid = backend->thread_id();
  ASSERT_TRUE(test::eventually([&] { return registered(w::MOD_ALT, 0x58); }));
  backend->shutdown();
  EXPECT_TRUE(desktop->registered_hotkeys().empty());
  EXPECT_FALSE(desktop->has_queue(tid));
  EXPECT_FALSE(backend->hotkey_post_update(1, "Alt+Y"));  // nobody to post to
}

}  // namespace
}  // namespace quelby::input::test_input
