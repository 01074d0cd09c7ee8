#pragma once
// The audio subsystem's share of the shared application state: the current
// recording (threads keep their own reference to each cell), its automatic
// stop and the microphone-in-use listener.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.h"

namespace quelby::audio {

using Instant = std::chrono::steady_clock::time_point;

// The automatic-stop parameters of the current recording (all 0 until a
// recording start writes them).
struct AutoStopParams {
  std::uint32_t enabled = 0;
  std::uint32_t min_speech_ms = 0;      // written as 300
  float noise_factor = 0.0f;            // written as 2.5
  std::uint32_t silence_ms = 0;         // from the settings
  std::uint32_t grace_ms = 0;           // written as 500
  std::uint32_t max_wait_ms = 0;        // written as 5000
};

// Shared with the microphone-in-use listener thread.
struct MicListenerState {
  core::Guarded<std::optional<Instant>> last_in_use;
  core::Guarded<std::optional<Instant>> last_released;
  core::Guarded<std::vector<std::string>> apps_in_use;
};

struct AudioState {
  // The processed mono samples of the current recording at the device rate.
  std::shared_ptr<core::Guarded<std::vector<float>>> recording_buffer =
      std::make_shared<core::Guarded<std::vector<float>>>();
  std::shared_ptr<std::atomic<bool>> recorder_busy = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint32_t>> recording_sample_rate =
      std::make_shared<std::atomic<std::uint32_t>>(16000);
  std::shared_ptr<core::Guarded<AutoStopParams>> auto_stop = std::make_shared<core::Guarded<AutoStopParams>>();
  std::shared_ptr<MicListenerState> mic_listener_state = std::make_shared<MicListenerState>();
  // Identifies the current microphone test; starting and cancelling one
  // each increment it.
  std::atomic<std::uint64_t> mic_test_generation{0};
};

}  // namespace quelby::audio
