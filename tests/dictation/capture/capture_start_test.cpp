// The shared building blocks of a capture start: the sign-in pill of a
// dictation start, the surrounding-text snapshot and the streaming switch.
#include "dictation/capture/capture_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "audio/audio_state.h"
#include "dictation/capture_shell.h"
#include "dictation/dictation_services.h"
#include "dictation/hotkeys/hotkey_actions.h"
#include "host/win32.h"
#include "input/app_classifier.h"
#include "input/input_state.h"
#include "meeting/meeting_state.h"
#include "settings/settings_state.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::dictation {
namespace {

using namespace std::chrono_literals;
namespace w = host::win32;

// Tests set their settings and hooks first, then start the shell and call the start functions
// directly, without the command dispatcher.
class CaptureStartTest : public test_capture::CaptureShell {
protected:
  void start_shell() { start_capture_shell(); }

};

TEST_F(CaptureStartTest, CloudRecognitionWithoutAnAccountShowsTheSignInPillAndRecordsNothing) {
  settings->value.stt_backend = "cloud";
  // An address made of spaces alone must count as not signed in.
  settings->value.cloud_user_email = "   ";
  start_shell();
  // start_recording expects the capture to be claimed already. When the start is refused, the
  // claim is given back, which the check for Idle below confirms.
  ASSERT_TRUE(claim_capture(h(), CaptureMode::Dictation));
  start_recording(h());
  Json s;
  // Looks through the sent events because the error pill goes away by itself. If several match,
  // the last one stays.
  for (auto& [n, p] : events())
    if (n == "overlay-state" && p["kind"] == "error") s = p;
  ASSERT_FALSE(s.is_null());
  EXPECT_EQ(s["kind"], "error");
  EXPECT_EQ(s["mode"], "speech");
  EXPECT_EQ(s["mode_label"], "Speech");
  EXPECT_EQ(s["label"], "Sign in required");
  EXPECT_EQ(s["detail"], "Cloud transcription needs a Quelby account. Sign in or switch to a local engine.");
  EXPECT_EQ(s["action"], (Json{{"kind", "open-account"}, {"label", "Sign in"}}));
  EXPECT_EQ(current_capture_mode(h()), CaptureMode::Idle);
  EXPECT_FALSE(audio->capture.recording->load());
  for (const auto& [name, payload] : events()) EXPECT_NE(name, "recording-state");
  // The pill returns to idle after its (shortened) 8 s.
  EXPECT_TRUE(test::eventually([&] { return pill()["kind"] == "idle"; }));
}

// The variable belongs to the whole process, so it is removed at the end and later tests do not
// inherit it. Upper case is accepted; "yes" and the empty value are not.
TEST(ForceBatchEnv, OnlyOneOrTrueCount) {
  struct Case {
    const char* value;
    bool want;
  };
  for (const Case& c : {Case{"TRUE", true}, Case{"1", true}, Case{"true", true}, Case{"yes", false},
                        Case{"0", false}, Case{"", false}}) {
    ::setenv("QUELBY_FORCE_BATCH", c.value, 1);
    EXPECT_EQ(force_batch_env(), c.want) << c.value;
  }
  ::unsetenv("QUELBY_FORCE_BATCH");
}

TEST_F(CaptureStartTest, TheSnapshotIsJoinedOnceKeptForTheSecondConsumerAndDroppedByTheNextKickoff) {
  std::atomic<int> calls{0};
  services->surrounding_field_snapshot = [&](std::optional<std::string> app, std::uint32_t budget, auto) {
    ++calls;
    // Puts both arguments into the text, so "Editor:1" proves that the app name and the raised
    // limit reached the hook.
    return std::optional<std::string>(app.value_or("none") + ":" + std::to_string(budget));
  };
  settings->value.surrounding_field_max_chars = 0;  // read as 1
  desktop->open_app({"C:\\Program Files\\Editor\\editor.exe", "Editor"});
  start_shell();
  // Records the window in front and also starts the snapshot, so no separate kick-off is needed
  // before the first resolve.
  capture_focused_app_before_recording(h());
  EXPECT_EQ(dictation->pre_recording_app.get(), "Editor");
  EXPECT_EQ(surrounding_field_snapshot_resolve(h()), "Editor:1");
  EXPECT_EQ(surrounding_field_snapshot_resolve(h()), "Editor:1");
  // Two answers from one call: the second resolve used the kept text and did not read the field
  // again.
  EXPECT_EQ(calls.load(), 1);
  settings->value.surrounding_field_enabled = false;
  // With the setting off the kick-off starts nothing, yet it still drops the old text. Otherwise a
  // stale "Editor:1" would go into the next capture.
  surrounding_field_snapshot_kickoff(h());
  EXPECT_EQ(surrounding_field_snapshot_resolve(h()), std::nullopt);
}

TEST_F(CaptureStartTest, OurOwnWindowInFrontLeavesNoTargetButTheSnapshotStillStarts) {
  std::atomic<int> calls{0};
  // The start value tells a hook that received no app from a hook that never ran.
  std::optional<std::string> seen_app = "unset";
  services->surrounding_field_snapshot = [&](std::optional<std::string> app, std::uint32_t, auto) {
    seen_app = app;
    ++calls;
    return std::optional<std::string>();
  };
  desktop->open_app({"C:\\Program Files\\Quelby\\quelby.exe", "Quelby"});
  start_shell();
  capture_focused_app_before_recording(h());
  EXPECT_EQ(dictation->pre_recording_app.get(), std::nullopt);
  EXPECT_EQ(dictation->focus_target.get(), std::nullopt);
  (void)surrounding_field_snapshot_resolve(h());
  // The resolve above waited for the worker, so its notes can be read now.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(seen_app, std::nullopt);
}

TEST_F(CaptureStartTest, AHangingSnapshotCountsAsNoTextAndDoesNotHoldTheCapture) {
  // Shared: the abandoned worker still waits on it after the test body ends.
  auto release = std::make_shared<test::Gate>();
  // Short, because the first resolve is meant to run into this limit while the gate is closed.
  services->snapshot_wait = 50ms;
  services->surrounding_field_snapshot = [release](auto, auto, auto) {
    release->wait();
    return std::optional<std::string>("late");
  };
  start_shell();
  surrounding_field_snapshot_kickoff(h());
  EXPECT_EQ(surrounding_field_snapshot_resolve(h()), std::nullopt);
  // The next kick-off drops the stash without waiting for the stuck worker.
  surrounding_field_snapshot_kickoff(h());
  release->open();
  // The second worker can finish now that the gate is open; the longer limit gives it time on a
  // busy machine.
  services->snapshot_wait = test::kWaitLimit;
  EXPECT_EQ(surrounding_field_snapshot_resolve(h()), "late");
}

}  // namespace
}  // namespace quelby::dictation
