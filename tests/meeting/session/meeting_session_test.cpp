// Whole meetings over the bridge: start, record, pause and mute, stop,
// finalise, on the simulated microphone and playback mix.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "audio/capture.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_scribe.h"
#include "meeting/live/live_session.h"
#include "meeting/session/live_finals.h"
#include "meeting/session/meeting_tracks.h"
#include "meeting/session/post_processing_jobs.h"
#include "meeting/session/session_start.h"
#include "support/log_capture.h"
#include "meeting/session/meeting_shell.h"

namespace quelby::meeting {
namespace {

using test_session::MeetingShell;
using test_session::MicSpec;
using Json = nlohmann::json;

constexpr double kWindowSeconds = 3.5;

const std::vector<float>& voice_a() { return test_session::spoken("The quarterly numbers look good and we ship on Friday."); }
const std::vector<float>& voice_b() {
  return test_session::spoken("Thanks everyone, let us meet again next week to review the plan.");
}

MicSpec speech_mic(double seconds, std::uint32_t rate = 48000, float gain = 0.5f) {
  auto samples = test_session::repeated(voice_a(), seconds);
  for (float& x : samples) x *= gain;
  MicSpec mic;
  mic.rate = rate;
  mic.signal = host::AudioSignal::of_samples(test_session::at_rate(samples, rate));
  return mic;
}

MicSpec tone_mic(std::uint32_t rate = 48000) {
  MicSpec mic;
  mic.rate = rate;
  mic.signal = host::AudioSignal::tone(440.0, 0.5);
  return mic;
}

class WholeMeeting : public MeetingShell {
protected:
  void play_system(double seconds) {
    devices->play({host::PlaybackSegment::sound(test_session::repeated(voice_b(), seconds), 16000)});
  }
  std::size_t count_of(std::string_view name) { return payloads(name).size(); }
};

TEST_F(WholeMeeting, ThirtySecondsGiveBothTracksTheRecordAndTheEventsInOrder) {
  test::ScopedEnvVar mode("QUELBY_FAKE_AEC_MODE", std::string());
  helper = QUELBY_FAKE_AEC_HELPER;
  focused_app = "  Zoom ";
  start_meeting_shell(speech_mic(40));
  play_system(45);

  const auto began = devices->now();
  const double mic_at_start = mic_seconds();
  const std::string id = start_meeting({{"mode", "record_process_after"}});
  ASSERT_FALSE(id.empty());
  // Made, announced, and listed again.
  const std::size_t listed = index_of("meeting-list-updated");
  const std::size_t started = index_of("meeting-started");
  ASSERT_NE(started, std::string::npos);
  EXPECT_LT(listed, started);
  EXPECT_NE(index_of("meeting-list-updated", started), std::string::npos);
  EXPECT_EQ(raw_payload(started), R"({"meeting_id":")" + id + R"(","mode":"record_process_after","processing_pref":null})");
  EXPECT_EQ(payloads("meeting-app-detected"), std::vector<Json>{"Zoom"});
  EXPECT_EQ(payloads("system-audio-backend-changed"), std::vector<Json>{"Endpoint"});
  ASSERT_EQ(count_of("meeting-aec-status"), 1u);
  EXPECT_EQ(payloads("meeting-aec-status")[0],
            (Json{{"status", "active"}, {"detail", "AEC helper active with loopback system audio."}, {"active", true}}));
  EXPECT_TRUE(hook_seen("claim"));
  EXPECT_TRUE(hook_seen("mode-recording"));
  EXPECT_TRUE(hook_seen("pill:recording:Listening"));
  auto record = meetings().load(id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, MeetingStatus::Recording);
  EXPECT_EQ(record->detected_app, "Zoom");

  // A second start while it runs is refused: its microphone holds the recorder.
  auto second = invoke("start_meeting_session_with_mode", {{"mode", "record_process_after"}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, kRecordingActiveError);

  pass_mic(30s);
  const std::size_t before_stop = names().size();
  Meeting m = stop_and_wait(id);
  EXPECT_EQ(m.status, MeetingStatus::Recorded);
  // At least what passed, at most what the microphone gave from the start on.
  EXPECT_GE(wav_seconds(m.audio_mic_path), 30.0 - kWindowSeconds);
  EXPECT_LE(wav_seconds(m.audio_mic_path), mic_seconds() - mic_at_start + 0.2);
  // The system channel starts before the helper and the microphone: it
  // also holds the start's own time (several simulated seconds at this pace).
  const double whole = std::chrono::duration<double>(devices->now() - began).count();
  EXPECT_GE(wav_seconds(m.audio_system_path), 30.0 - kWindowSeconds);
  EXPECT_LE(wav_seconds(m.audio_system_path), whole);
  // The clock adds each window's longer channel.
  EXPECT_GE(double(m.duration_ms) / 1000.0, wav_seconds(m.audio_system_path) - 0.01);
  EXPECT_LE(double(m.duration_ms) / 1000.0, whole);
  ASSERT_TRUE(m.ended_at);

  // The stop: recording-state false before meeting-mode false, then the record.
  const std::size_t recording_off = index_of("recording-state", before_stop);
  const std::size_t mode_off = index_of("meeting-mode", before_stop);
  const std::size_t stopped = index_of("meeting-stopped", before_stop);
  ASSERT_NE(stopped, std::string::npos);
  EXPECT_LT(recording_off, mode_off);
  EXPECT_LT(mode_off, stopped);
  EXPECT_EQ(payloads("meeting-stopped"), std::vector<Json>{(Json{{"meeting_id", id}})});
  EXPECT_EQ(events()[recording_off].second, false);
  // The pill at rest; the mode given back.
  EXPECT_TRUE(hook_seen("pill:processing:Finalizing"));
  EXPECT_TRUE(hook_seen("pill:idle:Click to record"));
  EXPECT_TRUE(hook_seen("release"));
  EXPECT_FALSE(meeting->lifecycle.active());
  EXPECT_FALSE(audio->capture.recording->load());
  EXPECT_EQ(meeting->current_meeting_id.get(), id);
}

TEST_F(WholeMeeting, TheMicrophoneAtSixteenKilohertzWithoutPlaybackRecordsAMicOnlyMeeting) {
  start_meeting_shell(speech_mic(20, 16000), /*render=*/false);
  const std::string id = start_meeting({{"mode", "local_only"}});
  ASSERT_EQ(payloads("meeting-aec-status"),
            std::vector<Json>{(Json{{"status", "unavailable"},
                                    {"detail", "System audio is unavailable; AEC and acoustic gating are inactive."},
                                    {"active", false}})});
  EXPECT_TRUE(payloads("system-audio-backend-changed").empty());
  pass_mic(10s);
  Meeting m = stop_and_wait(id);
  EXPECT_EQ(m.mode, MeetingMode::LocalOnly);
  EXPECT_EQ(m.status, MeetingStatus::Recorded);
  EXPECT_GE(wav_seconds(m.audio_mic_path), 10.0 - kWindowSeconds);
  EXPECT_LE(wav_seconds(m.audio_mic_path), mic_seconds() + 0.2);
  EXPECT_FALSE(m.audio_system_path);
}

// A microphone whose every device frame tells its own index, in a form the
// 16-bit WAV keeps: a slow ramp at 48 kHz (from 0.05, never silent), so a
// stored value gives back the frame it came from to a few milliseconds.
constexpr double kRampFrames = 48000.0 * 200;
constexpr double kRampFrom = 0.05;
constexpr double kRampSpan = 0.9;

MicSpec ramp_mic(double seconds = 60) {
  std::vector<float> ramp(std::size_t(seconds * 48000));
  for (std::size_t k = 0; k < ramp.size(); ++k) ramp[k] = float(kRampFrom + kRampSpan * double(k) / kRampFrames);
  MicSpec mic;
  mic.signal = host::AudioSignal::of_samples(std::move(ramp));
  return mic;
}

// The device frame a stored value of the ramp came from.
double ramp_frame(std::int16_t v) { return (double(v) / 32768.0 - kRampFrom) / kRampSpan * kRampFrames; }

// The samples of a WAV (or .part) file as 16-bit values, and a track as
// the file stores it.
std::vector<std::int16_t> stored_values(const std::filesystem::path& path) {
  auto samples = read_meeting_wav_16k(path);
  EXPECT_TRUE(samples) << path.string();
  std::vector<std::int16_t> out;
  if (samples) {
    for (float x : *samples) out.push_back(std::int16_t(std::lround(x * 32768.0f)));
  }
  return out;
}

// The stretches of a stored ramp track: zeros, or values that climb by at
// most a few steps from one sample to the next (a skipped or repeated
// window jumps by hundreds).
struct RampStretch {
  bool zeros = false;
  std::size_t begin = 0;  // index in the track
  std::size_t end = 0;
  std::int16_t first = 0;
  std::int16_t last = 0;
};

std::vector<RampStretch> ramp_stretches(const std::vector<std::int16_t>& track) {
  std::vector<RampStretch> out;
  for (std::size_t i = 0; i < track.size(); ++i) {
    const bool zero = track[i] == 0;
    const bool joins = !out.empty() && out.back().zeros == zero && out.back().end == i &&
                       (zero || std::abs(int(track[i]) - int(track[i - 1])) <= 8);
    if (!joins) out.push_back({zero, i, i, track[i], track[i]});
    out.back().end = i + 1;
    out.back().last = track[i];
  }
  // The converter's first samples settle: drop stretches of a few samples.
  std::erase_if(out, [](const RampStretch& p) { return p.end - p.begin < 64; });
  return out;
}

TEST_F(WholeMeeting, PausedAudioNeverReachesTheTracksAndAMutedMicrophoneRecordsSilence) {
  start_meeting_shell(ramp_mic(), /*render=*/false);
  const std::string id = start_meeting();
  pass(5s);
  auto r = invoke("meeting_set_pause", {{"paused", true}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "true");
  EXPECT_TRUE(hook_seen("pill:recording:Paused"));
  pass(7s);
  r = invoke("meeting_toggle_pause");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "false");
  EXPECT_TRUE(hook_seen("pill:recording:Listening"));
  pass(5s);
  r = invoke("meeting_set_mic_mute", {{"muted", true}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "true");
  pass(5s);
  r = invoke("meeting_toggle_mic_mute");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "false");
  pass(3s);
  // Paused again when it stops: that stretch is the user's too.
  ASSERT_TRUE(invoke("meeting_set_pause", {{"paused", true}}));
  pass(4s);
  ASSERT_EQ(stop_and_wait(id).status, MeetingStatus::Recorded);
  EXPECT_EQ(payloads("meeting-paused"), (std::vector<Json>{false, true, false, true}));
  EXPECT_EQ(payloads("meeting-mic-muted"), (std::vector<Json>{false, true, false}));

  const Meeting m = *meetings().load(id);
  ASSERT_TRUE(m.audio_mic_path);
  const auto parts = ramp_stretches(stored_values(*m.audio_mic_path));
  // Before the pause and after it, muted, unmuted; nothing after the last pause.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_FALSE(parts[0].zeros);
  EXPECT_FALSE(parts[1].zeros);
  EXPECT_TRUE(parts[2].zeros);
  EXPECT_FALSE(parts[3].zeros);
  // The paused seconds are missing from the values (about 7 s of device frames).
  const double paused = (ramp_frame(parts[1].first) - ramp_frame(parts[0].last)) / 48000.0;
  EXPECT_GT(paused, 4.0);
  // Muted audio is consumed, as silence of its own length: the values go on
  // after it as if it had been recorded.
  const double muted_seconds = double(parts[2].end - parts[2].begin) / 16000.0;
  EXPECT_GT(muted_seconds, 3.0);
  const double skipped = (ramp_frame(parts[3].first) - ramp_frame(parts[1].last)) / 3.0;
  EXPECT_NEAR(skipped, double(parts[2].end - parts[2].begin), 0.01 * skipped + 120);
}

TEST_F(WholeMeeting, TheAudioIsOnDiskWhileTheMeetingRecordsAndTheStopClosesTheSameFile) {
  start_meeting_shell(ramp_mic(), /*render=*/false);
  const std::string id = start_meeting();
  const auto part = meetings().root() / id / "mic.wav.part";
  pass(1s);
  ASSERT_TRUE(std::filesystem::exists(part));
  EXPECT_FALSE(std::filesystem::exists(meetings().root() / id / "mic.wav"));
  // Two windows in, both are in the file, and the session holds none of it.
  pass(8s);
  ASSERT_TRUE(test::eventually([&] { return stored_values(part).size() >= std::size_t(2 * kWindowSeconds * 16000); }));
  const auto on_disk = stored_values(part);
  EXPECT_TRUE(meeting->meeting_mic_track.get().empty());
  ASSERT_TRUE(invoke("meeting_set_pause", {{"paused", true}}));
  pass(4s);
  ASSERT_TRUE(invoke("meeting_set_pause", {{"paused", false}}));
  pass(4s);

  Meeting m = stop_and_wait(id);
  ASSERT_EQ(m.status, MeetingStatus::Recorded);
  EXPECT_FALSE(std::filesystem::exists(part));
  ASSERT_TRUE(m.audio_mic_path);
  // The same file, grown: what was on disk is where it was, and the track
  // is one unbroken ramp before the pause and one after it.
  const auto stored = stored_values(*m.audio_mic_path);
  ASSERT_GE(stored.size(), on_disk.size());
  EXPECT_TRUE(std::equal(on_disk.begin(), on_disk.end(), stored.begin()));
  EXPECT_EQ(ramp_stretches(stored).size(), 2u);
  EXPECT_EQ(std::filesystem::status(*m.audio_mic_path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Without a playback device no system channel was recorded: nothing left behind.
  EXPECT_FALSE(std::filesystem::exists(meetings().root() / id / "system.wav.part"));
  EXPECT_FALSE(m.audio_system_path);
}

// With the echo cancelled, the microphone muted for a while and the
// meeting paused, both channels' files are the tracks: what they hold while
// recording (what a crash would keep) is where it was after the stop.
TEST_F(WholeMeeting, BothFilesHoldExactlyTheTracksThroughEchoCancellationMuteAndPause) {
  test::ScopedEnvVar mode("QUELBY_FAKE_AEC_MODE", std::string());
  helper = QUELBY_FAKE_AEC_HELPER;
  MicSpec counting;
  counting.signal = host::AudioSignal::counting();
  start_meeting_shell(counting);
  play_system(40);
  const std::string id = start_meeting();
  EXPECT_EQ(payloads("meeting-aec-status").at(0)["status"], "active");
  const auto folder = meetings().root() / id;
  pass_mic(5s);
  ASSERT_TRUE(invoke("meeting_set_mic_mute", {{"muted", true}}));
  pass_mic(4s);
  ASSERT_TRUE(invoke("meeting_set_mic_mute", {{"muted", false}}));
  ASSERT_TRUE(invoke("meeting_set_pause", {{"paused", true}}));
  pass_mic(4s);
  ASSERT_TRUE(invoke("meeting_set_pause", {{"paused", false}}));
  pass_mic(5s);
  std::vector<std::int16_t> on_disk[2];
  for (int c = 0; c < 2; ++c) {
    on_disk[c] = stored_values(folder / (c == 0 ? "mic.wav.part" : "system.wav.part"));
    ASSERT_GE(on_disk[c].size(), std::size_t(2 * kWindowSeconds * 16000)) << c;
  }
  EXPECT_TRUE(meeting->meeting_mic_track.get().empty());
  EXPECT_TRUE(meeting->meeting_system_track.get().empty());

  Meeting m = stop_and_wait(id);
  ASSERT_EQ(m.status, MeetingStatus::Recorded);
  ASSERT_TRUE(m.audio_mic_path && m.audio_system_path);
  const std::vector<std::int16_t> stored[2] = {stored_values(*m.audio_mic_path), stored_values(*m.audio_system_path)};
  for (int c = 0; c < 2; ++c) {
    ASSERT_GE(stored[c].size(), on_disk[c].size()) << c;
    EXPECT_TRUE(std::equal(on_disk[c].begin(), on_disk[c].end(), stored[c].begin())) << c;
  }
  // The muted stretch is silence in the file.
  std::size_t run = 0, longest = 0;
  for (std::int16_t v : stored[0]) longest = std::max(longest, run = v == 0 ? run + 1 : 0);
  EXPECT_GT(longest, 16000u);
  EXPECT_FALSE(std::filesystem::exists(folder / "mic.wav.part"));
  EXPECT_FALSE(std::filesystem::exists(folder / "system.wav.part"));
}

// A live meeting whose audio the user stops keeping while it records: the
// files begun at its start are gone after the stop, and none became a WAV.
TEST_F(WholeMeeting, AudioThatIsNoLongerKeptLeavesNoPartFileBehind) {
  start_meeting_shell(tone_mic());
  play_system(20);
  const std::string id = start_meeting({{"mode", "live_realtime"}});
  const auto folder = meetings().root() / id;
  pass_mic(5s);
  ASSERT_TRUE(std::filesystem::exists(folder / "mic.wav.part"));
  ASSERT_TRUE(std::filesystem::exists(folder / "system.wav.part"));
  {
    std::lock_guard lock(settings->mutex);
    settings->value.meeting_save_audio = false;
  }
  Meeting m = stop_and_wait(id);
  EXPECT_EQ(m.status, MeetingStatus::Ready);
  EXPECT_FALSE(m.audio_mic_path);
  EXPECT_FALSE(m.audio_system_path);
  for (const char* name : {"mic.wav.part", "system.wav.part", "mic.wav", "system.wav"}) {
    EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
  }
}

TEST_F(WholeMeeting, AClockThatJumpsNeitherLosesNorDoublesAudio) {
  start_meeting_shell(ramp_mic(), /*render=*/false);
  std::atomic<int> offset_hours{0};
  meeting->runtime->now = [base = meeting->runtime->now, &offset_hours] {
    return base() + std::chrono::hours(offset_hours.load());
  };
  const std::string id = start_meeting();
  pass(5s);
  offset_hours = -1;  // back an hour in the middle of a window
  pass(6s);
  offset_hours = 2;  // and far ahead
  pass(5s);
  const Meeting m = stop_and_wait(id);
  ASSERT_EQ(m.status, MeetingStatus::Recorded);

  ASSERT_TRUE(m.audio_mic_path);
  const auto track = stored_values(*m.audio_mic_path);
  const auto parts = ramp_stretches(track);
  // One unbroken ramp: no window was skipped or taken twice.
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_FALSE(parts[0].zeros);
  EXPECT_GT(double(track.size()) / 16000.0, 14.0);
}

TEST_F(WholeMeeting, AMicrophoneThatCannotStartAnswersTheErrorAndLeavesNothingRunning) {
  MicSpec mic = tone_mic();
  mic.faults.start_error = "The device is in use by another application";
  start_meeting_shell(mic);
  devices->play({host::PlaybackSegment::sound(std::vector<float>(16000 * 20, 0.1f), 16000)});
  auto r = invoke("start_meeting_session_with_mode", {{"mode", "record_process_after"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Mic error: The device is in use by another application");
  EXPECT_TRUE(payloads("meeting-started").empty());
  EXPECT_EQ(payloads("transcription-error"), std::vector<Json>{"Mic error: The device is in use by another application"});
  EXPECT_FALSE(meeting->lifecycle.active());
  EXPECT_EQ(meeting->lifecycle.phase(), MeetingPhase::Idle);
  EXPECT_FALSE(meeting->meeting_capture.get().has_value());
  EXPECT_TRUE(hook_seen("pill:error:Mic unavailable"));
  EXPECT_TRUE(hook_seen("release"));
  EXPECT_EQ(payloads("meeting-mode").back(), false);
  const auto id = meeting->current_meeting_id.get();
  ASSERT_TRUE(id);
  auto record = meetings().load(*id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, MeetingStatus::Failed);
  // Nothing was recorded: no channel file for a repair to find.
  for (const char* name : {"mic.wav.part", "system.wav.part"}) {
    EXPECT_FALSE(std::filesystem::exists(meetings().root() / *id / name)) << name;
  }
  // Nothing is stuck: the next start gets as far as the microphone again.
  auto again = invoke("start_meeting_session_with_mode", {{"mode", "record_process_after"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, r.error().message);
}

TEST_F(WholeMeeting, RacingStartsMakeOneMeetingAndEveryLoserAnswersItOrAnError) {
  start_meeting_shell(tone_mic(), false);
  constexpr int kStarters = 8;
  std::vector<core::Result<std::string>> answers(kStarters, core::fail(core::ErrorKind::Internal, "not run"));
  std::atomic<int> ready{0};
  {
    std::vector<std::jthread> starters;
    for (int i = 0; i < kStarters; ++i) {
      starters.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kStarters) std::this_thread::yield();
        answers[i] = invoke("start_meeting_session_with_mode", {{"mode", "record_process_after"}});
      });
    }
  }
  const auto id = meeting->current_meeting_id.get();
  ASSERT_TRUE(id);
  int winners = 0;
  for (const auto& a : answers) {
    if (a) {
      EXPECT_EQ(Json::parse(*a), *id);
      ++winners;
    } else {
      EXPECT_EQ(a.error().message, kRecordingActiveError);
    }
  }
  EXPECT_GE(winners, 1);
  EXPECT_EQ(payloads("meeting-started").size(), 1u);
  std::size_t folders = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(meetings().root())) ++folders;
  EXPECT_EQ(folders, 1u);
  pass(2s);
  EXPECT_EQ(stop_and_wait(*id).status, MeetingStatus::Recorded);
}

TEST_F(WholeMeeting, AStopDuringTheStartIsCarriedOutOnceTheMeetingRuns) {
  start_meeting_shell(tone_mic(), false);
  // The stop arrives while the start sequence is still running.
  meeting->hooks.media_auto_pause = [this](const host::AppHandle&, bool) {
    auto r = invoke("stop_meeting_session");
    EXPECT_TRUE(r);
    note("stopped-in-start");
  };
  const std::string id = start_meeting();
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(hook_seen("stopped-in-start"));
  Meeting m = wait_done(id);
  EXPECT_EQ(m.status, MeetingStatus::Recorded);
  EXPECT_EQ(payloads("meeting-stopped").size(), 1u);
  EXPECT_FALSE(audio->capture.recording->load());
}

TEST_F(WholeMeeting, StopWithOnlyADictationRunningLeavesItAndTheLastMeetingAlone) {
  start_meeting_shell(tone_mic(), false);
  const std::string id = start_meeting();
  pass(2s);
  const Meeting first = stop_and_wait(id);
  ASSERT_EQ(first.status, MeetingStatus::Recorded);
  clear();

  ASSERT_TRUE(audio::audio_capture_start(*audio, "default"));  // a dictation
  auto refused = invoke("start_meeting_session_with_mode", {{"mode", "record_process_after"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kRecordingActiveError);
  auto r = invoke("stop_meeting_session");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "null");
  pass(3s);
  EXPECT_TRUE(audio->capture.recording->load());
  EXPECT_TRUE(payloads("meeting-stopped").empty());
  EXPECT_EQ(meetings().load(id)->ended_at, first.ended_at);
  audio::audio_capture_stop(audio->capture);
}

TEST_F(WholeMeeting, ARecorderThatStopsFirstFinalisesTheMeeting) {
  start_meeting_shell(tone_mic(), false);
  const std::string id = start_meeting();
  pass_mic(6s);
  audio::audio_capture_stop(audio->capture);  // the recorder ends on its own
  Meeting m = wait_done(id);
  EXPECT_EQ(m.status, MeetingStatus::Recorded);
  EXPECT_GE(wav_seconds(m.audio_mic_path), 6.0 - kWindowSeconds);
  EXPECT_LE(wav_seconds(m.audio_mic_path), mic_seconds() + 0.2);
  EXPECT_EQ(payloads("meeting-stopped").size(), 1u);
  EXPECT_FALSE(meeting->lifecycle.active());
  // A stop now finds nothing to stop.
  ASSERT_TRUE(invoke("stop_meeting_session"));
  pass(2s);
  EXPECT_EQ(payloads("meeting-stopped").size(), 1u);
}

TEST_F(WholeMeeting, AHelperThatDiesLeavesTheRawMicrophoneWhole) {
  test::ScopedEnvVar mode("QUELBY_FAKE_AEC_MODE", std::string("exit"));
  helper = QUELBY_FAKE_AEC_HELPER;
  start_meeting_shell(tone_mic());
  play_system(30);
  const std::string id = start_meeting();
  EXPECT_EQ(payloads("meeting-aec-status").at(0)["status"], "active");
  pass_mic(10s);
  Meeting m = stop_and_wait(id);
  ASSERT_EQ(m.status, MeetingStatus::Recorded);
  auto mic = read_meeting_wav_16k(*m.audio_mic_path);
  ASSERT_TRUE(mic);
  EXPECT_GE(double(mic->size()) / 16000.0, 10.0 - kWindowSeconds);
  EXPECT_LE(double(mic->size()) / 16000.0, mic_seconds() + 0.2);
  EXPECT_GE(wav_seconds(m.audio_system_path), 10.0 - kWindowSeconds);
  // The raw tone throughout, no gap where the helper went.
  EXPECT_GT(test_session::rms_of(std::span<const float>(*mic).subspan(16000, mic->size() - 32000)), 0.3);
}

TEST_F(WholeMeeting, AnUncreatableWavLeavesTheRecordRecordedWithoutAudioOrProcessing) {
  start_meeting_shell(tone_mic(), false);
  test::LogCapture logs;
  const std::string id = start_meeting({{"mode", "local_only"}});
  // A folder where mic.wav goes.
  std::filesystem::create_directories(meetings().root() / id / "mic.wav" / "x");
  pass(3s);
  Meeting m = stop_and_wait(id);
  EXPECT_EQ(m.status, MeetingStatus::Recorded);
  EXPECT_FALSE(m.audio_mic_path);
  EXPECT_EQ(logs.count("[meeting-stop] failed to save session audio: "), 1u);
  EXPECT_EQ(logs.count("kicking off local post-process"), 0u);
  EXPECT_EQ(payloads("meeting-stopped").size(), 1u);
}

TEST_F(WholeMeeting, ThreadStartFailuresNeitherHangNorLeaveARecordRecording) {
  start_meeting_shell(tone_mic(), false);
  // The processor cannot start: the start fails and undoes itself.
  std::atomic<bool> refuse_processor{true};
  meeting->runtime->spawner = [&](std::string name, std::size_t stack,
                                  core::ThreadBody body) -> core::Result<core::StackThread> {
    if (name == "meeting-processor" && refuse_processor.load())
      return core::fail(core::ErrorKind::Unavailable, "no threads left");
    if (name == "meeting-finalize") return core::fail(core::ErrorKind::Unavailable, "no threads left");
    return core::try_spawn_with_stack(std::move(name), stack, std::move(body));
  };
  auto r = invoke("start_meeting_session_with_mode", {{"mode", "record_process_after"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("no threads left"), std::string::npos) << r.error().message;
  EXPECT_FALSE(audio->capture.recording->load());
  EXPECT_EQ(meetings().load(*meeting->current_meeting_id.get())->status, MeetingStatus::Failed);
  EXPECT_EQ(meeting->lifecycle.phase(), MeetingPhase::Idle);

  // The finalisation thread cannot start: the stop finalises in place.
  refuse_processor = false;
  const std::string id = start_meeting();
  pass(3s);
  Meeting m = stop_and_wait(id);
  EXPECT_EQ(m.status, MeetingStatus::Recorded);
  EXPECT_EQ(payloads("meeting-stopped").size(), 1u);
}

TEST_F(WholeMeeting, ProcessingARecordingAnswersNullAndOneJobPerMeetingRuns) {
  start_meeting_shell(tone_mic(), false);
  test::LogCapture logs;
  const std::string id = start_meeting();
  pass(2s);
  ASSERT_EQ(stop_and_wait(id).status, MeetingStatus::Recorded);
  // Another job holds the meeting: this one logs and ends.
  {
    PostProcessingClaim other(*meeting, id);
    ASSERT_TRUE(other.held());
    auto r = invoke("process_meeting_recording", {{"meetingId", id}, {"mode", "local"}, {"separateTracks", false}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "null");
    EXPECT_TRUE(logs.wait_count("is already being processed; this job ends", 1));
  }
  // Free: the local job runs (no model here: it says so and stops). Its
  // last event tells the front end it failed and why; the record waits.
  auto r = invoke("process_meeting_recording", {{"meetingId", id}, {"mode", "Cloud"}, {"separateTracks", false}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "null");
  EXPECT_TRUE(logs.wait_count("[meeting-processing] cannot resolve Whisper ctx for local pass", 1));
  ASSERT_TRUE(test::eventually([&] { return count_of("meeting-processing-status") >= 1; }));
  const Json status = payloads("meeting-processing-status").back();
  EXPECT_EQ(status["meeting_id"], id);
  EXPECT_EQ(status["status"], "failed");
  EXPECT_EQ(status["progress"], 0);
  EXPECT_TRUE(status["error"].get<std::string>().starts_with("No local transcription model is available: "))
      << status.dump();
  EXPECT_EQ(meetings().load(id)->status, MeetingStatus::Recorded);
  auto missing = invoke("process_meeting_recording", {{"meetingId", id}});
  ASSERT_FALSE(missing);
}

TEST_F(WholeMeeting, EchoCancellationReportsItsStateOnceAtEachStart) {
  start_meeting_shell(tone_mic());
  play_system(60);
  const struct {
    bool enabled;
    const char* helper_mode;  // nullptr: no helper installed
    Json want;
  } cases[] = {
      {false, "", {{"status", "disabled"}, {"detail", "Echo cancellation is disabled in Settings."}, {"active", false}}},
      {true, nullptr,
       {{"status", "unavailable"}, {"detail", "AEC helper binary is not installed; using raw mic audio."}, {"active", false}}},
      {true, "error", {{"status", "fallback"}, {"detail", "AEC helper failed to start; using raw mic audio."}, {"active", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.dump());
    {
      std::lock_guard lock(settings->mutex);
      settings->value.meeting_aec_enabled = c.enabled;
    }
    test::ScopedEnvVar mode("QUELBY_FAKE_AEC_MODE", std::string(c.helper_mode ? c.helper_mode : ""));
    helper = c.helper_mode ? std::optional<std::filesystem::path>(QUELBY_FAKE_AEC_HELPER) : std::nullopt;
    clear();
    const std::string id = start_meeting();
    EXPECT_EQ(payloads("meeting-aec-status"), std::vector<Json>{c.want});
    EXPECT_EQ(payloads("system-audio-backend-changed"), std::vector<Json>{"Endpoint"});
    pass(2s);
    Meeting m = stop_and_wait(id);
    EXPECT_EQ(m.status, MeetingStatus::Recorded);
    EXPECT_TRUE(m.audio_system_path);
  }
}

TEST_F(WholeMeeting, TheBrowserBridgeFeedsTheSystemChannelWhenItIsActive) {
  test::ScopedEnvVar mode("QUELBY_FAKE_AEC_MODE", std::string());
  helper = QUELBY_FAKE_AEC_HELPER;
  BrowserPortalBridge bridge;
  meeting->browser_portal_bridge.set(bridge);
  start_meeting_shell(tone_mic());
  const std::string id = start_meeting();
  EXPECT_EQ(payloads("system-audio-backend-changed"), std::vector<Json>{"Cpal"});
  EXPECT_EQ(payloads("meeting-aec-status").at(0)["detail"], "AEC helper active with browser-portal system audio.");
  // The front end feeds 16 kHz samples as they come.
  const auto fed = test_session::repeated(voice_b(), 2.0);
  {
    std::lock_guard lock(bridge.samples->mutex);
    bridge.samples->value.insert(bridge.samples->value.end(), fed.begin(), fed.end());
  }
  pass(4s);
  Meeting m = stop_and_wait(id);
  auto system = read_meeting_wav_16k(*m.audio_system_path);
  ASSERT_TRUE(system);
  EXPECT_EQ(system->size(), fed.size());  // taken as they are, once
}

TEST_F(WholeMeeting, ALongMeetingHoldsAboutAWindowOfAudioInMemoryAndNothingOnceItEnds) {
  // Two minutes, fast: 16 kHz devices, so nothing needs converting.
  start_meeting_shell(tone_mic(16000), /*render=*/true, [](host::AudioSystemOptions& o) {
    o.pace = 20;
    o.render_devices.at(0).mix_format.sample_rate = 16000;
  });
  play_system(150);
  const double mic_at_start = mic_seconds();
  const std::string id = start_meeting();
  auto held = [](const audio::SampleList& list) {
    std::lock_guard lock(list.mutex);
    return list.value.size();
  };
  // What is not committed yet: a window, or a few when the processor lags
  // on a busy machine, never the meeting. The audio goes on arriving at
  // twenty times real time while this thread may be kept waiting, so a
  // single look can find the processor behind; it must catch up (a buffer
  // that kept the meeting only grows).
  constexpr std::size_t kBound = std::size_t(5 * kWindowSeconds * 16000);
  for (int i = 0; i < 12; ++i) {
    pass(10s);
    const auto capture = meeting->meeting_capture.get();
    ASSERT_TRUE(capture);
    const audio::SampleList& system = *std::get<NativeSystemCapture>(capture->system).samples;
    ASSERT_TRUE(test::eventually([&] { return held(*audio->capture.buffer) <= kBound; }, 60s))
        << i << ": " << held(*audio->capture.buffer);
    ASSERT_TRUE(test::eventually([&] { return held(system) <= kBound; }, 60s)) << i << ": " << held(system);
    EXPECT_TRUE(meeting->meeting_mic_track.get().empty());
    EXPECT_TRUE(meeting->meeting_system_track.get().empty());
  }
  // The microphone's capture thread skips the blocks it is late for on a
  // loaded machine, so its file is measured against what it delivered.
  const double mic_delivered = mic_seconds() - mic_at_start;
  const Meeting m = stop_and_wait(id);
  EXPECT_GE(wav_seconds(m.audio_mic_path), mic_delivered - kWindowSeconds);
  EXPECT_GE(wav_seconds(m.audio_system_path), 120.0 - kWindowSeconds);
  // What the meeting held is let go.
  EXPECT_EQ(audio->capture.buffer->value.capacity(), 0u);
  EXPECT_FALSE(meeting->meeting_capture.get());
  EXPECT_EQ(meeting->meeting_mic_track.value.capacity(), 0u);
  EXPECT_EQ(meeting->meeting_system_track.value.capacity(), 0u);
}

TEST_F(WholeMeeting, ALiveMeetingEndsReadyAndSaysSoBeforeItStops) {
  start_meeting_shell(tone_mic(), false);
  const std::string id = start_meeting({{"mode", "live_realtime"}});
  EXPECT_EQ(payloads("meeting-started").at(0)["mode"], "live_realtime");
  pass(2s);
  const std::size_t from = names().size();
  Meeting m = stop_and_wait(id);
  EXPECT_EQ(m.status, MeetingStatus::Ready);
  EXPECT_TRUE(m.audio_mic_path);
  const std::size_t ready = index_of("meeting-processing-status", from);
  ASSERT_NE(ready, std::string::npos);
  EXPECT_EQ(events()[ready].second, (Json{{"meeting_id", id}, {"status", "ready"}, {"progress", 100}}));
  EXPECT_LT(ready, index_of("meeting-stopped", from));

  // Keep meeting audio off: no files for a live meeting.
  {
    std::lock_guard lock(settings->mutex);
    settings->value.meeting_save_audio = false;
  }
  test::LogCapture logs;
  const std::string second = start_meeting({{"mode", "live_realtime"}});
  pass_mic(5s);
  // Its tracks are in files without a name, not in memory (the first window
  // commits once the processor, late on a busy machine, takes it).
  EXPECT_TRUE(test::eventually([&] { return meeting_track_length(*meeting, TrackChannel::Mic) > 0; }));
  for (const auto& entry : std::filesystem::directory_iterator(meetings().root() / second)) {
    EXPECT_EQ(entry.path().filename(), "meeting.json");
  }
  EXPECT_TRUE(meeting->meeting_mic_track.get().empty());
  Meeting unsaved = stop_and_wait(second);
  EXPECT_EQ(unsaved.status, MeetingStatus::Ready);
  EXPECT_FALSE(unsaved.audio_mic_path);
  EXPECT_FALSE(std::filesystem::exists(meetings().root() / second / "mic.wav"));
  EXPECT_EQ(logs.count("meeting audio not kept"), 1u);
}

TEST_F(WholeMeeting, ALiveMeetingsFinalsReachItsRecordBeforeItIsSaved) {
  const std::string token = "whole-meeting-token";
  test::FakeCloud cloud;
  cloud.add_session("ada@example.com", token);
  cloud.route("POST", std::string(kRealtimeStartPath), [](const test::CloudRequest&) {
    return test::FakeResponse::json(R"({"session_id":"rt-1","websocket_path":"api/stt/realtime/ws/rt-1"})");
  });
  test::ScribeScript script;
  script.token = token;
  script.commits = {"Good morning everyone."};
  test::FakeScribe scribe(script);
  auto services = std::make_shared<LiveStartServices>();
  services->session_token = [token] { return std::optional<std::string>(token); };
  services->http = [c = std::make_shared<core::HttpClient>(core::HttpClient::create().value())]() -> const core::HttpClient& {
    return *c;
  };
  services->cloud_api_base = cloud.base_url();
  services->endpoint.relay_host = "127.0.0.1:" + std::to_string(scribe.port());
  services->endpoint.extra_ca_pem = scribe.ca_pem();
  services->endpoint.system_store = false;
  start_meeting_shell(tone_mic(), false);
  h().manage(services);
  listen_meeting_realtime_final(h());

  const std::string id = start_meeting({{"mode", "live_realtime"}});
  ASSERT_TRUE(test::eventually([&] { return meeting->meeting_live_sessions.get() != nullptr; }, test::kWaitLimit));
  pass(3s);
  const std::size_t from = names().size();
  Meeting m = stop_and_wait(id);
  // The stop's flush brought the final in; it was saved with the meeting.
  ASSERT_EQ(m.segments.size(), 1u);
  EXPECT_EQ(m.segments[0].text, "Good morning everyone.");
  EXPECT_EQ(m.segments[0].speaker, "You");
  EXPECT_LT(index_of("meeting-realtime-stopped", from), index_of("meeting-stopped", from));
  EXPECT_EQ(payloads("meeting-segment").size(), 1u);
}

TEST_F(WholeMeeting, ACloudMeetingStartsItsCloudJobAfterTheStop) {
  start_meeting_shell(tone_mic(), false);
  test::LogCapture logs;
  const std::string id = start_meeting({{"mode", "record_process_after"}, {"processingPref", "cloud"}});
  EXPECT_EQ(payloads("meeting-started").at(0)["processing_pref"], "cloud");
  pass(2s);
  EXPECT_EQ(stop_and_wait(id).status, MeetingStatus::Recorded);
  EXPECT_TRUE(logs.wait_count("auto-firing cloud post-process for Mode B meeting '" + id + "'", 1));
  // Not signed in: the job ends with its error, then the list is refreshed.
  EXPECT_TRUE(logs.wait_count("[meeting-stop] cloud post-process for '" + id + "' failed", 1));
  EXPECT_TRUE(test::eventually([&] { return meeting->post_processing_meetings.get().empty(); }));
}

TEST_F(WholeMeeting, AMeetingsFolderThatCannotBeMadeStillEndsTheMeeting) {
  // A file where the meetings folder goes.
  std::filesystem::create_directories(meetings().root().parent_path());
  test::write_file(meetings().root(), "not a folder");
  start_meeting_shell(tone_mic(), false);
  test::LogCapture logs;
  const std::string id = start_meeting();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(logs.count("[meeting-history] failed to save initial meeting record: "), 1u);
  pass(2s);
  ASSERT_TRUE(invoke("stop_meeting_session"));
  EXPECT_TRUE(test::eventually([&] { return meeting->lifecycle.phase() == MeetingPhase::Idle; }, 30s));
  EXPECT_EQ(logs.count("[meeting-stop] failed to load meeting " + id), 1u);
  EXPECT_FALSE(audio->capture.recording->load());
}

}  // namespace
}  // namespace quelby::meeting
