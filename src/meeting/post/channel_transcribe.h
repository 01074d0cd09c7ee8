#pragma once
// One stored channel of a meeting to timed text on this computer: the
// silence gate, the optional voice-activity cut, then the GPU server (the
// whole file or one padded chunk per piece) and Whisper in process (one
// decode per piece) when the server is absent, down, empty or failing. A
// piece is a speech segment, or a part of a long one or of a long channel.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// What one decode was handed: its samples, in channel order.
using DecodeObserver = std::function<void(std::span<const float> samples)>;

// The recognisers one channel may use.
struct ChannelRecognizers {
  const stt_local::WhisperDecodeEnv* env = nullptr;  // for the in-process engine
  stt_local::WhisperContextRef context;             // the shared model
  std::shared_ptr<stt_local::CudaServer> server;    // null: not running
  std::chrono::milliseconds health_timeout{2000};
  std::chrono::milliseconds upload_timeout{300'000};
  DecodeObserver on_decode = {};  // sees each in-process decode's samples; unset: nothing
};

// The most one decode or one server chunk is handed (3 minutes): a longer
// speech segment, or a longer channel without segments, goes in pieces, so
// a post-processing job holds one piece, whatever the meeting's length.
inline constexpr std::uint64_t kMaxDecodePieceSamples = std::uint64_t{3} * 60 * 16000;

// The voice-activity model a channel is cut with.
using VadModelSource = std::function<core::Result<std::unique_ptr<audio::VadFrameModel>>()>;

struct ChannelOptions {
  bool silero_vad_enabled = true;  // the setting meeting_silero_vad_enabled
  MeetingWavOptions wav;
  std::uint64_t max_piece_samples = kMaxDecodePieceSamples;
  // Unset: Silero from silero_model_path(), when that file is there.
  VadModelSource vad_model = {};
};

// RMS with the squares summed in double precision; 0 for no samples.
double samples_rms(std::span<const float> samples);
// The same of samples [from, to) of `audio`, cut to it, read in blocks.
core::Result<double> channel_rms(const MeetingWavBlockReader& audio, std::uint64_t from, std::uint64_t to);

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
// its range as it is found (the detector holds no segment's samples; each
// range's level is read again); `found` counts every segment, usable or not.
// `model` unset: Silero. The pass stops between two frames once the calling
// thread is asked to stop (the quit) or `cancel` is set: "cancelled".
core::Result<std::vector<SpeechRange>> usable_speech_ranges(const audio::SampleReader& read,
                                                            std::size_t* found = nullptr,
                                                            const VadModelSource& model = {},
                                                            const CancelFlag& cancel = {});
// The usable segments, in order; `kept` is their number.
std::vector<audio::SpeechSegment> keep_usable_speech_segments(std::vector<audio::SpeechSegment> segments,
                                                              std::size_t* kept = nullptr);

// The file name without its last extension; "audio" when there is no name
// or it is not valid UTF-8.
std::string channel_file_stem(const std::filesystem::path& path);

// "<stem>.cuda_vadchunk_<pid>_<index, 3 digits>.wav" in the channel file's folder.
std::filesystem::path cuda_vad_chunk_path(const std::filesystem::path& channel_path, std::uint32_t pid,
                                          std::size_t index);

// One stretch handed to one decode or server chunk: the channel's samples
// [first_sample, first_sample + samples) (past the channel's end: zeros, a
// segment's last frame), and what its recogniser times are moved by.
struct DecodePiece {
  std::uint64_t first_sample = 0;
  std::uint64_t samples = 0;
  std::uint64_t offset_ms = 0;
};

// The pieces of the speech segments in order, or of the whole channel when
// there are none: a stretch longer than `max_samples` (at least one second)
// is cut at the quietest 20 ms of its last five seconds before the limit,
// each later piece moved by its distance from the stretch's start.
core::Result<std::vector<DecodePiece>> decode_pieces(const MeetingWavBlockReader& audio,
                                                     const std::optional<std::vector<SpeechRange>>& segments,
                                                     std::uint64_t max_samples);
// A piece's samples, zeros past the channel's end.
core::Result<std::vector<float>> piece_samples(const MeetingWavBlockReader& audio, const DecodePiece& piece);

// Every piece of the channel in channel time; empty when there was nothing to
// transcribe. Fails with "cancelled" at a checkpoint once `cancel` is set,
// and with the engine's own error (ErrorKind::Cancelled) when it stops a
// decode as the program quits: never a part of the channel as the whole.
core::Result<std::vector<RecognizedSegment>> transcribe_meeting_channel_local(
    const std::filesystem::path& path, const ChannelRecognizers& recognizers, std::string_view language,
    const std::optional<std::string>& prompt, const CancelFlag& cancel, const ChannelOptions& options = {});

// The first half of it: the channel file opened to be read at 16 kHz mono in
// blocks ("Audio file not found: <path>", the reading's errors, "cancelled").
core::Result<MeetingWavBlockReader> read_meeting_channel(const std::filesystem::path& path, const CancelFlag& cancel,
                                                         const ChannelOptions& options = {});
// The second half, on the channel opened already, so a caller that needs it
// too opens it once; `path` is the file it came from (for the GPU server,
// its chunks and the logs). The channel is read piece by piece, never whole.
core::Result<std::vector<RecognizedSegment>> transcribe_meeting_channel_audio(
    const std::filesystem::path& path, const MeetingWavBlockReader& audio, const ChannelRecognizers& recognizers,
    std::string_view language, const std::optional<std::string>& prompt, const CancelFlag& cancel,
    const ChannelOptions& options = {});

}  // namespace quelby::meeting
