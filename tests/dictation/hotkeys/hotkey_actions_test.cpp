// The dictation handlers behind the trigger back ends, on a running shell
// with the real hotkey backend on a simulated desktop. Presses and releases
// are watched through the onboarding rehearsal, which reports each one.
#include "dictation/hotkeys/hotkey_actions.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "dictation/dictation_state.h"
#include "host/win32.h"
#include "input/hotkey_backend.h"
#include "input/input_marker.h"
#include "input/input_state.h"
#include "input/key_poller.h"
#include "settings/settings_state.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::dictation {
namespace {

namespace w = host::win32;

// Runs the real backend and handlers against a simulated keyboard. With the rehearsal switched on,
// a press is reported as an event and starts no capture, so the tests can read what the handlers
// made of each key.
class HotkeyActionsTest : public test::RecordingShell {
protected:
  // Sets the whole configuration before the shell runs. Slot 1 is the command slot: the chord
  // posted to the backend has to match `command_hotkey`, since one side registers the key and the
  // other is read from the settings.
  void start_shell(const std::string& mode) {
    settings->value.hotkey_mode = mode;
    settings->value.hotkey = "Right Ctrl";
    settings->value.command_hotkey = "Alt+X";
    settings->value.command_hotkey_enabled = true;
    dictation->hotkey_rehearsal = true;
    input->desktop = desktop;
    // Input state and backend must share one held-key cell; the tests read through the input state
    // what is set while the backend's trigger is down.
    input->held_trigger_vk = backend->held_trigger_vk();
    input->hotkey_backend = backend;
    (void)backend->hotkey_post_update(1, "Alt+X");
    (void)backend->hotkey_set_slot_enabled(1, true);
    start([&](host::ShellBuilder& b) {
      b.manage(settings);
      b.manage(input);
      b.manage(dictation);
    });
  }
  // Stops the backend while the desktop and the states it works with still exist; the members are
  // destroyed only after this.
  void TearDown() override { backend->shutdown(); }

  // "command:true" for each hotkey-rehearsal event.
  std::vector<std::string> rehearsed() {
    std::vector<std::string> out;
    for (const auto& [name, p] : events()) {
      if (name == "hotkey-rehearsal") {
        out.push_back(p["slot"].get<std::string>() + (p["pressed"].get<bool>() ? ":true" : ":false"));
      }
    }
    return out;
  }
  // Copies the payloads of one event in the order they were sent; an empty result means it has not
  // been sent yet, which the waiting loops rely on.
  std::vector<Json> payloads(std::string_view name) {
    std::vector<Json> out;
    for (auto& [n, p] : events())
      if (n == name) out.push_back(p);
    return out;
  }
  // Alt goes down first, so that it is already held when X (0x58) arrives and the two count as a
  // chord. The release runs in the opposite order.
  void press_alt_x() {
    desktop->key_down(w::VK_LMENU);
    desktop->key_down(0x58);
  }
  void release_alt_x() {
    desktop->key_up(0x58);
    desktop->key_up(w::VK_LMENU);
  }

  std::shared_ptr<settings::SettingsState> settings = std::make_shared<settings::SettingsState>();
  std::shared_ptr<input::InputState> input = std::make_shared<input::InputState>();
  std::shared_ptr<DictationState> dictation = std::make_shared<DictationState>();
  std::shared_ptr<w::Desktop> desktop = std::make_shared<w::Desktop>();
  // Declared after `desktop`, because members are initialised in order of declaration and this
  // initialiser uses it.
  std::shared_ptr<input::HotkeyBackend> backend =
      std::make_shared<input::HotkeyBackend>(desktop, std::make_shared<input::HeldTriggerVk>(0));
};

TEST_F(HotkeyActionsTest, AHoldModeHotkeyPressesHoldsTheKeyAndIsReleasedWhenItComesUp) {
  start_shell("hold");
  backend->hotkey_backend_start(std::make_shared<HotkeyActionHandler>(h()));
  // Registration completes some time after the start call returns, and keys pressed before it
  // would match nothing.
  ASSERT_TRUE(test::eventually([&] { return desktop->registered_hotkeys().size() == 1; }));
  press_alt_x();
  ASSERT_TRUE(test::eventually([&] { return rehearsed().size() == 1; }));
  EXPECT_EQ(rehearsed(), (std::vector<std::string>{"command:true"}));
  // The cell holds the chord's main key, X, and not the Alt that goes with it; zero means that no
  // trigger is held.
  EXPECT_EQ(input->held_trigger_vk->load(), 0x58u);
  // An Alt chord is followed by a tap of an unassigned key, marked as the program's own.
  const auto injected = desktop->injected_inputs();
  // Two inputs make one tap, the key going down and coming up, and both must carry the marker.
  ASSERT_EQ(injected.size(), 2u);
  for (const auto& in : injected) {
    EXPECT_EQ(in.ki.wVk, 0xE8);
    EXPECT_EQ(in.ki.dwExtraInfo, input::kInputMarker);
  }
  release_alt_x();
  ASSERT_TRUE(test::eventually([&] { return rehearsed().size() == 2; }));
  EXPECT_EQ(rehearsed().back(), "command:false");
  EXPECT_EQ(input->held_trigger_vk->load(), 0u);
}

TEST_F(HotkeyActionsTest, ARefusedChordInHoldModeGoesToTheKeyPollerAndTellsTheUser) {
  // Another program takes Alt+X before the backend starts, so the backend's own registration is
  // refused.
  ASSERT_TRUE(desktop->foreign_register_hotkey(w::MOD_ALT, 0x58));
  start_shell("hold");
  auto handler = std::make_shared<HotkeyActionHandler>(h());
  backend->hotkey_backend_start(handler);
  ASSERT_TRUE(test::eventually([&] { return !payloads("hotkey-unavailable").empty(); }));
  EXPECT_EQ(payloads("hotkey-unavailable")[0],
            "Your command shortcut couldn't be registered — another app may already be using it. Open Settings and "
            "choose a different shortcut.");
  // Configured only after the refusal has been reported, because the poller's list depends on it:
  // the dictation key is polled anyway, and the refused command chord joins it in hold mode.
  backend->key_poller_configure(input::KeyPollerOptions{input::hotkey_bindings_from_settings(settings->value)},
                                handler);
  std::vector<std::string> slots;
  for (const auto& c : backend->key_poller().combos()) slots.push_back(c.slot);
  EXPECT_EQ(slots, (std::vector<std::string>{"dictation", "command"}));
}

TEST_F(HotkeyActionsTest, InTapModeARefusedChordOnlyTellsTheUserAndAPressToggles) {
  ASSERT_TRUE(desktop->foreign_register_hotkey(w::MOD_ALT, 0x58));
  start_shell("tap");
  backend->hotkey_backend_start(std::make_shared<HotkeyActionHandler>(h()));
  ASSERT_TRUE(test::eventually([&] { return !payloads("hotkey-unavailable").empty(); }));
  backend->key_poller_configure(input::KeyPollerOptions{input::hotkey_bindings_from_settings(settings->value)},
                                std::make_shared<HotkeyActionHandler>(h()));
  // The same refusal in tap mode leaves the command chord out of the poller, so until it can be
  // registered nothing listens for it.
  EXPECT_EQ(backend->key_poller().combos().size(), 1u);  // dictation only
  // Once the other program lets go of the chord, posting the same binding again is what makes the
  // backend try a second time.
  desktop->foreign_unregister_hotkey(w::MOD_ALT, 0x58);
  (void)backend->hotkey_post_update(1, "Alt+X");
  ASSERT_TRUE(test::eventually([&] { return desktop->registered_hotkeys().size() == 1; }));
  press_alt_x();
  release_alt_x();
  ASSERT_TRUE(test::eventually([&] { return rehearsed().size() == 1; }));
  EXPECT_EQ(rehearsed(), (std::vector<std::string>{"command:true"}));  // a toggle has no release
  EXPECT_EQ(input->held_trigger_vk->load(), 0u);
}

// Calls the mouse handler directly by slot name. Of the five pushes and releases only three are
// reported: the release in tap mode has nothing to end, and the unknown slot is ignored.
TEST_F(HotkeyActionsTest, MouseButtonsPressInHoldModeToggleOtherwiseAndReportACapture) {
  start_shell("hold");
  MouseTriggerActions mouse(h());
  mouse.on_push("agent");
  mouse.on_release("agent");
  mouse.on_mouse_button_captured("Mouse5");
  {
    // The shell is running by now, so the settings are changed under their lock. The new mode
    // applies to the next push without rebuilding the handler.
    std::lock_guard lock(settings->mutex);
    settings->value.hotkey_mode = "tap";
  }
  mouse.on_push("meeting");
  mouse.on_release("meeting");
  mouse.on_push("no such slot");
  ASSERT_TRUE(test::eventually([&] { return rehearsed().size() == 3; }));
  EXPECT_EQ(rehearsed(), (std::vector<std::string>{"agent:true", "agent:false", "meeting:true"}));
  ASSERT_EQ(payloads("hotkey-mouse-captured").size(), 1u);
  EXPECT_EQ(payloads("hotkey-mouse-captured")[0], (Json{{"token", "Mouse5"}}));
}

}  // namespace
}  // namespace quelby::dictation
