#pragma once
// One stored channel of a meeting to timed text on this computer: the
// silence gate, the optional voice-activity cut, then the GPU server (the
// whole file or one padded chunk per speech segment) and Whisper in process
// when the server is absent, down, empty or failing.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/silero_vad.h"
#include "core/result.h"
#include "meeting/post/processing_status.h"
#include "meeting/record/meeting_audio_files.h"
#include "stt_local/whisper_transcribe.h"

namespace quelby::stt_local {
class CudaServer;
}

namespace quelby::meeting {

// Recogniser output, in milliseconds from the start of the audio it was given.
using RecognizedSegment = stt_local::WhisperSegment;

inline constexpr double kChannelSilenceRms = 0.0003;
inline constexpr std::uint64_t kUsableSpeechMinMs = 250;
inline constexpr double kUsableSpeechMinRms = 0.005;
inline constexpr std::size_t kServerChunkMinSamples = 17600;

// The recognisers one channel may use.
struct ChannelRecognizers {
  const stt_local::WhisperDecodeEnv* env = nullptr;  // for the in-process engine
  stt_local::WhisperContextRef context;             // the shared model
  std::shared_ptr<stt_local::CudaServer> server;    // null: not running
  std::chrono::milliseconds health_timeout{2000};
  std::chrono::milliseconds upload_timeout{300'000};
};

struct ChannelOptions {
  bool silero_vad_enabled = true;  // the setting meeting_silero_vad_enabled
  MeetingWavOptions wav;
};

// RMS with the squares summed in double precision; 0 for no samples.
double samples_rms(std::span<const float> samples);

// One channel at 16 kHz mono as post-processing holds it: as the 16-bit
// values its file stores (the meetings' own files: half the memory of
// floats), else as floats. Each sample reads as read_meeting_wav_16k gives it.
class ChannelAudio {
public:
  explicit ChannelAudio(std::vector<std::int16_t> values) : values_(std::move(values)), stored_(true) {}
  explicit ChannelAudio(std::vector<float> samples) : samples_(std::move(samples)) {}

  std::uint64_t size() const { return stored_ ? values_.size() : samples_.size(); }
  // Samples from `from` into `out`; how many there were (an audio::SampleReader).
  std::size_t read(std::uint64_t from, std::span<float> out) const;
  // Samples [from, to), cut to the channel.
  std::vector<float> samples(std::uint64_t from, std::uint64_t to) const;
  // samples_rms of [from, to), cut to the channel.
  double rms(std::uint64_t from, std::uint64_t to) const;

private:
  std::vector<std::int16_t> values_;
  std::vector<float> samples_;
  bool stored_ = false;
};

// The Silero model file is there.
bool silero_model_available();

// A segment at least 250 ms long (an end before the start counts as 0 ms)
// with an RMS of at least 0.005.
bool usable_speech_segment(const audio::SpeechSegment& segment);
// A usable speech segment kept as its place in the channel and its level:
// its samples are read again from the channel when needed.
struct SpeechRange {
  audio::SpeechSegment segment;  // its times and first sample, no samples
  std::uint64_t samples = 0;     // how many it had
  double rms = 0.0;
};
// The detector over the samples `read` gives, each usable segment kept as
// its range as it is found; `found` counts every segment, usable or not.
core::Result<std::vector<SpeechRange>> usable_speech_ranges(const audio::SampleReader& read,
                                                            std::size_t* found = nullptr);
// The usable segments, in order; `kept` is their number.
std::vector<audio::SpeechSegment> keep_usable_speech_segments(std::vector<audio::SpeechSegment> segments,
                                                              std::size_t* kept = nullptr);

// The file name without its last extension; "audio" when there is no name
// or it is not valid UTF-8.
std::string channel_file_stem(const std::filesystem::path& path);

// "<stem>.cuda_vadchunk_<pid>_<index, 3 digits>.wav" in the channel file's folder.
std::filesystem::path cuda_vad_chunk_path(const std::filesystem::path& channel_path, std::uint32_t pid,
                                          std::size_t index);

// Every piece of the channel in channel time; empty when there was nothing to
// transcribe. Fails with "cancelled" at a checkpoint once `cancel` is set,
// and with the engine's own error (ErrorKind::Cancelled) when it stops a
// decode as the program quits: never a part of the channel as the whole.
core::Result<std::vector<RecognizedSegment>> transcribe_meeting_channel_local(
    const std::filesystem::path& path, const ChannelRecognizers& recognizers, std::string_view language,
    const std::optional<std::string>& prompt, const CancelFlag& cancel, const ChannelOptions& options = {});

// The first half of it: the channel file at 16 kHz mono ("Audio file not
// found: <path>", the reading's errors, "cancelled").
core::Result<ChannelAudio> read_meeting_channel(const std::filesystem::path& path, const CancelFlag& cancel,
                                                const ChannelOptions& options = {});
// The second half, on the channel read already, so a caller that needs it
// too holds it once; `path` is the file it came from (for the GPU server,
// its chunks and the logs). Speech segments are kept as ranges of the
// channel, their samples made again one at a time.
core::Result<std::vector<RecognizedSegment>> transcribe_meeting_channel_audio(
    const std::filesystem::path& path, const ChannelAudio& audio, const ChannelRecognizers& recognizers,
    std::string_view language, const std::optional<std::string>& prompt, const CancelFlag& cancel,
    const ChannelOptions& options = {});

}  // namespace quelby::meeting
