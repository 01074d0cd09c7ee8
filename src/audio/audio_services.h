#pragma once
// What the audio commands need of higher subsystems, connected by start-up
// (managed by type in the shell). Anything unset reads as absent: no meeting
// runs, and there is no in-process speech engine.
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "audio/feedback_recording.h"
#include "core/result.h"

namespace quelby::audio {

// The in-process Whisper engine as the recording pipeline test uses it.
struct LocalTranscriber {
  // Whether the model's file is on disk.
  std::function<bool(const std::string& model)> model_downloaded;
  // Makes `model` the loaded one (under the engine's cache lock, loading
  // it when another one or none is loaded).
  std::function<core::Status(const std::string& model)> load;
  // 16 kHz mono samples to text with the loaded model.
  std::function<core::Result<std::string>(std::span<const float> samples, const std::string& language,
                                          const std::optional<std::string>& prompt)>
      transcribe;
};

struct AudioServices {
  std::function<bool()> meeting_active;
  std::optional<LocalTranscriber> transcriber;
  // The feedback recording's and the try-out's engines and capture mode.
  FeedbackServices feedback;
  // How long the pipeline test records.
  std::chrono::milliseconds pipeline_record_time{2000};
};

}  // namespace quelby::audio
