#pragma once
// The microphone test: its own short input stream on the chosen device
// (outside the dictation capture, without the processing chain), the live
// level every 80 ms and a summary at the end. A generation counter ties a
// test to its start: a newer test or a cancel moves it on, and the running
// test stops at its next tick.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::audio {

struct AudioState;

inline constexpr std::string_view kMicTestLevelEvent = "mic-test-level";
inline constexpr std::string_view kMicTestResultEvent = "mic-test-result";
inline constexpr std::string_view kMicTestErrorEvent = "mic-test-error";
inline constexpr const char* kMicTestThreadName = "onboarding-mic-test";
inline constexpr std::uint64_t kMicTestDefaultMs = 2000;
inline constexpr std::uint64_t kMicTestMinMs = 500;
inline constexpr std::uint64_t kMicTestMaxMs = 5000;
inline constexpr std::chrono::milliseconds kMicTestTick{80};

struct MicTestLevel {
  float peak = 0.0f;
  float rms = 0.0f;  // centred: the standard deviation
  std::uint64_t elapsed_ms = 0;
  std::uint64_t total_ms = 0;
};

struct MicTestResult {
  float peak = 0.0f;
  float rms = 0.0f;
  std::uint64_t samples = 0;  // mono, at the device rate
  std::uint64_t duration_ms = 0;
  bool has_audio = false;
  std::string device_label;
};

// The requested duration (2000 when absent) within 500..5000 ms.
std::uint64_t mic_test_duration_ms(std::optional<std::uint64_t> requested);
// The newest max(rate / 12, 160) samples make one level.
std::size_t mic_test_level_window(std::uint32_t rate);

struct PeakRms {
  float peak = 0.0f;
  float rms = 0.0f;
};
// Largest absolute value and standard deviation; zeros for no samples.
PeakRms mic_test_peak_rms(std::span<const float> samples);
// The level of the newest window of `recorded`.
PeakRms mic_test_window_level(std::span<const float> recorded, std::uint32_t rate);
// The summary over everything recorded; the duration is `total_ms` when the
// rate is 0. Audio counts when rms > 0.003 and peak > 0.005.
MicTestResult mic_test_summary(std::span<const float> recorded, std::uint32_t rate, std::uint64_t total_ms,
                               std::string device_label);

std::string mic_test_level_json(const MicTestLevel& level);
std::string mic_test_result_json(const MicTestResult& result);

// The checks both commands make before a test: nothing recording, no
// meeting. On success moves the generation on and answers the new value.
core::Result<std::uint64_t> mic_test_begin(AudioState& audio, bool meeting_active);

struct MicTestRequest {
  std::optional<std::string> device;
  std::optional<std::uint64_t> duration_ms;
  std::uint64_t generation = 0;
  // The worker emits a level only while its test is still the current one.
  bool worker = false;
};

// One test: opens the device, ticks until the duration passed, the
// generation moved on or `stop`, and answers the summary of what it heard.
core::Result<MicTestResult> mic_test_run(AudioState& audio, const MicTestRequest& request,
                                         const std::function<void(const MicTestLevel&)>& on_level,
                                         std::stop_token stop = {});

}  // namespace quelby::audio
