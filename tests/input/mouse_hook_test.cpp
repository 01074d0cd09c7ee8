// The mouse-button hook: its binding parser, its decisions, and the hook on
// the simulated desktop.
#include <gtest/gtest.h>

#include <set>

#include "input/binding_parse.h"
#include "input/input_fixture.h"

namespace quelby::input::test_input {
namespace {

namespace w = host::win32;
using namespace std::chrono_literals;

TEST(MouseHookParse, ButtonLastKeyboardModifiersBefore) {
  struct Case {
    std::string binding;
    std::optional<MouseCombo> combo;
  };
  const Case cases[] = {
      {"Mouse4", MouseCombo{{}, "agent", MouseButton::Mouse4}},
      {" MOUSEMIDDLE ", MouseCombo{{}, "agent", MouseButton::MouseMiddle}},
      {"Ctrl+Mouse5", MouseCombo{{w::VK_CONTROL}, "agent", MouseButton::Mouse5}},
      {"alt+shift+win+mouse4", MouseCombo{{w::VK_MENU, w::VK_SHIFT, w::VK_LWIN}, "agent", MouseButton::Mouse4}},
      // Sided names are no mouse-binding modifiers.
      {"Right Ctrl+Mouse5", MouseCombo{{}, "agent", MouseButton::Mouse5}},
      {"Mouse6", std::nullopt},
      {"Mouse4+Ctrl", std::nullopt},
      {"Ctrl+", std::nullopt},
      {"Alt+X", std::nullopt},
  };
  // Surrounding spaces and letter case are ignored, and the last part must be a button:
  // "Mouse4+Ctrl" and "Ctrl+" give nothing. An unknown modifier does not reject the binding but
  // drops out, so "Right Ctrl+Mouse5" becomes a plain Mouse5 that fires without Ctrl.
  for (const auto& c : cases) EXPECT_EQ(mouse_hook_parse_binding(c.binding, "agent"), c.combo) << c.binding;
}

// MouseDecisions reads the reports that on_button returns, so the callbacks have nothing to do;
// the object only fills the handler argument.
class MouseNullHandler final : public MouseTriggerHandler {
public:
  void on_push(std::string_view) override {}
  void on_release(std::string_view) override {}
  void on_mouse_button_captured(std::string_view) override {}
};

// The decisions alone, with a key state the test sets.
class MouseDecisions {
public:
  explicit MouseDecisions(std::vector<MouseCombo> combos) : triggers(std::move(combos), handler) {}
  std::string button(MouseButton b, bool down) {
    const auto r = triggers.on_button(b, down, now, [this](std::uint32_t vk) { return keys.contains(vk); });
    if (!r) return "";
    // Indexed by the numeric value of the report's kind, so the order here must follow the enum's:
    // push, release, captured.
    const char* kinds[] = {"push:", "release:", "captured:"};
    return kinds[static_cast<int>(r->kind)] + r->text;
  }
  // Must stay above triggers, whose constructor is handed this pointer; declared after it, the
  // pointer would not be set yet.
  std::shared_ptr<MouseTriggerHandler> handler = std::make_shared<MouseNullHandler>();
  MouseTriggers triggers;
  // Stands for the physical key state, in which mouse buttons count as virtual keys too: 0x05 is
  // the first side button, Mouse4. A test must insert it before pressing Mouse4, or the next event
  // would take the hold for one whose button-up was lost.
  std::set<std::uint32_t> keys;
  MonoTime now{std::chrono::hours(3)};
};

TEST(MouseTriggers, ALostButtonUpOrAnEndlessHoldEndsAtTheNextButtonEvent) {
  MouseDecisions d({{{}, "dictation", MouseButton::Mouse4}});
  d.keys.insert(0x05);
  EXPECT_EQ(d.button(MouseButton::Mouse4, true), "push:dictation");
  d.keys.erase(0x05);  // its button-up never reached the hook
  // The event that reveals it is not a press itself.
  EXPECT_EQ(d.button(MouseButton::MouseMiddle, true), "release:dictation");
  EXPECT_EQ(d.button(MouseButton::MouseMiddle, false), "");

  d.keys.insert(0x05);
  EXPECT_EQ(d.button(MouseButton::Mouse4, true), "push:dictation");
  d.now += 60s;
  // Mouse5 is not bound, yet its events still make the logic check the current hold. At exactly 60
  // s the hold stands; 1 ms later even a button-up is enough to end it.
  EXPECT_EQ(d.button(MouseButton::Mouse5, true), "");  // 60 s exactly
  d.now += 1ms;
  EXPECT_EQ(d.button(MouseButton::Mouse5, false), "release:dictation");
}

// Puts the hook on the simulated desktop, with clicks sent as another device would send them.
// Handler reports arrive on a worker and not during the click, so tests wait for a number of
// events before comparing the log.
class MouseHookTest : public InputDesktopTest {
protected:
  void configure(Bindings bindings) {
    backend->mouse_hook_configure(bindings, handler);
    // The hook comes up some time after configure returns. A click sent before that would bypass
    // it and leave the test waiting for a report.
    ASSERT_TRUE(mouse_hook_up());
  }
  // A button-down and its button-up are two entries, so one full click counts as 2.
  std::size_t app_clicks() const { return desktop->received_mouse().size(); }
  std::shared_ptr<RecordingMouse> handler = std::make_shared<RecordingMouse>(log);
};

TEST_F(MouseHookTest, ABoundSideButtonPressesAndReleasesItsSlotAndStillClicks) {
  configure({{"Right Ctrl", HotkeySlot::Dictation}, {"Mouse4", HotkeySlot::Agent}});
  EXPECT_FALSE(desktop->mouse_down(w::MouseButton::X1).swallowed);
  EXPECT_FALSE(desktop->mouse_up(w::MouseButton::X1).swallowed);
  ASSERT_TRUE(log.wait_size(2));
  EXPECT_EQ(log.events(), (std::vector<std::string>{"push:agent", "release:agent"}));
  EXPECT_EQ(app_clicks(), 2u);
  // Other buttons, moves and the wheel do nothing.
  desktop->mouse_down(w::MouseButton::Left);
  desktop->mouse_up(w::MouseButton::Left);
  desktop->mouse_move(3, 4);
  desktop->mouse_wheel(120);
  desktop->mouse_down(w::MouseButton::X2);
  desktop->mouse_up(w::MouseButton::X2);
  desktop->mouse_down(w::MouseButton::X1);
  // Reports keep their order, so a report from the left button, the move, the wheel or the unbound
  // X2 would have taken third place. Finding "push:agent" there shows that none was made.
  ASSERT_TRUE(log.wait_size(3));
  EXPECT_EQ(log.events().back(), "push:agent");
}

TEST_F(MouseHookTest, ModifiersMustBeDownAndTheFirstMatchingComboWins) {
  configure({{"Ctrl+Mouse5", HotkeySlot::Command}, {"MouseMiddle", HotkeySlot::Meeting},
             {"Ctrl+MouseMiddle", HotkeySlot::Agent}});
  // Without Ctrl this press matches no combo and leaves no trace in the log; the same button fires
  // once Ctrl is down.
  desktop->mouse_down(w::MouseButton::X2);
  desktop->mouse_up(w::MouseButton::X2);
  desktop->key_down(w::VK_RCONTROL);
  desktop->mouse_down(w::MouseButton::X2);
  desktop->mouse_up(w::MouseButton::X2);
  // Ctrl is still held, so both middle-button combos match. The plain one is listed first and
  // wins, which gives "meeting"; the more specific Ctrl+MouseMiddle is never reached.
  desktop->mouse_down(w::MouseButton::Middle);
  desktop->mouse_up(w::MouseButton::Middle);
  desktop->key_up(w::VK_RCONTROL);
  ASSERT_TRUE(log.wait_size(4));
  EXPECT_EQ(log.events(),
            (std::vector<std::string>{"push:command", "release:command", "push:meeting", "release:meeting"}));
}

TEST_F(MouseHookTest, ASecondButtonWhileOneIsHeldChangesNothing) {
  configure({{"Mouse4", HotkeySlot::Dictation}, {"Mouse5", HotkeySlot::Command}});
  desktop->mouse_down(w::MouseButton::X1);
  // There is one hold at a time, so neither the press nor the release of X2 is reported, and
  // releasing X2 does not end the hold that X1 began.
  desktop->mouse_down(w::MouseButton::X2);
  desktop->mouse_up(w::MouseButton::X2);
  desktop->mouse_up(w::MouseButton::X1);
  ASSERT_TRUE(log.wait_size(2));
  EXPECT_EQ(log.events(), (std::vector<std::string>{"push:dictation", "release:dictation"}));
}

TEST_F(MouseHookTest, CaptureModeReportsTheNextButtonOnceInsteadOfFiring) {
  backend->mouse_capture_mode_set(true);  // before any configure: no effect
  configure({{"MouseMiddle", HotkeySlot::Dictation}});
  EXPECT_FALSE(backend->mouse_hook().capture_armed());
  backend->mouse_capture_mode_set(true);
  // The armed capture takes this press and disarms itself. Its button-up reports nothing, because
  // no hold was started, and the second press fires as usual: three events from two clicks.
  desktop->mouse_down(w::MouseButton::Middle);
  desktop->mouse_up(w::MouseButton::Middle);
  desktop->mouse_down(w::MouseButton::Middle);
  desktop->mouse_up(w::MouseButton::Middle);
  ASSERT_TRUE(log.wait_size(3));
  EXPECT_EQ(log.events(), (std::vector<std::string>{"captured:MouseMiddle", "push:dictation", "release:dictation"}));
  EXPECT_FALSE(backend->mouse_hook().capture_armed());
  // Cancelled before a press: the press fires.
  backend->mouse_capture_mode_set(true);
  backend->mouse_capture_mode_set(false);
  desktop->mouse_down(w::MouseButton::Middle);
  ASSERT_TRUE(log.wait_size(4));
  EXPECT_EQ(log.events().back(), "push:dictation");
}

TEST_F(MouseHookTest, ReconfigureReleasesAnUnboundHoldToThePreviousHandler) {
  InputLines lines;
  configure({{"Mouse4", HotkeySlot::Dictation}});
  desktop->mouse_down(w::MouseButton::X1);
  backend->mouse_hook_configure({{"Mouse4", HotkeySlot::Dictation}}, handler);  // still bound
  auto other = std::make_shared<RecordingMouse>(log, "new ");
  backend->mouse_hook_configure({{"Mouse5", HotkeySlot::Dictation}}, other);
  ASSERT_TRUE(log.wait_size(2));
  EXPECT_EQ(log.events(), (std::vector<std::string>{"push:dictation", "release:dictation"}));
  EXPECT_EQ(lines.count("[Quelby] Mouse hook: held slot 'dictation' was unbound mid-hold; releasing it"), 1u);
  // The hold has already been ended by the reconfigure, so this late button-up must not add a
  // second release. The third event is the push on Mouse5, heard by the new handler.
  desktop->mouse_up(w::MouseButton::X1);
  desktop->mouse_down(w::MouseButton::X2);
  ASSERT_TRUE(log.wait_size(3));
  EXPECT_EQ(log.events().back(), "new push:dictation");
  // Three configures share one installed hook; a second one would report each click twice.
  EXPECT_EQ(desktop->installed_hooks(w::WH_MOUSE_LL), 1u);
}

TEST_F(MouseHookTest, ASlowHandlerNeverHoldsUpTheHook) {
  // Windows drops a low-level hook that answers too slowly.
  desktop->set_hook_timeout(200ms);
  test::Gate gate;
  // Blocks the first push before it is logged, which is why the log stays empty below while all
  // six mouse events have already reached the window.
  handler->before_push = [&] { gate.wait(); };
  configure({{"Mouse4", HotkeySlot::Dictation}});
  for (int i = 0; i < 3; ++i) {
    desktop->mouse_down(w::MouseButton::X1);
    desktop->mouse_up(w::MouseButton::X1);
  }
  EXPECT_EQ(app_clicks(), 6u);
  EXPECT_TRUE(log.events().empty());
  // Once the gate is open, the reports that queued up behind it come through: three pushes and
  // three releases, none lost.
  gate.open();
  ASSERT_TRUE(log.wait_size(6));
  // No timeout and one hook still installed show that the hook answered within its 200 ms while
  // the handler was stuck.
  EXPECT_EQ(desktop->hook_timeouts(), 0u);
  EXPECT_EQ(desktop->installed_hooks(w::WH_MOUSE_LL), 1u);
}

TEST_F(MouseHookTest, AButtonStormEndsWithEveryPressReleased) {
  configure({{"Mouse4", HotkeySlot::Dictation}, {"Ctrl+Mouse5", HotkeySlot::Command}, {"MouseMiddle", HotkeySlot::Agent}});
  const w::MouseButton buttons[] = {w::MouseButton::X1, w::MouseButton::X2, w::MouseButton::Middle, w::MouseButton::Left};
  std::uint32_t seed = 11;
  std::set<int> down;
  for (int i = 0; i < 10000; ++i) {
    // A linear congruential step in unsigned arithmetic, where overflow wraps by definition. The
    // fixed seed gives the same storm on each run, so a failure can be repeated.
    seed = seed * 1103515245u + 12345u;
    // Taken from the upper bits because the low bits of such a generator repeat after short
    // cycles.
    const auto b = buttons[(seed >> 16) % std::size(buttons)];
    // Of seven possible remainders, 0 presses Ctrl, 1 lifts it and the other five leave it alone,
    // so Ctrl+Mouse5 presses occur both with and without their modifier.
    if ((seed >> 8) % 7 == 0) {
      desktop->key_down(w::VK_LCONTROL);
    } else if ((seed >> 8) % 7 == 1) {
      desktop->key_up(w::VK_LCONTROL);
    }
    // Each round sends exactly one mouse event, toggling the chosen button between down and up.
    // The set remembers which are down, so the stream never holds two downs in a row for one
    // button.
    if (down.contains(static_cast<int>(b))) {
      desktop->mouse_up(b);
      down.erase(static_cast<int>(b));
    } else {
      desktop->mouse_down(b);
      down.insert(static_cast<int>(b));
    }
  }
  // Counted before the loop below lifts these buttons, because each of them adds one more event to
  // the total checked at the end.
  const std::size_t left_down = down.size();
  for (int b : down) desktop->mouse_up(static_cast<w::MouseButton>(b));
  desktop->key_up(w::VK_LCONTROL);
  // A last press marks the end of the storm on the worker.
  desktop->mouse_down(w::MouseButton::X1);
  desktop->mouse_up(w::MouseButton::X1);
  // F13 is no mouse binding, so this leaves no combo to hold and would release anything still
  // held. That way a stuck hold cannot hide behind the end of the test.
  backend->mouse_hook_configure({{"F13", HotkeySlot::Dictation}}, handler);
  // The worker may still be delivering, so the check is repeated until the last line is the
  // closing release and pushes equal releases.
  ASSERT_TRUE(test::eventually([&] {
    const auto e = log.events();
    return !e.empty() && e.back() == "release:dictation" &&
           std::ranges::count_if(e, [](const std::string& x) { return x.starts_with("push:"); }) ==
               std::ranges::count_if(e, [](const std::string& x) { return x.starts_with("release:"); });
  }));
  // With 3 buttons left down, for example, the window must have received 10000 + 3 + 2 = 10005
  // events; the 2 are the closing press and release.
  EXPECT_EQ(app_clicks(), 10000u + left_down + 2);  // every click reached the application
}

TEST_F(MouseHookTest, AHookCallAfterShutdownPassesTheEvent) {
  configure({{"Mouse4", HotkeySlot::Dictation}});
  backend->shutdown();
  w::MSLLHOOKSTRUCT ms;
  // For the side buttons Windows carries the button number in the high 16 bits of mouseData, hence
  // the shift.
  ms.mouseData = std::uint32_t{w::XBUTTON1} << 16;
  // Calls the hook procedure directly, as a late call from the system would. A result of 0 passes
  // the event on, while a nonzero one would swallow the click.
  EXPECT_EQ(backend->mouse_hook().hook_proc(w::HC_ACTION, w::WM_XBUTTONDOWN, reinterpret_cast<w::LPARAM>(&ms)), 0);
  desktop->mouse_down(w::MouseButton::X1);
  EXPECT_TRUE(log.events().empty());
  // Only the desktop's own mouse_down counts here; the direct call above delivers nothing to the
  // window.
  EXPECT_EQ(app_clicks(), 1u);
}

}  // namespace
}  // namespace quelby::input::test_input
