#pragma once
// The audio subsystem's share of the shared application state: the
// microphone capture (threads keep their own reference to each cell), the
// device layer, the threads of the capture sessions and the
// microphone-in-use listener.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/mic_dsp.h"
#include "audio/sample_list.h"
#include "audio/sinc_resampler.h"
#include "core/guarded.h"
#include "core/thread_group.h"
#include "host/audio.h"

namespace quelby::audio {

using Instant = std::chrono::steady_clock::time_point;

// The energy auto-stop request of one capture session.
struct AutoStopConfig {
  std::uint32_t calibration_ms = 300;
  float threshold_multiplier = 2.5f;
  std::uint32_t silence_ms = 1200;
  std::uint32_t min_speech_ms = 500;
  std::uint32_t no_speech_timeout_ms = 5000;
  bool operator==(const AutoStopConfig&) const = default;
};

// Processed mono samples at the session's device rate. Emptied at every
// capture start, never at stop: it holds the last session's samples (a
// meeting gives back the front as it commits it).
using RecordingBuffer = SampleList;

struct CaptureState {
  std::shared_ptr<RecordingBuffer> buffer = std::make_shared<RecordingBuffer>();
  // The one signal that something records; blocks are kept only while set.
  std::shared_ptr<std::atomic<bool>> recording = std::make_shared<std::atomic<bool>>(false);
  // The device rate of the current or last session: the rate of `buffer`.
  std::shared_ptr<std::atomic<std::uint32_t>> sample_rate = std::make_shared<std::atomic<std::uint32_t>>(0);
  // Filled by a session starter, taken by the next capture start.
  std::shared_ptr<core::Guarded<std::optional<AutoStopConfig>>> auto_stop_request =
      std::make_shared<core::Guarded<std::optional<AutoStopConfig>>>();
  std::shared_ptr<std::atomic<bool>> speech_detected = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> no_speech = std::make_shared<std::atomic<bool>>(false);
  // Standard deviation of the last 50 ms, refreshed by the session thread.
  std::shared_ptr<std::atomic<float>> level = std::make_shared<std::atomic<float>>(0.0f);
  // The newest session's number; an older session's callbacks and thread
  // stop working the moment it moves on.
  std::shared_ptr<std::atomic<std::uint64_t>> session_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The converter from the device rate to 16 kHz, emptied at every start.
  std::shared_ptr<ResamplerCache> resampler_cache = std::make_shared<ResamplerCache>();
  // The processing chain runs only while this is set.
  std::shared_ptr<std::atomic<bool>> chain_active = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<core::Guarded<MicDsp>> mic_dsp = std::make_shared<core::Guarded<MicDsp>>();
};

// Shared with the microphone-in-use listener thread.
struct MicListenerState {
  core::Guarded<std::optional<Instant>> last_in_use;
  core::Guarded<std::optional<Instant>> last_released;
  core::Guarded<std::vector<std::string>> apps_in_use;
};

struct AudioState {
  CaptureState capture;
  // The device layer; start-up replaces it with what the program sees
  // before the state is shared.
  std::shared_ptr<host::AudioSystem> devices = std::make_shared<host::AudioSystem>();
  // The chain's four switches, read at every capture start (start-up wires
  // the settings cache; unset: all off).
  std::function<MicDspSwitches()> mic_dsp_switches;
  std::shared_ptr<MicListenerState> mic_listener_state = std::make_shared<MicListenerState>();
  // Identifies the current microphone test; starting and cancelling one
  // each increment it.
  std::atomic<std::uint64_t> mic_test_generation{0};
  // Each session's thread owns its stream; the level-event threads. Last, so
  // they stop before the cells above go.
  core::ThreadGroup session_threads;
  core::ThreadGroup level_threads;
};

}  // namespace quelby::audio
