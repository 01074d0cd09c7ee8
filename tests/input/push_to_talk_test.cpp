// The push-to-talk keyboard hook on the simulated desktop: keys pressed on
// it, slot events seen by the handler, keys seen by the application.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "input/input_fixture.h"
#include "input/input_marker.h"

namespace quelby::input::test_input {
namespace {

namespace w = host::win32;
using namespace std::chrono_literals;

// Builds one keyboard record for SendInput. The extra value travels in dwExtraInfo, and the hook
// tells the program's own input from everyone else's by it: kInputMarker is ours, a value such as
// 0x1234 is foreign.
w::INPUT ptt_key(std::uint16_t vk, bool up, std::uint64_t extra) {
  w::INPUT in;
  in.type = w::INPUT_KEYBOARD;
  in.ki = w::KEYBDINPUT{};
  in.ki.wVk = vk;
  in.ki.dwFlags = up ? w::KEYEVENTF_KEYUP : 0;
  in.ki.dwExtraInfo = extra;
  return in;
}

class PushToTalkTest : public InputDesktopTest {
protected:
  // An ASSERT inside a helper returns from the helper and not from the test, so after a failed
  // install the test body goes on and its own checks fail as well.
  void configure(Bindings bindings) {
    backend->push_to_talk_configure(bindings, handler);
    ASSERT_TRUE(keyboard_hook_up());
  }
  // Writes into the fixture's log, so the order of the log entries is the order in which the
  // handler was called.
  std::shared_ptr<RecordingPtt> handler = std::make_shared<RecordingPtt>(log);
};

// Three key-downs make one push because the repeats belong to the hold that the first one began.
// The application sees neither half of the key, which is why the desktop's own key state stays up
// throughout.
TEST_F(PushToTalkTest, RightCtrlHeldIsOnePressAndOneReleaseAndNeverReachesTheApplication) {
  configure({{"Right Ctrl", HotkeySlot::Dictation}});
  EXPECT_TRUE(desktop->key_down(w::VK_RCONTROL).swallowed);
  EXPECT_TRUE(desktop->key_down(w::VK_RCONTROL).swallowed);  // auto-repeat
  EXPECT_TRUE(desktop->key_down(w::VK_RCONTROL).swallowed);
  EXPECT_TRUE(desktop->key_up(w::VK_RCONTROL).swallowed);
  // The handler runs on a worker thread, so key_up can return before the release is logged. The
  // log must be awaited before it is compared.
  ASSERT_TRUE(log.wait_size(2));
  EXPECT_EQ(log.events(), (std::vector<std::string>{"push:dictation", "release:dictation"}));
  EXPECT_TRUE(app_keys().empty());
  EXPECT_FALSE(desktop_down(w::VK_RCONTROL));
}

// Lifting Shift before the 4 does not end the hold; the main key's own key-up does.
TEST_F(PushToTalkTest, ExactChordSwallowsOnlyTheMainKey) {
  configure({{"Ctrl+Shift+4", HotkeySlot::Meeting}});
  desktop->key_down(w::VK_LCONTROL);
  desktop->key_down(w::VK_LSHIFT);
  EXPECT_TRUE(desktop->key_down(0x34).swallowed);
  desktop->key_up(w::VK_LSHIFT);
  EXPECT_TRUE(desktop->key_up(0x34).swallowed);
  desktop->key_up(w::VK_LCONTROL);
  ASSERT_TRUE(log.wait_size(2));
  EXPECT_EQ(log.events(), (std::vector<std::string>{"push:meeting", "release:meeting"}));
  // a2 is Left Ctrl and a0 is Left Shift, with + for down and - for up. Both modifiers come
  // through whole and in the order they were pressed; 0x34 is missing in both directions.
  EXPECT_EQ(app_keys(), (std::vector<std::string>{"+a2", "+a0", "-a0", "-a2"}));
}

// Rolled means that the main key went down before its modifiers. The chord may still complete
// within 250 ms, so a gap of 200 ms fires and one of 300 ms does not.
TEST_F(PushToTalkTest, RolledChordFiresWithinTheWindowOnTheVirtualClock) {
  configure({{"Ctrl+Shift+4", HotkeySlot::Meeting}});
  desktop->key_down(0x34);
  desktop->key_down(w::VK_LCONTROL);
  clock->advance(200ms);
  // Shift completes the chord here, so Shift is the key that is swallowed. The 4 was passed
  // earlier, when the chord was still incomplete.
  EXPECT_TRUE(desktop->key_down(w::VK_LSHIFT).swallowed);
  EXPECT_FALSE(desktop->key_up(0x34).swallowed);  // its key-down reached the application too
  desktop->key_up(w::VK_LSHIFT);
  desktop->key_up(w::VK_LCONTROL);
  ASSERT_TRUE(log.wait_size(2));
  EXPECT_EQ(log.events(), (std::vector<std::string>{"push:meeting", "release:meeting"}));

  // Starts the second half from an empty log, so that one push there would show.
  log.clear();
  desktop->key_down(0x34);
  desktop->key_down(w::VK_LCONTROL);
  clock->advance(300ms);
  EXPECT_FALSE(desktop->key_down(w::VK_LSHIFT).swallowed);
  desktop->key_up(0x34);
  desktop->key_up(w::VK_LSHIFT);
  desktop->key_up(w::VK_LCONTROL);
  EXPECT_TRUE(log.events().empty());
  for (std::uint32_t vk : {0x34u, w::VK_LSHIFT, w::VK_LCONTROL}) EXPECT_FALSE(desktop_down(vk)) << vk;
}

// Both pairs press the bound key and differ in the marker alone. Two log entries, not four, show
// that one pair fired.
TEST_F(PushToTalkTest, TheProgramsOwnInputNeverTriggersAndInjectedForeignInputDoes) {
  configure({{"Right Ctrl", HotkeySlot::Dictation}});
  const w::INPUT own[] = {ptt_key(w::VK_RCONTROL, false, kInputMarker), ptt_key(w::VK_RCONTROL, true, kInputMarker)};
  EXPECT_EQ(desktop->SendInput(2, own, sizeof(w::INPUT)), 2u);
  // A remapper's input (no marker) counts as the user's.
  const w::INPUT foreign[] = {ptt_key(w::VK_RCONTROL, false, 0x1234), ptt_key(w::VK_RCONTROL, true, 0x1234)};
  EXPECT_EQ(desktop->SendInput(2, foreign, sizeof(w::INPUT)), 2u);
  ASSERT_TRUE(log.wait_size(2));
  EXPECT_EQ(log.events(), (std::vector<std::string>{"push:dictation", "release:dictation"}));
  // Only the marked pair reached the application.
  const auto keys = desktop->received_keys(app);
  // The foreign pair was swallowed as a hold, so the two keys that arrived are the marked down and
  // up.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].extra_info, kInputMarker);
  EXPECT_TRUE(keys[0].injected);
}

TEST_F(PushToTalkTest, TheProgramsOwnKeyUpDuringAHoldLeavesTheHoldAlone) {
  // The injector lifts the modifiers before a paste, Right Ctrl among them.
  configure({{"Right Ctrl", HotkeySlot::Dictation}});
  desktop->key_down(w::VK_RCONTROL);
  // Passed on without touching the hook's record of the hold. If it ended the hold, the repeat
  // below would push again and the log would hold four entries.
  const w::INPUT lift[] = {ptt_key(w::VK_RCONTROL, true, kInputMarker)};
  desktop->SendInput(1, lift, sizeof(w::INPUT));
  desktop->key_down(w::VK_RCONTROL);  // auto-repeat: still the same hold
  desktop->key_up(w::VK_RCONTROL);
  ASSERT_TRUE(log.wait_size(2));
  EXPECT_EQ(log.events(), (std::vector<std::string>{"push:dictation", "release:dictation"}));
}

TEST_F(PushToTalkTest, TypingWhileHoldingASwallowedKeyDoesNotEndTheHold) {
  // The desktop never saw Right Ctrl go down (the hook swallowed it), so its
  // key state says up: the watchdog must go by what the hook saw.
  configure({{"Right Ctrl", HotkeySlot::Dictation}});
  desktop->key_down(w::VK_RCONTROL);
  ASSERT_FALSE(desktop_down(w::VK_RCONTROL));
  // Each typed letter is a key-down, and a key-down is when a stale hold is looked for. A check
  // against the desktop's key state would release the slot at the "o".
  ASSERT_TRUE(desktop->type_physical("ok"));
  desktop->key_up(w::VK_RCONTROL);
  ASSERT_TRUE(log.wait_size(2));
  EXPECT_EQ(log.events(), (std::vector<std::string>{"push:dictation", "release:dictation"}));
  EXPECT_EQ(desktop->window_text(app), "ok");
}

// No timer ends a long hold: the age is compared at the next key-down, and the limit itself still
// counts as held. At 60 s the repeat is swallowed; 1 ms later the A ends the hold, passes and is
// typed.
TEST_F(PushToTalkTest, AHoldPastSixtySecondsIsReleasedAtTheNextKeyDown) {
  InputLines lines;
  configure({{"Right Ctrl", HotkeySlot::Dictation}});
  desktop->key_down(w::VK_RCONTROL);
  clock->advance(60s);
  EXPECT_TRUE(desktop->key_down(w::VK_RCONTROL).swallowed);  // exactly 60 s
  clock->advance(1ms);
  EXPECT_FALSE(desktop->key_down(0x41).swallowed);
  ASSERT_TRUE(log.wait_size(2));
  EXPECT_EQ(log.events(), (std::vector<std::string>{"push:dictation", "release:dictation"}));
  EXPECT_EQ(lines.count("[Quelby] Push-to-talk held for >60s; forcing release"), 1u);
  EXPECT_EQ(desktop->window_text(app), "a");
}

// A hold survives a new configuration if the same key is still bound to the same slot. Both calls
// swap the combos under the one installed hook.
TEST_F(PushToTalkTest, ReconfigureKeepsABoundHoldAndReleasesAnUnboundOne) {
  InputLines lines;
  configure({{"Right Ctrl", HotkeySlot::Dictation}});
  desktop->key_down(w::VK_RCONTROL);
  // "rctrl" is another spelling of "Right Ctrl", and the combo's place in the list does not
  // matter, so the hold goes on.
  backend->push_to_talk_configure({{"rctrl", HotkeySlot::Dictation}, {"Alt+X", HotkeySlot::Command}}, handler);
  EXPECT_EQ(lines.count("[Quelby] Push-to-talk hook already installed; swapped combos only"), 1u);
  desktop->key_up(w::VK_RCONTROL);
  ASSERT_TRUE(log.wait_size(2));

  desktop->key_down(w::VK_RCONTROL);
  // Once the push is logged, the fourth entry can come from nothing but the reconfigure, as no key
  // moves after this.
  ASSERT_TRUE(log.wait_size(3));
  auto other = std::make_shared<RecordingPtt>(log, "new ");
  // Dictation is still bound, but to F13, so the held Right Ctrl no longer stands for it. The
  // release goes to the new handler, hence the "new " prefix in the expected log.
  backend->push_to_talk_configure({{"F13", HotkeySlot::Dictation}}, other);
  ASSERT_TRUE(log.wait_size(4));
  EXPECT_EQ(log.events(), (std::vector<std::string>{"push:dictation", "release:dictation", "push:dictation",
                                                    "new release:dictation"}));
  EXPECT_EQ(lines.count("[Quelby] Push-to-talk: held slot 'dictation' was unbound mid-hold; releasing it"), 1u);
  EXPECT_EQ(desktop->installed_hooks(w::WH_KEYBOARD_LL), 1u);
}

TEST_F(PushToTalkTest, RemovingTheHookMidHoldReleasesTheSlot) {
  configure({{"Right Ctrl", HotkeySlot::Dictation}});
  desktop->key_down(w::VK_RCONTROL);
  backend->push_to_talk_remove();
  ASSERT_TRUE(log.wait_size(2));
  EXPECT_EQ(log.events(), (std::vector<std::string>{"push:dictation", "release:dictation"}));
  // Polled, because the hook may still be installed for a moment after the remove call returns.
  EXPECT_TRUE(test::eventually([&] { return desktop->installed_hooks(w::WH_KEYBOARD_LL) == 0; }));
  // Every key passes again, and a new configure installs a new hook.
  EXPECT_FALSE(desktop->key_up(w::VK_RCONTROL).swallowed);
  configure({{"Right Ctrl", HotkeySlot::Dictation}});
  EXPECT_TRUE(desktop->key_down(w::VK_RCONTROL).swallowed);
  // The third entry is the push of the new hold, which shows that the reinstalled hook delivers
  // events too.
  ASSERT_TRUE(log.wait_size(3));
}

// Four threads make 25 calls each, 100 in all, racing to be the one that installs the hook.
TEST_F(PushToTalkTest, ConcurrentConfiguresInstallOneHook) {
  std::vector<std::jthread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) backend->push_to_talk_configure({{"Right Ctrl", HotkeySlot::Dictation}}, handler);
    });
  }
  // Destroying a jthread joins it, so every configure call has returned before the hooks are
  // counted.
  callers.clear();
  ASSERT_TRUE(keyboard_hook_up());
  EXPECT_EQ(desktop->installed_hooks(w::WH_KEYBOARD_LL), 1u);
  desktop->key_down(w::VK_RCONTROL);
  desktop->key_up(w::VK_RCONTROL);
  ASSERT_TRUE(log.wait_size(2));
  // A second hook or a doubled delivery would show as more than two entries for this one press.
  EXPECT_EQ(log.events().size(), 2u);
}

// Keys that belong to no combo must stay out of the trace, or it would record what the user types.
// "secret" contains no X, so none of its letters is bound.
TEST_F(PushToTalkTest, TraceLogsBoundKeysOnly) {
  trace = true;
  InputLines lines;
  configure({{"Alt+X", HotkeySlot::Command}});
  ASSERT_TRUE(desktop->type_physical("secret"));
  desktop->key_down(w::VK_LMENU);
  desktop->key_down(0x58);
  desktop->key_up(0x58);
  desktop->key_up(w::VK_LMENU);
  ASSERT_TRUE(log.wait_size(2));
  EXPECT_EQ(lines.count("HOOK_TRACE"), 4u);  // Alt and X, down and up
  EXPECT_EQ(lines.count("HOOK_TRACE vk=0x58"), 2u);
  // 0xa4 is Left Alt. The combo names plain Alt, and the sided key counts as bound through it.
  EXPECT_EQ(lines.count("HOOK_TRACE vk=0xa4"), 2u);
  EXPECT_EQ(lines.count("HOOK_TRACE vk=0x53"), 0u);  // the S of "secret"
}

TEST_F(PushToTalkTest, AFailedInstallIsRetriedByTheNextConfigure) {
  InputLines lines;
  desktop->fail_hook_installs(1);
  // Calls the backend directly because the configure helper asserts that the hook came up, and
  // this install is meant to fail.
  backend->push_to_talk_configure({{"Right Ctrl", HotkeySlot::Dictation}}, handler);
  ASSERT_TRUE(lines.wait_count("[Quelby] Failed to install push-to-talk hook: ", 1));
  configure({{"Right Ctrl", HotkeySlot::Dictation}});
  EXPECT_TRUE(desktop->key_down(w::VK_RCONTROL).swallowed);
}

TEST_F(PushToTalkTest, ASlowHandlerNeverHoldsUpTheHook) {
  // Windows drops a hook that answers too slowly; the handler runs on the worker.
  desktop->set_hook_timeout(200ms);
  test::Gate gate;
  // Blocks the worker inside the push until the gate opens. The key-up and the three letters must
  // get through the hook in the meantime.
  handler->before_push = [&] { gate.wait(); };
  configure({{"Right Ctrl", HotkeySlot::Dictation}});
  desktop->key_down(w::VK_RCONTROL);
  desktop->key_up(w::VK_RCONTROL);
  ASSERT_TRUE(desktop->type_physical("abc"));
  EXPECT_EQ(desktop->window_text(app), "abc");
  // before_push runs ahead of the recording, so a blocked push has left no entry yet, and the
  // release waits behind it.
  EXPECT_TRUE(log.events().empty());
  gate.open();
  // Also makes sure that the worker is done with the gate, a local of this test, before it goes
  // out of scope.
  ASSERT_TRUE(log.wait_size(2));
  EXPECT_EQ(log.events(), (std::vector<std::string>{"push:dictation", "release:dictation"}));
  EXPECT_EQ(desktop->hook_timeouts(), 0u);
  EXPECT_TRUE(backend->push_to_talk().hook_installed());
}

TEST_F(PushToTalkTest, AFailingHandlerDoesNotStopTheWorker) {
  // The throw comes before the push is recorded, so the release is the one entry left. It shows
  // that the worker took the next event after the exception.
  handler->before_push = [] { throw std::runtime_error("boom"); };
  configure({{"Right Ctrl", HotkeySlot::Dictation}});
  desktop->key_down(w::VK_RCONTROL);
  desktop->key_up(w::VK_RCONTROL);
  ASSERT_TRUE(log.wait_size(1));
  EXPECT_EQ(log.events(), (std::vector<std::string>{"release:dictation"}));
}

TEST_F(PushToTalkTest, AKeyStormLeavesNoKeyDownAndEveryPressReleased) {
  configure({{"Right Ctrl", HotkeySlot::Dictation},
             {"Ctrl+Shift+4", HotkeySlot::Meeting},
             {"Alt+X", HotkeySlot::Command},
             {"LShift+B", HotkeySlot::AiInstruction}});
  const std::uint32_t keys[] = {w::VK_RCONTROL, w::VK_LCONTROL, w::VK_LSHIFT, w::VK_LMENU, 0x34, 0x58, 0x41, 0x42};
  // The fixed seed gives the same key sequence on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<bool> down(256, false);
  for (int i = 0; i < 10000; ++i) {
    const auto vk = keys[rng() % std::size(keys)];
    // A key that is down goes up in about one draw of three and otherwise repeats. No key-up is
    // sent for a key that is already up.
    if (down[vk] && rng() % 3 == 0) {
      desktop->key_up(vk);
      down[vk] = false;
    } else {
      desktop->key_down(vk);
      down[vk] = true;
    }
  }
  // Lifts what the storm left pressed, so a key still down at the end is one whose key-up the hook
  // withheld.
  for (auto vk : keys) {
    if (down[vk]) desktop->key_up(vk);
  }
  // Marks the end of the storm on the worker.
  backend->push_to_talk_remove();
  // F24 is 0x87 and took no part in the storm. Its push is logged after the storm's events, so
  // once it appears the log is complete.
  configure({{"F24", HotkeySlot::Agent}});
  desktop->key_down(0x87);
  ASSERT_TRUE(log.wait_for("push:agent"));
  const auto events = log.events();
  // Each starts_with result adds 0 or 1, so the loop counts the two kinds without looking at the
  // slots.
  std::size_t pushes = 0, releases = 0;
  for (const auto& e : events) {
    pushes += e.starts_with("push:");
    releases += e.starts_with("release:");
  }
  EXPECT_GT(pushes, 1u);
  EXPECT_EQ(pushes, releases + 1);  // every storm press released; the marker press held
  for (auto vk : keys) EXPECT_FALSE(desktop_down(vk)) << vk;
}

TEST_F(PushToTalkTest, AHookCallAfterShutdownPassesTheEvent) {
  configure({{"Right Ctrl", HotkeySlot::Dictation}});
  backend->shutdown();
  w::KBDLLHOOKSTRUCT kb;
  kb.vkCode = w::VK_RCONTROL;
  // A hook procedure that returns 1 swallows the key. After shutdown a late call must return
  // something else, although Right Ctrl was bound.
  EXPECT_NE(backend->push_to_talk().hook_proc(w::HC_ACTION, w::WM_KEYDOWN, reinterpret_cast<w::LPARAM>(&kb)), 1);
  EXPECT_FALSE(desktop->key_down(w::VK_RCONTROL).swallowed);
  EXPECT_TRUE(desktop_down(w::VK_RCONTROL));
  EXPECT_TRUE(log.events().empty());
}

}  // namespace
}  // namespace quelby::input::test_input

namespace quelby::input::test_input {
namespace {

// Either switch is enough by itself, and each is tried with the other absent.
TEST(HookTraceSwitch, TheVariableOrTheMarkerFileInTheRoamingFolderTurnsItOn) {
  test::TempDir roaming;
  const char* before = std::getenv("XDG_CONFIG_HOME");
  // Copied into a string because the setenv below may invalidate the pointer from getenv. The
  // environment belongs to the whole process, so the old value is put back at the end.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", roaming.path().c_str(), 1);
  ::unsetenv("QUELBY_HOOK_TRACE");
  EXPECT_FALSE(hook_trace_enabled_from_environment());
  // The file is empty: its presence counts, not its content.
  test::write_file(roaming / "quelby-hook-trace.on", "");
  EXPECT_TRUE(hook_trace_enabled_from_environment());
  // Removed so that the next check can succeed through the variable alone.
  std::filesystem::remove(roaming / "quelby-hook-trace.on");
  ::setenv("QUELBY_HOOK_TRACE", "", 1);  // set, to anything
  EXPECT_TRUE(hook_trace_enabled_from_environment());
  ::unsetenv("QUELBY_HOOK_TRACE");
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace quelby::input::test_input
