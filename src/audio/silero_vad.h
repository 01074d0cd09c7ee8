#pragma once
// Splits a whole 16 kHz mono recording into speech segments with the Silero
// voice-activity model (run through ONNX Runtime, kept out of this header).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace quelby::audio {

struct SpeechSegment {
  std::vector<float> samples;  // 16 kHz; empty when only ranges were asked for
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  float confidence = 0.0f;  // 0.9 closed by silence, 0.8 still open at the end
  std::uint64_t first_sample = 0;  // where its samples begin in the recording
  std::uint64_t sample_count = 0;  // how many it spans (the size of `samples` when kept)
};

// Whether the detector hands each segment's samples on, or only its range
// (first_sample, sample_count): then it holds no more than the frame it is
// on, however long the speech runs.
enum class SegmentSamples { Kept, RangeOnly };

// Fills `out` with the recording's samples from `from` on; answers how many
// it had (fewer than asked only at the end).
using SampleReader = std::function<std::size_t(std::uint64_t from, std::span<float> out)>;

inline constexpr std::uint32_t kVadSampleRate = 16000;
inline constexpr std::size_t kVadFrameSamples = 480;  // 30 ms

// The application's resource folder, handed over once by the app's set-up
// step. Answers false (and changes nothing) when it was set before.
bool set_silero_resource_dir(std::filesystem::path dir);

// Where the model is looked for; always a path (the last candidate is not
// checked). `env_value` is QUELBY_SILERO_MODEL_PATH when set to valid UTF-8.
struct SileroModelSearch {
  std::optional<std::string> env_value;
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> executable_dir;
  std::filesystem::path development_path;
};
std::filesystem::path silero_model_path_in(const SileroModelSearch& search);
// The same with this process's environment, resource folder and executable.
std::filesystem::path silero_model_path();

// One step of the model: the speech probability of one 480-sample frame.
// The Silero session is one; tests script others.
class VadFrameModel {
public:
  virtual ~VadFrameModel() = default;
  virtual core::Result<float> speech_probability(std::span<const float> frame) = 0;
};

// Loads the Silero model from `path` (read into memory, session built there).
core::Result<std::unique_ptr<VadFrameModel>> open_silero_model(const std::filesystem::path& path);

// The detector over one recording: feed blocks in order, collect segments.
class SileroVadProcessor {
public:
  explicit SileroVadProcessor(std::unique_ptr<VadFrameModel> model, SegmentSamples samples = SegmentSamples::Kept);
  ~SileroVadProcessor();
  SileroVadProcessor(const SileroVadProcessor&) = delete;
  SileroVadProcessor& operator=(const SileroVadProcessor&) = delete;

  // Runs the model over every complete frame now available and appends the
  // segments closed by silence.
  core::Status silero_vad_infer(std::span<const float> block);
  std::vector<SpeechSegment> take_segments();
  // The segment still open after the last block, if any.
  std::optional<SpeechSegment> open_segment() const;
  // The samples it holds now (history and an open segment's).
  std::size_t held_samples() const;

private:
  struct State;
  std::unique_ptr<VadFrameModel> model_;
  std::unique_ptr<State> state_;
};

// The whole recording through `model`: segments in time order, each at least
// 800 samples; an inference failure is an error.
core::Result<std::vector<SpeechSegment>> segment_speech_with(std::unique_ptr<VadFrameModel> model,
                                                             std::span<const float> samples);
// The same over a recording read frame by frame, each segment handed on as
// soon as it is complete: a long recording is never held whole, nor, with
// RangeOnly, is a long segment.
core::Status segment_speech_each(std::unique_ptr<VadFrameModel> model, const SampleReader& read,
                                 const std::function<void(SpeechSegment)>& on_segment,
                                 SegmentSamples samples = SegmentSamples::Kept);

// The same two with the Silero model at silero_model_path(). A model that
// cannot be found, read or loaded gives a warning and no segments, so the
// caller goes on without segmentation.
core::Result<std::vector<SpeechSegment>> silero_vad_segment_speech(std::span<const float> samples);
core::Status silero_vad_segment_speech_each(const SampleReader& read, const std::function<void(SpeechSegment)>& on_segment,
                                           SegmentSamples samples = SegmentSamples::Kept);

}  // namespace quelby::audio
