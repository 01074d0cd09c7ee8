// Meeting audio status and the browser audio bridge over the bridge, on the
// simulated devices.
#include <gtest/gtest.h>

#include <filesystem>

#include "meeting/capture/browser_bridge.h"
#include "meeting/commands/commands_fixture.h"
#include "meeting/commands/meeting_audio_status.h"
#include "support/log_capture.h"

namespace quelby::meeting {
namespace {

using test_commands::OJson;
namespace fs = std::filesystem;

class AudioCommands : public test_commands::MeetingCommands {
protected:
  // The settings are shared with the commands under test, so both flags change under one lock and
  // no command sees only half of the change.
  void set_settings(bool aec, bool vad) {
    std::lock_guard lock(settings->mutex);
    settings->value.meeting_aec_enabled = aec;
    settings->value.meeting_vad_gate_enabled = vad;
  }
  // A missing bridge and an empty one both count as zero. A test that has to tell them apart looks
  // at the bridge itself.
  std::size_t bridge_samples() {
    auto bridge = meeting->browser_portal_bridge.get();
    if (!bridge) return 0;
    return bridge->samples->get().size();
  }
};

TEST_F(AudioCommands, TheProbesFollowTheDevicesInTheirOrder) {
  struct Case {
    std::string name;
    bool render;
    host::LoopbackActivation process;
    bool stereo_mix;
    bool available;
    std::string method;
  };
  // Each row leaves at most one path working, so the method reported names that path, and the last
  // row leaves none.
  const std::vector<Case> cases = {
      {"playback device", true, host::LoopbackActivation::Fail, false, true, "wasapi-endpoint-loopback"},
      {"process loopback only", false, host::LoopbackActivation::Succeed, false, true, "wasapi-process-loopback"},
      {"loopback input only", false, host::LoopbackActivation::Fail, true, true, "loopback"},
      {"nothing", false, host::LoopbackActivation::Fail, false, false, "unavailable"},
  };
  for (const auto& c : cases) {
    start_commands(c.render, [&](host::AudioSystemOptions& o) {
      o.process_loopback = c.process;
      if (c.stereo_mix) {
        host::AudioDevice mix;
        mix.id = mix.name = "Stereo Mix (Realtek Audio)";
        mix.config = {2, 48000, host::SampleFormat::F32};
        o.capture_devices.push_back(mix);
      }
    });
    EXPECT_EQ(ok("get_system_audio_available"), c.available) << c.name;
    EXPECT_EQ(ok("get_system_audio_method"), c.method) << c.name;
    EXPECT_EQ(ok("get_meeting_session_snapshot")["system_audio_available"], c.available) << c.name;
    // Taken down after each row so that the next start_commands sets up its own devices and no
    // answer carries over from the row before.
    bridge.reset();
    app_.reset();
  }
}

TEST_F(AudioCommands, AProcessLoopbackThatNeverAnswersCountsAsUnavailable) {
  start_commands(false, [](host::AudioSystemOptions& o) { o.process_loopback = host::LoopbackActivation::Never; });
  // The wait of 50 ms keeps the test short. Running out of time is treated like a failed
  // activation, not reported as an error.
  const SystemAudioProbes probes = system_audio_probes(devices, std::chrono::milliseconds(50));
  EXPECT_FALSE(probe_system_audio_available(probes));
}

TEST_F(AudioCommands, TheHealthReportTakesTheFirstMatchingRow) {
  const std::string missing = "System audio is available, but the AEC helper binary is missing. Mic audio falls back to raw capture.";
  const std::string ready = "Meeting audio quality controls are ready for the next system-audio meeting.";
  const std::string disabled = "System audio is available, but AEC and the acoustic VAD gate are disabled.";
  struct Case {
    bool aec, helper, vad;
    std::string status, detail;
  };
  // The helper matters only while echo cancelling is on: the first row is degraded although the
  // gate is on, and the third is ready without a helper. In the fourth the helper is there, but
  // with both settings off it does not count.
  const std::vector<Case> cases = {
      {true, false, true, "degraded", missing},
      {true, true, false, "ready", ready},
      {false, false, true, "ready", ready},
      {false, true, false, "degraded", disabled},
  };
  start_commands();
  for (const auto& c : cases) {
    set_settings(c.aec, c.vad);
    // Commands are started once, ahead of the loop, so the report has to look at the helper and
    // the settings on every call and not remember them from the start.
    helper = c.helper ? std::optional<fs::path>(QUELBY_FAKE_AEC_HELPER) : std::nullopt;
    const OJson h = ok("get_meeting_audio_health");
    EXPECT_EQ(h["status"], c.status) << c.aec << c.helper << c.vad;
    EXPECT_EQ(h["detail"], c.detail);
    EXPECT_EQ(h["aec_available"], c.helper);
    EXPECT_EQ(h["aec_enabled"], c.aec);
    EXPECT_EQ(h["vad_gate_enabled"], c.vad);
    EXPECT_EQ(h["aec_active"], false);
  }
}

TEST_F(AudioCommands, WithoutAnyPlaybackPathTheReportIsUnavailableYetShowsTheSettings) {
  start_commands(false);
  set_settings(true, false);
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(ok("get_meeting_audio_health").dump(),
            R"({"system_audio_available":false,"system_audio_method":"unavailable","aec_enabled":true,)"
            R"("aec_available":false,"aec_active":false,"vad_gate_enabled":false,"status":"unavailable",)"
            R"("detail":"System audio is unavailable, so AEC and acoustic gating are inactive."})");
}

TEST_F(AudioCommands, TheFixedAnswersOfThisPlatform) {
  start_commands();
  EXPECT_EQ(ok("get_audio_tap_permission").dump(),
            R"({"status":"not_required","label":"Not required","detail":"CoreAudio Tap permissions only apply on macOS.","action_available":false})");
  EXPECT_EQ(error("open_audio_tap_settings"), "System audio capture settings are only available on macOS.");
  EXPECT_EQ(ok("meeting_audio_backend_status"), "Unknown");
}

TEST_F(AudioCommands, TheBridgeTakesSamplesOnlyWhileActive) {
  start_commands();
  test::LogCapture log;
  const OJson block = OJson(std::vector<float>(480, 0.25f));
  // Feeding before the init is accepted without an error and does not create a bridge.
  EXPECT_TRUE(ok("meeting_browser_audio_feed", {{"samples", block}}).is_null());
  EXPECT_FALSE(meeting->browser_portal_bridge.get());
  EXPECT_TRUE(ok("meeting_browser_audio_init").is_null());
  EXPECT_TRUE(ok("meeting_browser_audio_feed", {{"samples", block}}).is_null());
  EXPECT_TRUE(ok("meeting_browser_audio_feed", {{"samples", OJson::array()}}).is_null());
  EXPECT_EQ(bridge_samples(), 480u);
  // A second init begins with an empty list, so the 480 samples waiting from the first are gone.
  EXPECT_TRUE(ok("meeting_browser_audio_init").is_null());
  EXPECT_EQ(bridge_samples(), 0u);
  // One element that is not a number refuses the whole call.
  EXPECT_NE(error("meeting_browser_audio_feed", {{"samples", OJson::array({0.1, "x"})}}).find("invalid args `samples`"),
            std::string::npos);
  EXPECT_TRUE(ok("meeting_browser_audio_stop").is_null());
  // Stopping twice is no error, and both stops write the log line, hence the count of two below.
  EXPECT_TRUE(ok("meeting_browser_audio_stop").is_null());
  EXPECT_TRUE(ok("meeting_browser_audio_feed", {{"samples", block}}).is_null());
  EXPECT_EQ(bridge_samples(), 0u);
  EXPECT_EQ(log.count("[Quelby] Browser portal audio bridge stopped"), 2u);
  EXPECT_EQ(log.count("[Quelby] Browser portal audio bridge initialized"), 2u);
}

TEST(BrowserBridge, TenMinutesWithNoMeetingKeepOnlyTheNewestSamples) {
  MeetingState state;
  meeting_browser_audio_init(state);
  std::vector<float> block(16000);
  for (int second = 0; second < 600; ++second) {
    // Each second is filled with its own number divided by 1000, so the values at both ends tell
    // which seconds were kept.
    std::fill(block.begin(), block.end(), float(second) / 1000.0f);
    meeting_browser_audio_feed(state, block);
  }
  const auto samples = state.browser_portal_bridge.get()->samples->get();
  ASSERT_EQ(samples.size(), kBrowserBridgeIdleSamples);
  EXPECT_EQ(samples.back(), 599.0f / 1000.0f);
  // The oldest second kept is 600 less the seconds the bound holds. This works only while the
  // bound is a whole number of seconds, that is, a multiple of 16000.
  EXPECT_EQ(samples.front(), float(600 - kBrowserBridgeIdleSamples / 16000) / 1000.0f);
}

TEST(BrowserBridge, WhatAMeetingLeftWaitingIsGivenBackOnceIdleAndAllOfItAtTheStop) {
  MeetingState state;
  meeting_browser_audio_init(state);
  // The list is held by its own pointer, so it can still be examined after the stop, whatever
  // becomes of the bridge.
  const auto list = state.browser_portal_bridge.get()->samples;
  // Capacity is measured because dropping elements from a vector shrinks its size but keeps its
  // memory.
  auto held = [&] {
    std::lock_guard lock(list->mutex);
    return list->value.capacity();
  };
  // Ten minutes waiting, as a meeting that reads the bridge late leaves them.
  {
    std::lock_guard lock(list->mutex);
    list->value.assign(600 * 16000, 0.1f);
  }
  // With no meeting reading, one more second of input is enough to cut the list to the bound and
  // give back most of the 9.6 million floats.
  meeting_browser_audio_feed(state, std::vector<float>(16000, 0.2f));
  EXPECT_EQ(list->get().size(), kBrowserBridgeIdleSamples);
  EXPECT_LE(held(), 2 * kBrowserBridgeIdleSamples);
  meeting_browser_audio_stop(state);
  EXPECT_EQ(held(), 0u);
  EXPECT_TRUE(list->get().empty());
}

TEST_F(AudioCommands, AMeetingTakesItsSystemAudioFromTheBridgeAndKeepsAllOfIt) {
  start_commands();
  ok("meeting_browser_audio_init");
  const std::string id = start_meeting();
  ASSERT_FALSE(id.empty());
  // Fed past the idle bound while the meeting reads it: nothing dropped.
  const OJson second = OJson(std::vector<float>(16000, 0.2f));
  // Feeds five seconds more than the idle bound, so a cut at the bound would leave the recording
  // five seconds short.
  for (std::size_t i = 0; i < kBrowserBridgeIdleSamples / 16000 + 5; ++i) ok("meeting_browser_audio_feed", {{"samples", second}});
  EXPECT_EQ(ok("meeting_audio_backend_status"), "InputDevice");
  const Meeting m = stop_and_wait(id);
  // The backend is still reported after the meeting has ended.
  EXPECT_EQ(ok("meeting_audio_backend_status"), "InputDevice");
  ASSERT_TRUE(m.audio_system_path);
  auto system = read_meeting_wav_16k(*m.audio_system_path);
  ASSERT_TRUE(system);
  // The exact count shows that nothing was dropped and nothing added on the way from the bridge to
  // the recorded file.
  EXPECT_EQ(system->size(), kBrowserBridgeIdleSamples + 5 * 16000);
}

}  // namespace
}  // namespace quelby::meeting
