// The capture with its chain and the 16 kHz hand-over.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "audio/capture.h"
#include "support/test_support.h"

namespace quelby::audio {
namespace {

// Gives the state one default microphone with blocks of 10 ms, for instance 480 frames at 48000
// Hz. It has to run before audio_capture_start, which takes its device from audio.devices.
void integration_use(AudioState& audio, host::StreamConfig config, host::AudioSignal signal) {
  host::AudioDevice d;
  d.id = "m";
  d.name = "Mic";
  d.is_default = true;
  d.config = config;
  d.block_frames = config.sample_rate / 100;
  d.signal = std::move(signal);
  host::AudioSystemOptions o;
  o.pace = 4;
  o.capture_devices = {d};
  audio.devices = std::make_shared<host::AudioSystem>(o);
}

std::size_t integration_len(const AudioState& audio) {
  // The session may be appending while a test polls, so the size is read under the buffer's own
  // mutex.
  std::lock_guard lock(audio.capture.buffer->mutex);
  return audio.capture.buffer->value.size();
}

TEST(RecorderTakeSamples16k, CopiesAt16kAndConvertsOtherRatesWithoutDraining) {
  {
    AudioState audio;
    integration_use(audio, {1, 16000, host::SampleFormat::F32}, host::AudioSignal::tone(440, 0.3));
    EXPECT_TRUE(recorder_take_samples_16k(audio.capture).empty());  // nothing recorded yet
    ASSERT_TRUE(audio_capture_start(audio, std::nullopt));
    ASSERT_TRUE(test::eventually([&] { return integration_len(audio) >= 3200; }));
    audio_capture_stop(audio.capture);
    // The stop request returns before the session thread has ended. Without this wait a late block
    // could land between the reads below and make them differ.
    ASSERT_TRUE(test::eventually([&] { return audio.session_threads.running() == 0; }));
    const auto taken = recorder_take_samples_16k(audio.capture);
    EXPECT_EQ(taken, audio.capture.buffer->get());
    // A second take returns the same samples, so the first one left the buffer as it was.
    EXPECT_EQ(recorder_take_samples_16k(audio.capture), taken);
  }
  {
    AudioState audio;
    integration_use(audio, {2, 48000, host::SampleFormat::F32}, host::AudioSignal::tone(440, 0.3));
    ASSERT_TRUE(audio_capture_start(audio, std::nullopt));
    ASSERT_TRUE(test::eventually([&] { return integration_len(audio) >= 48000; }));
    audio_capture_stop(audio.capture);
    ASSERT_TRUE(test::eventually([&] { return audio.session_threads.running() == 0; }));
    const std::size_t n = integration_len(audio);
    const auto taken = recorder_take_samples_16k(audio.capture);
    // The buffer holds one channel, so n counts frames, not stereo samples. Going from 48000 to
    // 16000 Hz leaves a third of them; the tolerance of 2 allows for rounding at the ends.
    EXPECT_NEAR(double(taken.size()), double(n) / 3.0, 2.0);
    EXPECT_EQ(integration_len(audio), n);
    // A 440 Hz tone keeps its level through the conversion.
    double sq = 0;
    // Only the middle half is measured, which keeps the conversion's edges out of the level.
    for (std::size_t i = taken.size() / 4; i < taken.size() * 3 / 4; ++i) sq += double(taken[i]) * taken[i];
    // A sine with peak 0.3 has an RMS of 0.3 / sqrt(2), about 0.212.
    EXPECT_NEAR(std::sqrt(sq / double(taken.size() / 2)), 0.3 / std::sqrt(2.0), 0.02);
  }
}

TEST(CaptureChain, RunsOnlyWhenASwitchBuiltAStage) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    AudioState audio;
    // A constant offset: the high-pass stage removes it.
    integration_use(audio, {1, 48000, host::SampleFormat::F32}, host::AudioSignal::of_samples(std::vector<float>(96000, 0.5f)));
    // Set before the start, because chain_active is already checked as soon as audio_capture_start
    // returns.
    audio.mic_dsp_switches = [on] {
      MicDspSwitches s;
      s.dsp_enabled = on;
      s.hpf_enabled = on;
      return s;
    };
    ASSERT_TRUE(audio_capture_start(audio, std::nullopt));
    EXPECT_EQ(audio.capture.chain_active->load(), on);
    ASSERT_TRUE(test::eventually([&] { return integration_len(audio) >= 24000; }));
    audio_capture_stop(audio.capture);
    ASSERT_TRUE(test::eventually([&] { return audio.session_threads.running() == 0; }));
    const auto got = audio.capture.buffer->get();
    // Sample 20000 lies about 0.42 s into the recording, late enough for the filter's response to
    // the initial step to have died away. The wait for 24000 samples makes sure the index exists.
    const float late = got[20000];
    if (on) {
      EXPECT_LT(std::fabs(late), 0.01f);
    } else {
      // Exact equality: without a stage the samples reach the buffer unchanged.
      EXPECT_EQ(late, 0.5f);
    }
  }
}

}  // namespace
}  // namespace quelby::audio
