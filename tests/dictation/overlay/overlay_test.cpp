// The pill's state, its events and the timers that return it to idle.
#include "dictation/overlay/overlay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "commands/dispatch.h"
#include "dictation/overlay/overlay_commands.h"
#include "meeting/meeting_state.h"
#include "dictation/overlay/overlay_fixture.h"
#include "support/log_capture.h"

namespace quelby::dictation {
namespace {

using overlay_fixture::OverlayFixture;
using namespace std::chrono_literals;

// Compares the serialised text itself, not parsed JSON, so a reordered key or a null written for
// an unset optional field fails here.
TEST(OverlayStateJson, KeysInOrderAndAbsentFieldsLeftOut) {
  OverlayState full;
  full.kind = OverlayKind::Error;
  full.mode = OverlayMode::Instruction;
  full.mode_label = "Instruction";
  full.label = "Apply failed";
  full.detail = "Nothing selected";
  full.action = OverlayAction{"open_settings", "Settings"};
  full.transcript = "make it shorter";
  OverlayState only_transcript;
  only_transcript.kind = OverlayKind::Recording;
  only_transcript.mode = OverlayMode::Meeting;
  only_transcript.mode_label = "Meeting";
  only_transcript.label = "Listening";
  only_transcript.transcript = "";
  const struct {
    OverlayState state;
    std::string json;
  } cases[] = {
      {overlay_idle_state(), R"({"kind":"idle","mode":"idle","mode_label":"","label":"Click to record"})"},
      {full,
       R"({"kind":"error","mode":"instruction","mode_label":"Instruction","label":"Apply failed",)"
       R"("detail":"Nothing selected","action":{"kind":"open_settings","label":"Settings"},)"
       R"("transcript":"make it shorter"})"},
      // Present but empty is still present.
      {only_transcript,
       R"({"kind":"recording","mode":"meeting","mode_label":"Meeting","label":"Listening","transcript":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay_state_json(c.state), c.json);
}

// The wire names are not simply the capture names: Dictation goes out as speech and AiInstruction
// as instruction, while Feedback shares idle with Idle because it has no overlay mode of its own.
TEST(OverlayModes, EachCaptureModeMapsByName) {
  const struct {
    CaptureMode capture;
    std::string_view wire;
  } cases[] = {
      {CaptureMode::Dictation, "speech"}, {CaptureMode::Command, "command"},
      {CaptureMode::AiInstruction, "instruction"}, {CaptureMode::Agent, "agent"},
      {CaptureMode::Meeting, "meeting"}, {CaptureMode::Idle, "idle"}, {CaptureMode::Feedback, "idle"},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay_mode_wire(overlay_mode_for(c.capture)), c.wire);
}

using OverlayEvents = OverlayFixture;

// The listener reads the counter while the event is being delivered, so a counter raised only
// after the emit would leave seen equal to before. A listener that never ran fails too, since seen
// would stay 0 and before + 1 is at least 1.
TEST_F(OverlayEvents, TheGenerationMovesBeforeTheStateIsEmitted) {
  start_overlay();
  std::atomic<std::uint64_t> seen{0};
  h().listen(std::string(kOverlayStateEvent),
             [&](const host::Event&) { seen = dictation->overlay_state_generation.load(); });
  const auto before = dictation->overlay_state_generation.load();
  set_overlay_state(h(), overlay_idle_state());
  EXPECT_EQ(seen.load(), before + 1);
}

TEST_F(OverlayEvents, ACaptureStartResetsThePillAndWithdrawsTheHint) {
  start_overlay();
  emit_overlay_reset(h());
  // Read without settling: all three events must be out, in this order, by the time
  // emit_overlay_reset returns.
  const auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].first, "overlay-state");
  EXPECT_EQ(raw_payload(0), overlay_state_json(overlay_idle_state()));
  EXPECT_EQ(ev[1].first, "overlay-reset");
  EXPECT_TRUE(ev[1].second.is_null());
  EXPECT_EQ(ev[2].first, "instruction-hint");
  EXPECT_EQ(ev[2].second, false);
}

TEST_F(OverlayEvents, ModeLabels) {
  start_overlay();
  const struct {
    OverlayMode mode;
    std::string label;
  } cases[] = {
      {OverlayMode::Idle, ""},           {OverlayMode::Speech, "Speech"},
      {OverlayMode::Command, "Command"}, {OverlayMode::Agent, "Agent"},
      {OverlayMode::Instruction, "Instruction"},
      {OverlayMode::Meeting, "Meeting"},  // no meeting state: no running meeting
  };
  for (const auto& c : cases) EXPECT_EQ(capture_mode_label(c.mode, h()), c.label);
}

// Both ids must fall back to the plain label: the first names a meeting for which the test writes
// no record, the second would climb out of the meetings folder.
TEST_F(OverlayEvents, AMeetingWhoseRecordCannotBeReadIsJustMeeting) {
  auto meeting = std::make_shared<meeting::MeetingState>();
  meeting->current_meeting_id.set(std::string("01J0000000000000000000NONE"));
  start([&](host::ShellBuilder& b) { b.manage(meeting); });
  EXPECT_EQ(capture_mode_label(OverlayMode::Meeting, h()), "Meeting");
  // An id that is no single path component is refused, not followed.
  meeting->current_meeting_id.set(std::string("../../etc"));
  EXPECT_EQ(capture_mode_label(OverlayMode::Meeting, h()), "Meeting");
}

// The label comes from the mode in the running meeting's meeting.json, looked up by id below
// XDG_CONFIG_HOME. Each case uses its mode string as the folder name, the id and the recorded
// mode, so live_realtime is read from quelby/meetings/live_realtime/meeting.json.
TEST_F(OverlayEvents, TheRunningMeetingsModeRefinesItsLabel) {
  test::TempDir tmp;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied before setenv, because the pointer getenv returned may no longer be valid once the
  // environment changes.
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
  const struct {
    std::string mode;
    std::string label;
  } cases[] = {
      {"live_realtime", "Meeting (Live)"},
      {"record_process_after", "Meeting (Cloud)"},
      {"local_only", "Meeting (Local)"},
      {"unknown", "Meeting"},
  };
  auto meeting = std::make_shared<meeting::MeetingState>();
  start([&](host::ShellBuilder& b) { b.manage(meeting); });
  for (const auto& c : cases) {
    const auto folder = tmp.path() / "quelby" / "meetings" / c.mode;
    std::filesystem::create_directories(folder);
    // The stream is a temporary that closes at the end of this statement, so the record is
    // completely on disk before the label is looked up.
    std::ofstream(folder / "meeting.json") << R"({"id":")" << c.mode
                                           << R"(","title":"t","started_at":"2026-01-01T00:00:00Z","mode":")"
                                           << c.mode << R"("})";
    meeting->current_meeting_id.set(c.mode);
    EXPECT_EQ(capture_mode_label(OverlayMode::Meeting, h()), c.label);
  }
  // A variable that was unset is removed again rather than set to an empty string, so later tests
  // in this process see the same environment as before.
  if (old) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

using OverlayReset = OverlayFixture;

// The status schedules its reset for t = 1800 and remembers the state generation. Setting the
// recording state at t = 500 moves that generation, so the reset wakes at 500 + 1300 = 1800, finds
// a newer state and leaves it; a third event would be the idle pill replacing a live recording.
TEST_F(OverlayReset, ANewerStateCancelsAPendingReset) {
  start_overlay();
  show_overlay_status(h(), OverlayKind::Error, OverlayMode::Speech, "No speech detected", 1800);
  advance(500ms);
  OverlayState recording;
  recording.kind = OverlayKind::Recording;
  recording.mode = OverlayMode::Speech;
  recording.mode_label = "Speech";
  recording.label = "Listening";
  set_overlay_state(h(), recording);
  advance(1300ms);
  const auto states = overlay_states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states.back()["kind"], "recording");
}

// The setting is off so that a reset that did act would hide the window, which makes the
// visibility check below meaningful.
TEST_F(OverlayReset, AResetWhileRecordingDoesNothing) {
  start_overlay(false);
  ASSERT_TRUE(overlay().show());
  show_overlay_status(h(), OverlayKind::Success, OverlayMode::Speech, "Done", 1000);
  // Only the flag changes and no new state is set, so the pending reset still matches the current
  // generation and nothing but the recording check can hold it back.
  audio->capture.recording->store(true);
  advance(1000ms);
  EXPECT_EQ(overlay_states().size(), 1u);
  EXPECT_TRUE(overlay_visible());
}

// With show_overlay on the reset shows the idle pill; off, it hides the
// window and emits nothing.
class OverlayResetSetting : public OverlayFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(OverlayResetSetting, FollowsTheSetting) {
  const bool on = GetParam();
  start_overlay(on);
  // The window is created hidden; it is shown directly so that the case with the setting off has
  // something to hide.
  ASSERT_TRUE(overlay().show());
  show_overlay_status(h(), OverlayKind::Error, OverlayMode::Command, "Command failed", 1800);
  // One millisecond short of the delay nothing may have happened yet; the next step reaches
  // exactly 1800.
  advance(1799ms);
  EXPECT_EQ(overlay_states().size(), 1u);
  advance(1ms);
  const auto states = overlay_states();
  if (on) {
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1], Json::parse(overlay_state_json(overlay_idle_state())));
    EXPECT_TRUE(overlay_visible());
  } else {
    EXPECT_EQ(states.size(), 1u);
    EXPECT_FALSE(overlay_visible());
  }
}

INSTANTIATE_TEST_SUITE_P(OnAndOff, OverlayResetSetting, ::testing::Bool());

// Both resets are pending for the same generation, due at 1000 and 1500. The first emits idle
// through a state change that moves the generation, so the second finds itself outdated: two
// events in all, Answered and one idle.
TEST_F(OverlayReset, OfTwoResetsForOneStateOnlyTheFirstActs) {
  start_overlay();
  show_overlay_status(h(), OverlayKind::Success, OverlayMode::Agent, "Answered", 1000);
  schedule_overlay_reset(h(), 1500);
  // Two steps, not one of 1500, so that the first reset has finished before the second wakes.
  advance(1000ms);
  advance(500ms);
  EXPECT_EQ(overlay_states().size(), 2u);
}

// The caller passes only the message; the mode label, the error kind and the 3500 ms reset come
// from the helper.
TEST_F(OverlayReset, TheInstructionErrorStaysThreeAndAHalfSeconds) {
  start_overlay();
  show_instruction_overlay_error(h(), "Nothing to edit");
  const auto first = overlay_states();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["mode_label"], "Instruction");
  EXPECT_EQ(first[0]["kind"], "error");
  advance(3499ms);
  EXPECT_EQ(overlay_states().size(), 1u);
  advance(1ms);
  EXPECT_EQ(overlay_states().size(), 2u);
}

using OverlayHide = OverlayFixture;

// A hide request remembers the show generation and acts only if it is unchanged on waking. The
// forced show at t = 1000 moves it, so the request waking at t = 2500 does nothing.
TEST_F(OverlayHide, AShowBeforeTheDelayKeepsTheWindow) {
  start_overlay(false);
  show_overlay(h(), true);
  schedule_overlay_hide(h(), 2500);
  advance(1000ms);
  show_overlay(h(), true);
  advance(1500ms);
  EXPECT_TRUE(overlay_visible());
  // Without a show in between, the window goes.
  schedule_overlay_hide(h(), 2500);
  advance(2500ms);
  EXPECT_FALSE(overlay_visible());
}

// The user's hide through its command.
class OverlayHideCommand : public OverlayFixture {
protected:
  // The handler has to be in extra_builder before start_overlay, which runs it while building the
  // shell, and the dispatcher has to exist by then because the lambda dereferences it.
  void SetUp() override {
    commands::ArmRegistry arms;
    register_overlay_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms));
    extra_builder = [this](host::ShellBuilder& b) { b.invoke_handler(dispatcher->handler()); };
    start_overlay(false);
  }
  // The base goes first to shut the clock down, after which overlay sleeps report false; then the
  // test waits for the command threads to finish before the fixture and its dispatcher are
  // destroyed.
  void TearDown() override {
    OverlayFixture::TearDown();
    ASSERT_TRUE(test::eventually([&] { return dispatcher->running_threads() == 0; }));
  }
  std::shared_ptr<commands::Dispatcher> dispatcher;
};

// The pending hide is due at t = 2500 and the user hides at t = 1000. Had the command not
// cancelled it, the window shown again in between would vanish at 2500.
TEST_F(OverlayHideCommand, TheUsersHideCancelsAPendingHide) {
  show_overlay(h(), true);
  schedule_overlay_hide(h(), 2500);
  advance(1000ms);
  ASSERT_EQ(h().invoke("hide_overlay_temporarily", "{}", "main"), "null");
  EXPECT_FALSE(overlay_visible());
  ASSERT_TRUE(overlay().show());  // shown again without a new generation
  advance(1500ms);
  EXPECT_TRUE(overlay_visible());
}

// With the setting off an unforced show returns without moving the show generation, so the hide
// requested at t = 0 is still current at 1000 + 1500 = 2500 and acts.
TEST_F(OverlayHide, AnUnforcedShowWithTheSettingOffCancelsNothing) {
  start_overlay(false);
  show_overlay(h(), true);
  schedule_overlay_hide(h(), 2500);
  advance(1000ms);
  show_overlay(h(), false);
  advance(1500ms);
  EXPECT_FALSE(overlay_visible());
}

// A is due at t = 2500 and B, requested at t = 1000, at t = 3500. The show between them outdates A
// only.
TEST_F(OverlayHide, OfTwoRequestsOnlyTheOneAfterTheLastShowActs) {
  start_overlay(false);
  show_overlay(h(), true);
  schedule_overlay_hide(h(), 2500);  // A
  advance(1000ms);
  show_overlay(h(), true);
  schedule_overlay_hide(h(), 2500);  // B
  advance(1500ms);
  EXPECT_TRUE(overlay_visible());  // A woke and did nothing
  advance(1000ms);
  EXPECT_FALSE(overlay_visible());
}

TEST_F(OverlayHide, TwoRequestsOfOneShowBothHideAndADelayOfZeroHidesAtOnce) {
  start_overlay(false);
  show_overlay(h(), true);
  schedule_overlay_hide(h(), 0);
  schedule_overlay_hide(h(), 0);
  // Settling does not move the clock, so a delay of zero has to complete without any virtual time
  // passing.
  settle();
  EXPECT_FALSE(overlay_visible());
}

// A hide request without a window must end quietly and leave no timer thread behind.
TEST_F(OverlayHide, NoOverlayWindowIsNothing) {
  start_overlay(false, false);
  schedule_overlay_hide(h(), 2500);
  advance(2500ms);
  EXPECT_EQ(dictation->overlay_timers->threads.running(), 0u);
  EXPECT_FALSE(h().window(kOverlayWindowLabel));
}

// The setting is read at each hide, not remembered from the show: the same call that left the pill
// alone hides it once the setting is off.
TEST_F(OverlayHide, WithTheSettingOnThePillStays) {
  start_overlay(true);
  show_overlay(h(), false);
  hide_overlay(h());
  EXPECT_TRUE(overlay_visible());
  set_show_overlay(false);
  hide_overlay(h());
  EXPECT_FALSE(overlay_visible());
}

}  // namespace
}  // namespace quelby::dictation
