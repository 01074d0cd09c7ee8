// What the hotkey handlers start and stop, by slot, hotkey mode and the
// running capture, with the mode starts and meeting control stubbed.
#include <gtest/gtest.h>

#include <atomic>

#include "audio/audio_state.h"
#include "dictation/capture_shell.h"
#include "dictation/dictation_services.h"
#include "dictation/dictation_state.h"
#include "dictation/hotkeys/hotkey_actions.h"
#include "host/win32.h"
#include "input/hotkey_backend.h"
#include "input/input_marker.h"
#include "input/input_state.h"
#include "meeting/meeting_state.h"
#include "settings/settings_state.h"
#include "support/test_support.h"

namespace quelby::dictation {
namespace {

namespace w = host::win32;

class HotkeyDispatchTest : public test_capture::CaptureShell {
protected:
  void SetUp() override {
    // The stub has to raise the recording flag itself; without it the later checks that a release
    // stops the capture would pass with nothing running.
    services->start_agent_session = [&](const host::AppHandle&) {
      ++agent_starts;
      audio->capture.recording->store(true);  // the agent's recorder runs
    };
    input->held_trigger_vk = backend->held_trigger_vk();
    input->hotkey_backend = backend;
  }
  void TearDown() override { backend->shutdown(); }
  // Stores the mode before the shell starts, so no lock is needed here.
  void start_shell(const std::string& mode) {
    settings->value.hotkey_mode = mode;
    start_capture_shell();
  }
  std::atomic<int> agent_starts{0};
  std::shared_ptr<input::HotkeyBackend> backend =
      std::make_shared<input::HotkeyBackend>(desktop, std::make_shared<input::HeldTriggerVk>(0));
};

// In hold mode the first slot pressed owns the capture until a release. A release is not matched
// against that slot: the one for "command" ends the agent's capture, since the running mode
// decides what is stopped.
TEST_F(HotkeyDispatchTest, HoldModeIgnoresAPressOfAnotherSlotAndItsReleaseStopsByTheRunningMode) {
  start_shell("hold");
  on_hotkey_press(h(), "agent");
  ASSERT_EQ(agent_starts.load(), 1);
  EXPECT_EQ(current_capture_mode(h()), CaptureMode::Agent);
  on_hotkey_press(h(), "command");  // ignored: a capture runs
  EXPECT_EQ(current_capture_mode(h()), CaptureMode::Agent);
  on_hotkey_release(h(), "command");  // stops the agent capture all the same
  EXPECT_FALSE(recording());
  // Toggle dispatch does nothing at all in hold mode.
  dispatch_hotkey_action(h(), 3);
  EXPECT_EQ(agent_starts.load(), 1);
}

// An empty start function must not leave the mode claimed, or later presses would find a capture
// that never began. The user sees an error first and then the idle pill.
TEST_F(HotkeyDispatchTest, AModeWithoutItsStartFailsBackToIdle) {
  services->start_agent_session = nullptr;  // the agent: not in this build
  start_shell("toggle");
  dispatch_hotkey_action(h(), 3);
  EXPECT_EQ(current_capture_mode(h()), CaptureMode::Idle);
  // The pill returns to idle a while after the error, hence the wait.
  EXPECT_TRUE(test::eventually([&] { return pill()["kind"] == "idle"; }));
  bool shown_error = false;
  // Searches all the events, because by now the idle state has replaced the error as the latest
  // one.
  for (auto& [n, p] : events()) shown_error = shown_error || (n == "overlay-state" && p["kind"] == "error");
  EXPECT_TRUE(shown_error);
}

// The flag says that a recorder runs while the mode is still idle, a state no normal start leaves
// behind. The press is spent on clearing it: both events go out once with false, and nothing new
// starts.
TEST_F(HotkeyDispatchTest, ARecorderRunningWithoutAModeIsForceStoppedByTheNextPress) {
  start_shell("toggle");
  audio->capture.recording->store(true);
  dispatch_hotkey_action(h(), 0);
  EXPECT_FALSE(recording());
  EXPECT_EQ(payloads("recording-state"), (std::vector<Json>{false}));
  EXPECT_EQ(payloads("transcribing"), (std::vector<Json>{false}));
  EXPECT_EQ(agent_starts.load(), 0);
}

// The pill's short label is picked from the error's wording, and the full message goes out in the
// event. The match is sensitive to the wording: "Sign in to record meetings" gives "Sign in
// required", but "sign in please" falls to the general "Meeting unavailable".
TEST_F(HotkeyDispatchTest, AFailedMeetingStartIsLabelledByItsError) {
  struct Case {
    std::string error;
    std::string label;
  };
  const std::vector<Case> cases = {{"Sign in to record meetings", "Sign in required"},
                                   {"Check your internet connection", "No internet"},
                                   {"A meeting is already active", "Already recording"},
                                   {"sign in please", "Meeting unavailable"}};
  std::string next_error;
  std::atomic<int> stops{0};
  // Reads `next_error` by reference, so each row changes the failure without installing a new
  // stub.
  services->meeting_session_start = [&](const host::AppHandle&) -> core::Status {
    return core::fail(core::ErrorKind::Unavailable, next_error);
  };
  services->handle_meeting_stop = [&](const host::AppHandle&) { ++stops; };
  start_shell("toggle");
  for (const auto& c : cases) {
    next_error = c.error;
    dispatch_hotkey_action(h(), 4);
    Json s;
    // Keeps overwriting `s`, so it ends with the newest error and not one left by an earlier row.
    for (auto& [n, p] : events())
      if (n == "overlay-state" && p["kind"] == "error") s = p;
    EXPECT_EQ(s["label"], c.label) << c.error;
    EXPECT_EQ(s["mode"], "meeting");
    EXPECT_EQ(payloads("transcription-error").back(), "Meeting error: " + c.error);
  }
  (void)meeting->lifecycle.begin_start();
  // With the lifecycle already moved to starting, a press of the meeting slot asks for a stop
  // instead of a second start.
  on_hotkey_press(h(), "meeting");
  EXPECT_EQ(stops.load(), 1);
}

TEST_F(HotkeyDispatchTest, TheUnassignedKeyTapFollowsOnlyAltWinSuperOrMetaChords) {
  struct Case {
    const char* binding;
    bool tap;
  };
  start_shell("toggle");
  auto handler = std::make_shared<HotkeyActionHandler>(h());
  dictation->hotkey_rehearsal = true;  // presses do nothing else
  for (const Case& c : {Case{"Alt+X", true}, Case{"Meta+K", true}, Case{"Win+Space", true},
                        Case{"Ctrl+Shift+4", false}}) {
    {
      std::lock_guard lock(settings->mutex);
      // One handler serves all the rows, so the binding must be read from the settings at each
      // press and not remembered from its construction.
      settings->value.meeting_hotkey = c.binding;
    }
    // The desktop's list of inputs keeps growing over the rows; the count taken before the press
    // marks where this row's begin.
    const std::size_t before = desktop->injected_inputs().size();
    handler->on_hotkey(4);
    const auto injected = desktop->injected_inputs();
    ASSERT_EQ(injected.size() - before, c.tap ? 2u : 0u) << c.binding;
    if (c.tap) {
      EXPECT_EQ(injected[before].ki.wVk, 0xE8);
      // Flags of zero mean key down, so the pair is a full tap in the right order and the key does
      // not stay pressed.
      EXPECT_EQ(injected[before].ki.dwFlags, 0u);
      EXPECT_EQ(injected[before + 1].ki.dwFlags, w::KEYEVENTF_KEYUP);
      EXPECT_EQ(injected[before + 1].ki.dwExtraInfo, input::kInputMarker);
    }
  }
}

}  // namespace
}  // namespace quelby::dictation
