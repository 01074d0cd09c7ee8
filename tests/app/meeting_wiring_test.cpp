// Meetings as start-up connects them: the meeting hotkey and the pill's
// suggestion start real meetings through the dictation's hooks, with the
// dictation's capture mode and pill, and the hotkey or the command stop them.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/command_registry.h"
#include "audio/audio_state.h"
#include "host/win32.h"
#include "input/input_state.h"
#include "commands/dispatch.h"
#include "dictation/capture_session.h"
#include "dictation/hotkeys/hotkey_actions.h"
#include "meeting/meeting_state.h"
#include "meeting/detect/detection_loop.h"
#include "meeting/record/meeting_history.h"
#include "settings/settings_state.h"
#include "support/running_app.h"
#include "support/test_support.h"
#include "support/whisper_test_models.h"

namespace quelby::app {
namespace {

using namespace std::chrono_literals;

// Builds the whole application state around simulated hardware, runs it with every command
// registered, and drives meetings through the entry points the hotkey, the pill and the page use.
// Each test keeps its own shared pointer to the state, so it can check the result inside the
// running app as well as the events it emits. The order matters: the state and its devices are set
// up first, the commands move into the dispatcher, and only then does the app start. Events are
// collected by a subscriber under a mutex, and work that finishes later is awaited by polling.
TEST(MeetingWiring, TheHotkeyAndTheSuggestionStartRealMeetings) {
  test::WhisperModelsHome home;  // the meetings folder
  settings::AppSettings s = settings::app_settings_default();
  s.default_meeting_mode = "record_process_after";
  s.scratchpad_enabled = true;
  s.scratchpad_auto_open_in_meeting = true;
  auto state = app_state_new(s);
  host::AudioSystemOptions o;
  host::AudioDevice mic;
  mic.id = mic.name = "Desk Mic";
  mic.is_default = true;
  mic.config = {1, 48000, host::SampleFormat::F32};
  mic.signal = host::AudioSignal::tone(330.0, 0.4);
  o.capture_devices = {mic};
  // The simulated audio system replaces the state's own before the app starts, so both meetings
  // record the tone of "Desk Mic" and need no hardware.
  state->audio->devices = std::make_shared<host::AudioSystem>(o);
  commands::ArmRegistry arms;
  register_all_commands(arms);
  auto dispatcher = commands::Dispatcher::create(std::move(arms));
  host::ShellBuilder builder;
  manage_app_state(builder, state);
  builder.invoke_handler(dispatcher->handler());
  auto app = test::RunningApp::start(builder);
  ASSERT_TRUE(app) << app.error().message;
  auto& h = app->handle();
  std::mutex mu;
  std::vector<std::string> seen;
  // The callback may run on whichever thread emits, so it and the count below share one mutex.
  h.subscribe_emitted([&](const host::Event& e) {
    std::lock_guard lock(mu);
    seen.push_back(e.name);
  });
  auto count = [&](std::string_view name) {
    std::lock_guard lock(mu);
    return std::count(seen.begin(), seen.end(), name);
  };
  // A stop is complete only when the phase is back to Idle; the stored status and the capture mode
  // are read after that.
  auto idle = [&] { return state->meeting->lifecycle.phase() == meeting::MeetingPhase::Idle; };
  // The microphone delivers into the meeting's recording.
  auto hearing = [&] {
    std::lock_guard lock(state->audio->capture.buffer->mutex);
    return !state->audio->capture.buffer->value.empty();
  };

  dictation::on_hotkey_press(h, "meeting");
  ASSERT_TRUE(state->meeting->lifecycle.active());
  EXPECT_EQ(dictation::current_capture_mode(h), dictation::CaptureMode::Meeting);
  EXPECT_EQ(count("meeting-started"), 1);
  // The id is kept now, while the meeting is current, because the stored record is looked up by it
  // again after the stop.
  const std::string first = state->meeting->current_meeting_id.get().value_or("");
  EXPECT_EQ(state->meeting->store->load(first)->status, meeting::MeetingStatus::Recording);
  // The scratch pad opens with the meeting.
  EXPECT_TRUE(test::eventually([&] { return h.window("scratchpad").has_value(); }));
  // Stopping before any sample had arrived would test an empty recording, so the second press
  // waits for the buffer to fill.
  ASSERT_TRUE(test::eventually(hearing));
  dictation::on_hotkey_press(h, "meeting");  // the same key stops it
  ASSERT_TRUE(test::eventually(idle, 30s));
  // With the mode record_process_after, a stopped meeting rests at Recorded.
  EXPECT_EQ(state->meeting->store->load(first)->status, meeting::MeetingStatus::Recorded);
  EXPECT_EQ(dictation::current_capture_mode(h), dictation::CaptureMode::Idle);

  dictation::meeting_start_from_overlay_suggestion(h);
  ASSERT_TRUE(state->meeting->lifecycle.active());
  const std::string second = state->meeting->current_meeting_id.get().value_or("");
  // A fresh id proves that the suggestion opened a new meeting and did not resume the one just
  // stopped.
  EXPECT_NE(second, first);
  ASSERT_TRUE(test::eventually(hearing));
  auto stopped = h.invoke("stop_meeting_session", "{}", "main");
  ASSERT_TRUE(stopped) << stopped.error().message;
  ASSERT_TRUE(test::eventually(idle, 30s));
  EXPECT_EQ(state->meeting->store->load(second)->status, meeting::MeetingStatus::Recorded);
  // One event for each way of stopping: the hotkey's second press and the command.
  EXPECT_EQ(count("meeting-stopped"), 2);
}


// The detection pass on the real wiring: the simulated desktop's focused
// application, the pill's dismissal.
TEST(MeetingWiring, AFocusedMeetingAppIsOfferedUntilDismissed) {
  test::WhisperModelsHome home;
  auto state = app_state_new(settings::app_settings_default());
  commands::ArmRegistry arms;
  register_all_commands(arms);
  auto dispatcher = commands::Dispatcher::create(std::move(arms));
  host::ShellBuilder builder;
  manage_app_state(builder, state);
  builder.invoke_handler(dispatcher->handler());
  auto app = test::RunningApp::start(builder);
  ASSERT_TRUE(app) << app.error().message;
  auto& h = app->handle();
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  h.subscribe_emitted([&](const host::Event& e) {
    std::lock_guard lock(mu);
    // The prefix lets through both the offer and its "-cleared" counterpart and drops unrelated
    // events, so the sizes checked below are exact.
    if (e.name.starts_with("meeting-app-suggestion")) seen.emplace_back(e.name, e.payload);
  });
  auto events = [&] {
    std::lock_guard lock(mu);
    // Returns a copy made under the lock, so the test can index it while the app goes on emitting.
    return seen;
  };
  state->input->desktop->open_app({"C:\\Program Files\\Zoom\\bin\\Zoom.exe", "Zoom Meetings"});
  // Carried through all three passes: it is what one pass remembers for the next, so a new one for
  // each call would lose that link.
  meeting::DetectionPassMemory memory;
  meeting::meeting_detection_pass(*state->meeting, meeting::detection_links(h, *state->meeting), memory);
  meeting::meeting_detection_pass(*state->meeting, meeting::detection_links(h, *state->meeting), memory);
  // Two passes over the same focused application must give one offer in total, not one per pass.
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].first, "meeting-app-suggestion");
  const std::string offered = nlohmann::json::parse(events()[0].second).get<std::string>();
  EXPECT_FALSE(offered.empty());
  ASSERT_TRUE(h.invoke("dismiss_meeting_suggestion", "{}", "main"));
  meeting::meeting_detection_pass(*state->meeting, meeting::detection_links(h, *state->meeting), memory);
  // Zoom is still focused in this third pass, yet the only addition is the cleared event: the
  // dismissal holds and no second offer follows.
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[1].first, "meeting-app-suggestion-cleared");
  EXPECT_EQ(state->meeting->meeting_app_suggestion.get(), nullptr);
}

}  // namespace
}  // namespace quelby::app
