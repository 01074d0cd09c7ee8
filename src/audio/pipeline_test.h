#pragma once
// The recording pipeline test: two seconds through the dictation capture
// (device selection, processing chain, recording buffer, 16 kHz), then the
// in-process engine, with timings.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quelby::settings {
struct SettingsState;
}

namespace quelby::audio {

struct AudioState;
struct AudioServices;

inline constexpr std::string_view kPipelineTestCompleteEvent = "pipeline-test-complete";

struct PipelineTestResult {
  std::string text;
  std::uint64_t audio_samples = 0;
  std::uint64_t record_ms = 0;
  std::uint64_t transcribe_ms = 0;
  std::uint64_t total_ms = 0;
  std::string model;
};

// The answer object; `success` is always true (failures are errors).
std::string pipeline_test_result_json(const PipelineTestResult& result);

// The capture is reserved for the test from its first step (the recording
// flag set by compare-and-exchange), so no other test or try-out starts in
// between; the settings are copied once, after that.
core::Result<PipelineTestResult> test_recording_pipeline(AudioState& audio, const AudioServices& services,
                                                         settings::SettingsState& settings);

}  // namespace quelby::audio
