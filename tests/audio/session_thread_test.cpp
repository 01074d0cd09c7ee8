// The energy detector's rules, and whole sessions that end on their own.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "audio/capture.h"
#include "audio/session_thread.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::audio {
namespace {

using Outcome = VadDetector::Outcome;

// Feeds levels one tick each and returns the last outcome. It breaks off at the first stop, so
// levels after that never reach the detector. The detector keeps its state between calls, which
// lets a test continue one sequence over several feeds.
VadDetector::Outcome vad_feed(VadDetector& vad, std::initializer_list<float> levels) {
  Outcome last = Outcome::Continue;
  for (float l : levels) {
    bool speech = false;
    last = vad.on_tick(l, speech);
    if (last != Outcome::Continue) break;
  }
  return last;
}

TEST(VadDetector, CalibratesOnTheUpperMedianAndClampsTheThreshold) {
  // A tick is 50 ms. Partial ticks are dropped (99 ms gives 1), but the result is at least 1, even
  // for 0 ms.
  EXPECT_EQ(ticks_of(300), 6u);
  EXPECT_EQ(ticks_of(99), 1u);
  EXPECT_EQ(ticks_of(0), 1u);
  // The threshold is factor times floor, held within 0.003..0.5: 2.5 * 0.001 = 0.0025 is raised to
  // 0.003, and 2.5 * 0.3 = 0.75 is lowered to 0.5.
  EXPECT_FLOAT_EQ(vad_threshold(2.5f, 0.001f), 0.003f);
  EXPECT_FLOAT_EQ(vad_threshold(2.5f, 0.01f), 0.025f);
  EXPECT_FLOAT_EQ(vad_threshold(2.5f, 0.3f), 0.5f);

  VadDetector vad(AutoStopConfig{});
  EXPECT_EQ(vad_feed(vad, {0.06f, 0.01f, 0.05f, 0.02f, 0.04f}), Outcome::Continue);
  EXPECT_FALSE(vad.calibrated());
  // Starts as true so that the check below proves on_tick wrote false, rather than left the
  // variable alone.
  bool speech = true;
  // The sixth tick completes calibration and is not classified.
  EXPECT_EQ(vad.on_tick(0.9f, speech), Outcome::Continue);
  EXPECT_FALSE(speech);
  ASSERT_TRUE(vad.calibrated());
  EXPECT_FLOAT_EQ(vad.floor0(), 0.05f);  // sorted[3] of six: the 4th smallest
  // 2.5 * 0.05. The loud sixth tick sorts last, so it does not drag the floor up as it would with
  // a mean.
  EXPECT_FLOAT_EQ(vad.initial_threshold(), 0.125f);
}

TEST(VadDetector, QuieterTickLowersTheFloorBeforeItIsCompared) {
  AutoStopConfig cfg;
  // One tick, so the first level fed sets the floor by itself.
  cfg.calibration_ms = 50;
  VadDetector vad(cfg);
  vad_feed(vad, {0.02f});  // floor 0.02, threshold 0.05
  bool speech = false;
  vad.on_tick(0.04f, speech);
  EXPECT_FALSE(speech);
  // 0.012 lowers the floor to 0.012 (threshold 0.03)...
  vad.on_tick(0.012f, speech);
  EXPECT_FALSE(speech);
  EXPECT_FLOAT_EQ(vad.threshold(), 0.03f);
  // Taking the flag clears it, so one lowering of the floor is reported once.
  EXPECT_TRUE(vad.take_self_correction());
  EXPECT_FALSE(vad.take_self_correction());
  // ...so 0.04 now counts as speech.
  vad.on_tick(0.04f, speech);
  EXPECT_TRUE(speech);
}

TEST(VadDetector, SilenceStopNeedsEnoughSpeechAndNoSpeechTimesOut) {
  AutoStopConfig cfg;
  cfg.calibration_ms = 50;
  cfg.silence_ms = 150;    // 3 ticks
  cfg.min_speech_ms = 100; // 2 ticks
  cfg.no_speech_timeout_ms = 200;  // 4 ticks
  {
    // A fresh detector for each block, since speech and silence counts carry over from feed to
    // feed. The single calibration tick of 0.001 gives the minimum threshold of 0.003, far below
    // the 0.2 used as speech.
    VadDetector vad(cfg);
    vad_feed(vad, {0.001f});
    // One speech tick: the time-out no longer applies, silence alone cannot stop.
    EXPECT_EQ(vad_feed(vad, {0.2f, 0, 0, 0, 0, 0, 0, 0, 0}), Outcome::Continue);
    // A second speech tick resets the silence count; 3 more silent ticks stop.
    EXPECT_EQ(vad_feed(vad, {0.2f, 0, 0}), Outcome::Continue);
    EXPECT_EQ(vad_feed(vad, {0}), Outcome::StopAfterSilence);
    EXPECT_EQ(vad.speech_ticks(), 2u);
  }
  {
    VadDetector vad(cfg);
    vad_feed(vad, {0.001f});
    // The calibration tick does not count towards the time-out: three silent ticks after it still
    // continue, and the fourth stops.
    EXPECT_EQ(vad_feed(vad, {0, 0, 0}), Outcome::Continue);
    EXPECT_EQ(vad_feed(vad, {0}), Outcome::StopNoSpeech);
  }
}

// Mono samples: `quiet` seconds of faint noise, `loud` seconds of a tone,
// then silence.
std::vector<float> session_signal(std::uint32_t rate, double quiet, double loud) {
  std::vector<float> out;
  // A fixed seed makes the noise the same on every run. The unsigned multiplication below wraps
  // modulo 2^32, which is well defined.
  std::uint32_t seed = 12345;
  const auto nq = std::size_t(quiet * rate), nl = std::size_t(loud * rate);
  for (std::size_t i = 0; i < nq + nl; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // The upper 24 bits give a value in [0, 1), which is shifted and scaled to -0.002..0.002. Such
    // noise has a deviation of about 0.0012, and the tone about 0.21, so the two lie on either
    // side of the detector's threshold.
    const float noise = (float(seed >> 8) / float(1u << 24) - 0.5f) * 0.004f;
    out.push_back(i < nq ? noise : 0.3f * float(std::sin(2.0 * std::numbers::pi * 300.0 * double(i) / rate)));
  }
  return out;
}

// Replaces the state's audio system with one that has a single default microphone, mono at 16 kHz
// in blocks of 10 ms, playing the given signal. Call it before audio_capture_start.
void session_use(AudioState& audio, host::AudioSignal signal) {
  host::AudioDevice d;
  d.id = "m";
  d.name = "Mic";
  d.is_default = true;
  d.config = {1, 16000, host::SampleFormat::F32};
  d.block_frames = 160;
  d.signal = std::move(signal);
  host::AudioSystemOptions o;
  o.capture_devices = {d};
  audio.devices = std::make_shared<host::AudioSystem>(o);
}

// Short limits that keep the session tests quick. In 50 ms ticks: 4 to calibrate, 6 of silence to
// stop, 4 of speech required, and 8 without speech before giving up.
AutoStopConfig session_quick_config() {
  AutoStopConfig cfg;
  cfg.calibration_ms = 200;
  cfg.silence_ms = 300;
  cfg.min_speech_ms = 200;
  cfg.no_speech_timeout_ms = 400;
  return cfg;
}

TEST(AudioSession, StopsAfterTrailingSilenceFollowingSpeech) {
  test::LogCapture logs;
  AudioState audio;
  session_use(audio, host::AudioSignal::of_samples(session_signal(16000, 0.6, 0.5)));
  // The request has to be in place before the start; a session started without one only meters.
  audio.capture.auto_stop_request->set(session_quick_config());
  ASSERT_TRUE(audio_capture_start(audio, std::nullopt));
  ASSERT_TRUE(test::eventually([&] { return !audio.capture.recording->load(); }));
  EXPECT_TRUE(audio.capture.speech_detected->load());
  EXPECT_FALSE(audio.capture.no_speech->load());
  EXPECT_TRUE(logs.wait_count("[Quelby] VAD calibrated: noise floor RMS = 0.00", 1));
  EXPECT_TRUE(logs.wait_count("auto-stop after 0.3s trailing silence", 1));
  // Waits for the thread to finish before reading the level, because a running session may still
  // store a new one.
  ASSERT_TRUE(test::eventually([&] { return audio.session_threads.running() == 0; }));
  EXPECT_EQ(audio.capture.level->load(), 0.0f);
}

TEST(AudioSession, StopsWhenNoSpeechComes) {
  test::LogCapture logs;
  AudioState audio;
  // Five seconds of noise outlast the 200 ms of calibration and the 400 ms time-out, so the signal
  // is still running when the session gives up.
  session_use(audio, host::AudioSignal::of_samples(session_signal(16000, 5.0, 0.0)));
  audio.capture.auto_stop_request->set(session_quick_config());
  ASSERT_TRUE(audio_capture_start(audio, std::nullopt));
  ASSERT_TRUE(test::eventually([&] { return !audio.capture.recording->load(); }));
  EXPECT_TRUE(audio.capture.no_speech->load());
  EXPECT_FALSE(audio.capture.speech_detected->load());
  EXPECT_TRUE(logs.wait_count("[Quelby] VAD(session 1): no speech detected after 0s, auto-stopping", 1));
}

TEST(AudioSession, WithoutARequestOnlyMetersAndNewerSessionEndsTheOldQuietly) {
  AudioState audio;
  session_use(audio, host::AudioSignal::tone(300, 0.5));
  ASSERT_TRUE(audio_capture_start(audio, std::nullopt));
  // Level follows the audio from the first fresh window: a sine of 0.5 has a
  // deviation of 0.5 / sqrt(2).
  ASSERT_TRUE(test::eventually([&] { return std::fabs(audio.capture.level->load() - 0.3536f) < 0.01f; }));
  audio.capture.auto_stop_request->set(session_quick_config());
  ASSERT_TRUE(audio_capture_start(audio, std::nullopt));
  // Two threads may overlap briefly after the second start; a count of 1 means the old one has
  // gone.
  ASSERT_TRUE(test::eventually([&] { return audio.session_threads.running() == 1; }));
  // The old thread left the new session's flag alone. The new one
  // calibrates on the steady tone (the tone is its noise floor) and ends the
  // recording itself when nothing louder comes.
  EXPECT_TRUE(audio.capture.recording->load());
  // The tone's 0.3536 * 2.5 = 0.88 is capped at a threshold of 0.5. The tone stays below that, so
  // it is not speech and the time-out runs down.
  ASSERT_TRUE(test::eventually([&] { return audio.capture.no_speech->load(); }));
  EXPECT_FALSE(audio.capture.recording->load());
  EXPECT_FALSE(audio.capture.speech_detected->load());
  ASSERT_TRUE(test::eventually([&] { return audio.session_threads.running() == 0; }));
}

class AudioLevelThread : public test::RecordingShell {};

TEST_F(AudioLevelThread, EmitsScaledChangesAndAClosingZero) {
  auto audio = std::make_shared<AudioState>();
  start([&](host::ShellBuilder& b) { b.manage(audio); });
  // Set before the spawn: the thread ends once this flag is false, so it could otherwise quit
  // before sending anything.
  audio->capture.recording->store(true);
  audio->capture.level->store(0.05f);
  spawn_audio_level_thread(*audio, h());
  // Searches the whole event history, so a value still counts after newer ones have followed it.
  auto has = [&](double v) {
    for (const auto& [name, payload] : events()) {
      if (name == "audio-level" && std::fabs(payload.get<double>() - v) < 1e-6) return true;
    }
    return false;
  };
  ASSERT_TRUE(test::eventually([&] { return has(0.5); }));
  // Levels are multiplied by 10 and capped at 1: 0.05 was sent as 0.5, and 0.2 would be 2.0 but
  // arrives as 1.0.
  audio->capture.level->store(0.2f);
  ASSERT_TRUE(test::eventually([&] { return has(1.0); }));
  audio->capture.recording->store(false);
  ASSERT_TRUE(test::eventually([&] { return audio->level_threads.running() == 0; }));
  const auto all = events();
  ASSERT_FALSE(all.empty());
  // Read after the thread has ended, so the last event is its closing one.
  EXPECT_EQ(all.back().second.get<double>(), 0.0);
  // Unchanged values are not repeated.
  std::size_t halves = 0;
  for (const auto& [name, payload] : all) halves += std::fabs(payload.get<double>() - 0.5) < 1e-6;
  EXPECT_EQ(halves, 1u);
}

TEST_F(AudioLevelThread, MeetingVariantFollowsTheLouderChannelAndPause) {
  auto audio = std::make_shared<AudioState>();
  start([&](host::ShellBuilder& b) { b.manage(audio); });
  // The callbacks hold references to these locals and run on the level thread. They are atomic for
  // that reason, and the test waits for the thread to end before they go out of scope.
  std::atomic<bool> active{true}, paused{false}, muted{false};
  std::atomic<float> sys{0.02f};
  audio->capture.level->store(0.05f);
  spawn_meeting_level_thread(*audio, h(),
                             MeetingLevelSource{[&] { return active.load(); }, [&] { return paused.load(); },
                                                [&] { return muted.load(); }, [&] { return sys.load(); }});
  auto last = [&]() -> std::optional<double> {
    auto all = events();
    if (all.empty()) return std::nullopt;
    return all.back().second.get<double>();
  };
  // The microphone's 0.05 beats the system's 0.02, giving 0.5. Muting drops the microphone and
  // leaves 0.02 * 10 = 0.2; pausing sends 0 whatever the levels are.
  ASSERT_TRUE(test::eventually([&] { return last() && std::fabs(*last() - 0.5) < 1e-6; }));
  muted = true;
  ASSERT_TRUE(test::eventually([&] { return last() && std::fabs(*last() - 0.2) < 1e-6; }));
  paused = true;
  ASSERT_TRUE(test::eventually([&] { return last() && *last() == 0.0; }));
  paused = false;
  muted = false;
  sys = std::nanf("");  // an unreadable system level leaves the microphone's
  ASSERT_TRUE(test::eventually([&] { return last() && std::fabs(*last() - 0.5) < 1e-6; }));
  active = false;
  ASSERT_TRUE(test::eventually([&] { return audio->level_threads.running() == 0; }));
  EXPECT_EQ(*last(), 0.0);
}

}  // namespace
}  // namespace quelby::audio
