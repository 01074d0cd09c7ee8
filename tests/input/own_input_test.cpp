// Text the program pastes while the user holds a trigger: its own synthetic
// keys never fire or end a hold.
#include <gtest/gtest.h>

#include <future>

#include "input/foreground_elevation.h"
#include "input/input_fixture.h"
#include "input/text_injector.h"

namespace quelby::input::test_input {
namespace {

namespace w = host::win32;
using namespace std::chrono_literals;

class OwnInputTest : public InputDesktopTest {
protected:
  ClipboardPasteInjector injector{desktop, held, std::make_shared<ForegroundElevation>(desktop)};
};

TEST_F(OwnInputTest, APasteDuringAPushToTalkHoldTriggersNothing) {
  // The paste chord itself is bound: only the marker tells it apart.
  auto handler = std::make_shared<RecordingPtt>(log);
  backend->push_to_talk_configure({{"Right Ctrl", HotkeySlot::Dictation}, {"Ctrl+V", HotkeySlot::Command}}, handler);
  ASSERT_TRUE(keyboard_hook_up());
  ASSERT_TRUE(desktop->other_set_clipboard_text("the user's"));
  clock->set_mode(w::VirtualClock::Mode::Auto);  // the paste's waits cost no real time

  desktop->key_down(w::VK_RCONTROL);
  ASSERT_TRUE(injector.clipboard_paste_inject("dictated text", std::nullopt, false, true));
  desktop->key_down(w::VK_RCONTROL);  // auto-repeat of the same hold
  desktop->key_up(w::VK_RCONTROL);
  ASSERT_TRUE(log.wait_size(2));
  EXPECT_EQ(log.events(), (std::vector<std::string>{"push:dictation", "release:dictation"}));
  EXPECT_EQ(desktop->window_text(app), "dictated text");
  EXPECT_EQ(desktop->clipboard_text(), "the user's");
}

TEST_F(OwnInputTest, APasteDuringAPolledHoldKeepsTheTriggerDown) {
  auto handler = std::make_shared<RecordingPtt>(log);
  backend->key_poller_configure(KeyPollerOptions{{{"Right Ctrl", HotkeySlot::Dictation}}}, handler);
  poll();
  desktop->key_down(w::VK_RCONTROL);
  poll();
  ASSERT_EQ(log.events(), (std::vector<std::string>{"push:dictation"}));
  ASSERT_EQ(held->load(), w::VK_RCONTROL);

  // The paste sleeps on the clock beside the poller: move the clock on to
  // each next wake-up until the paste is done.
  auto paste = std::async(std::launch::async, [&] { return injector.clipboard_paste_inject("hi", std::nullopt, false, true); });
  while (paste.wait_for(0ms) != std::future_status::ready) {
    if (clock->wait_for_sleepers(2, 20ms)) clock->advance_to_next_deadline();
  }
  ASSERT_TRUE(paste.get());
  EXPECT_EQ(desktop->window_text(app), "hi");
  // The injector lifted every modifier but the one the user holds.
  EXPECT_TRUE(desktop_down(w::VK_RCONTROL));
  poll();
  EXPECT_EQ(log.events(), (std::vector<std::string>{"push:dictation"}));
  desktop->key_up(w::VK_RCONTROL);
  poll();
  EXPECT_EQ(log.events(), (std::vector<std::string>{"push:dictation", "release:dictation"}));
}

}  // namespace
}  // namespace quelby::input::test_input
