// The key poller and the release watcher on the simulated desktop, one
// 30 ms sample at a time on the virtual clock.
#include <gtest/gtest.h>

#include "input/binding_parse.h"
#include "input/input_fixture.h"

namespace quelby::input::test_input {
namespace {

namespace w = host::win32;
using namespace std::chrono_literals;

// Runs the poller on its own thread but in step with the test: a key change on the desktop is seen
// only at the next poll(), which returns once the poller has counted another tick. Reports can
// therefore be checked right after poll() without waiting on the log.
class KeyPollerTest : public InputDesktopTest {
protected:
  void configure(Bindings bindings) {
    backend->key_poller_configure(KeyPollerOptions{std::move(bindings)}, handler);
    poll();  // the first sample records every key as it is
  }
  std::shared_ptr<RecordingPtt> handler = std::make_shared<RecordingPtt>(log);
};

TEST_F(KeyPollerTest, RightCtrlHoldIsReportedAndTheKeyStillReachesTheApplication) {
  configure({{"Right Ctrl", HotkeySlot::Dictation}, {"Alt+X", HotkeySlot::Command}});
  EXPECT_EQ(backend->key_poller().combos().size(), 1u);  // Alt+X is the registered hotkey's
  desktop->key_down(w::VK_LSHIFT);                          // extra keys do not matter
  desktop->key_down(w::VK_RCONTROL);
  poll();
  EXPECT_EQ(log.events(), (std::vector<std::string>{"push:dictation"}));
  EXPECT_EQ(held->load(), w::VK_RCONTROL);
  poll();
  desktop->key_up(w::VK_RCONTROL);
  poll();
  EXPECT_EQ(log.events(), (std::vector<std::string>{"push:dictation", "release:dictation"}));
  EXPECT_EQ(held->load(), 0u);
  // The polled key is not swallowed, so the window gets Right Ctrl (a3) down and up. Left Shift
  // (a0) has no matching "-a0" because the test never lifts it.
  EXPECT_EQ(app_keys(), (std::vector<std::string>{"+a0", "+a3", "-a3"}));
}

TEST_F(KeyPollerTest, AKeyDownWhenConfiguredFiresOnlyAfterAFreshPress) {
  desktop->key_down(0x7C);  // F13
  configure({{"F13", HotkeySlot::Dictation}});
  // This second sample shows that the key's continued hold is not taken for a press once the first
  // sample has recorded it as down.
  poll();
  EXPECT_TRUE(log.events().empty());
  desktop->key_up(0x7C);
  poll();
  desktop->key_down(0x7C);
  poll();
  EXPECT_EQ(log.events(), (std::vector<std::string>{"push:dictation"}));
}

TEST_F(KeyPollerTest, ModifiersAreSampledAtTheMainKeysDownEdge) {
  configure({{"Ctrl+F13", HotkeySlot::Command}, {"Win+F14", HotkeySlot::Agent}});
  desktop->key_down(0x7C);
  poll();
  desktop->key_down(w::VK_RCONTROL);  // too late for this press
  poll();
  desktop->key_up(0x7C);
  poll();
  EXPECT_TRUE(log.events().empty());
  desktop->key_down(0x7C);  // Right Ctrl satisfies the generic Ctrl
  poll();
  desktop->key_up(0x7C);
  poll();
  EXPECT_EQ(log.events(), (std::vector<std::string>{"push:command", "release:command"}));
  desktop->key_up(w::VK_RCONTROL);

  // "win" is asked as 0x5B: only the left Windows key satisfies it.
  log.clear();
  desktop->key_down(w::VK_RWIN);
  desktop->key_down(0x7D);
  poll();
  desktop->key_up(0x7D);
  desktop->key_up(w::VK_RWIN);
  poll();
  EXPECT_TRUE(log.events().empty());
  desktop->key_down(w::VK_LWIN);
  desktop->key_down(0x7D);
  poll();
  EXPECT_EQ(log.events(), (std::vector<std::string>{"push:agent"}));
}

TEST_F(KeyPollerTest, AHoldIsReleasedOnTheFirstSampleAfterSixtySecondsWithTheKeyDown) {
  configure({{"Right Ctrl", HotkeySlot::Dictation}});
  desktop->key_down(w::VK_RCONTROL);
  poll();
  // The push was reported at the previous sample, so this one comes exactly 60 s into the hold and
  // must not release. The next, one interval later, is the first beyond the limit.
  poll(60s);  // 60 s exactly
  EXPECT_EQ(log.events(), (std::vector<std::string>{"push:dictation"}));
  poll();
  EXPECT_EQ(log.events(), (std::vector<std::string>{"push:dictation", "release:dictation"}));
  EXPECT_EQ(held->load(), 0u);
  poll();
  EXPECT_EQ(log.events().size(), 2u);  // still down: no new press
  desktop->key_up(w::VK_RCONTROL);
  poll();
  desktop->key_down(w::VK_RCONTROL);
  poll();
  EXPECT_EQ(log.events().size(), 3u);
}

TEST_F(KeyPollerTest, ATimerThatCannotBeMadeFallsBackToSleep) {
  configure({{"Right Ctrl", HotkeySlot::Dictation}});
  // Set after configure, so the poller is already running when its timers start to fail. The two
  // polls below would time out if a failed timer stopped the thread or kept it from sleeping on
  // the virtual clock.
  desktop->fail_timers(3);
  desktop->key_down(w::VK_RCONTROL);
  poll();
  desktop->key_up(w::VK_RCONTROL);
  poll();
  EXPECT_EQ(log.events(), (std::vector<std::string>{"push:dictation", "release:dictation"}));
  EXPECT_EQ(desktop->open_handles(), 0u);  // each tick's timer is closed
}

TEST_F(KeyPollerTest, ReconfigureReleasesAnUnboundHoldToTheOldHandlerAndClearReleasesToo) {
  InputLines lines;
  configure({{"Right Ctrl", HotkeySlot::Dictation}});
  desktop->key_down(w::VK_RCONTROL);
  poll();
  backend->key_poller_configure(KeyPollerOptions{{{"rctrl", HotkeySlot::Dictation}}}, handler);
  EXPECT_EQ(backend->key_poller().held_slot(), "dictation");
  auto other = std::make_shared<RecordingPtt>(log, "new ");
  // The release belongs to the handler that heard the push. The new handler tags its lines with
  // "new ", so the plain "release:dictation" below proves which one was called.
  backend->key_poller_configure(KeyPollerOptions{{{"F13", HotkeySlot::Dictation}}}, other);
  EXPECT_EQ(log.events(), (std::vector<std::string>{"push:dictation", "release:dictation"}));
  EXPECT_EQ(lines.count("[Quelby] key poller: held slot 'dictation' was unbound mid-hold; releasing it"), 1u);
  EXPECT_EQ(held->load(), 0u);

  // Lets the poller record F13 as up before it is pressed. Without this sample the key could
  // already be down when first seen, and would not fire.
  poll();
  desktop->key_down(0x7C);
  poll();
  backend->key_poller_clear();
  EXPECT_EQ(log.events().back(), "new release:dictation");
  EXPECT_TRUE(backend->key_poller().combos().empty());
  desktop->key_up(0x7C);
  poll();
  desktop->key_down(0x7C);
  poll();
  // The four are push and release on the old handler, then "new push" and "new release" on the new
  // one. The F13 press after the clear adds nothing.
  EXPECT_EQ(log.events().size(), 4u);  // cleared: nothing more
}

TEST_F(KeyPollerTest, ARegisteredHotkeyPressIsReleasedWhenItsKeyComesUpOrAfterSixtySeconds) {
  desktop->key_down(0x58);
  // The test plays the part of the hotkey press by storing the key itself. The watcher is then
  // expected to set the cell back to 0 when it reports the release.
  held->store(0x58);
  backend->start_release_watcher(0x58, "command", handler);
  // The clock must not move until the watcher sleeps on it, or the advance could pass before the
  // wait begins. advance_and_resleep also needs exactly one sleeper, so this test configures no
  // poller.
  ASSERT_TRUE(clock->wait_for_sleepers(1, test::kWaitLimit));
  advance_and_resleep(10s);
  EXPECT_TRUE(log.events().empty());
  desktop->key_up(0x58);
  clock->advance(kPollInterval);
  ASSERT_TRUE(log.wait_size(1));
  EXPECT_EQ(log.events(), (std::vector<std::string>{"release:command"}));
  EXPECT_EQ(held->load(), 0u);

  desktop->key_down(0x58);
  backend->start_release_watcher(0x58, "command", handler);
  ASSERT_TRUE(clock->wait_for_sleepers(1, test::kWaitLimit));
  // The clock has stood still since the watcher started, so this wake-up comes at exactly 60 s and
  // the count stays at 1. One more interval crosses the limit and brings the second release, with
  // the key still down.
  advance_and_resleep(60s);
  EXPECT_EQ(log.events().size(), 1u);  // 60 s exactly: still held
  clock->advance(kPollInterval);
  ASSERT_TRUE(log.wait_size(2));
}

}  // namespace
}  // namespace quelby::input::test_input
