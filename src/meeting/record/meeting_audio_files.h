#pragma once
// The meetings' WAV files: writing a channel as 16 kHz mono 16-bit PCM,
// reading any PCM or float WAV back as 16 kHz mono floats, the mix-down and
// rate conversion behind it, and a file's length from its header.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quelby::meeting {

struct MeetingWavOptions {
  bool sinc_enabled = false;  // the setting mic_dsp_sinc_enabled
};

inline constexpr std::size_t kMeetingWavHeaderBytes = 44;

// The rates the readers take: what any capture gives. A file outside them is
// refused with "Unsupported WAV sample rate <rate> Hz (read: 8000 to 384000
// Hz): <path>" (converted, a 4 KB file claiming 1 Hz would take gigabytes).
inline constexpr std::uint32_t kMeetingWavMinRate = 8000;
inline constexpr std::uint32_t kMeetingWavMaxRate = 384000;

// The 44-byte header of a 16 kHz 16-bit PCM file of `channels` channels
// whose samples take `data_bytes` (the RIFF size saturates).
std::string meeting_wav_header(std::uint16_t channels, std::uint32_t data_bytes);

// One sample as written: clamped to [-1, 1], times 32767, truncated toward
// zero (NaN 0), so -1.5 gives -32767 and 0.99999 gives 32766.
std::int16_t meeting_wav_sample(float x);

// Each sample as meeting_wav_sample writes it. The file is
// replaced atomically. "Failed to create WAV writer" (with its cause),
// "Failed to finalize WAV" when the sizes do not fit the header.
core::Status write_meeting_wav(const std::filesystem::path& path, std::span<const float> samples);

// replay.wav: 16 kHz 16-bit stereo, the microphone left and the system audio
// right, as long as the longer input (the shorter padded with silence),
// samples as meeting_wav_sample writes them; written to a temporary sibling
// that replaces `path` only when complete. The playing time in milliseconds
// (frames / 16), or "Failed to create replay WAV", "Failed to write replay
// sample (L)" or "Failed to finalize replay WAV" (the cause kept apart).
core::Result<std::uint64_t> write_meeting_stereo_wav(std::span<const float> mic, std::span<const float> system,
                                                     const std::filesystem::path& path);
class MeetingWavBlockReader;
// The same from both channels read in blocks, neither held whole (a long
// meeting's tracks take hundreds of megabytes as floats); a channel's read
// error is answered as it is.
core::Result<std::uint64_t> write_meeting_stereo_wav(const MeetingWavBlockReader& mic,
                                                     const MeetingWavBlockReader& system,
                                                     const std::filesystem::path& path);
// The bytes of the frames of one block of such a file: left then right,
// each as meeting_wav_sample writes it, the shorter side padded with 0.
void append_stereo_pcm16(std::span<const float> left, std::span<const float> right, std::string& bytes);

// A WAV file's samples as stored (interleaved) with its format.
struct MeetingWavSamples {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// The samples of read_meeting_wav_16k before the mix-down: "Failed to open
// WAV: <path>", or "Failed to read WAV 16-bit integer samples" / "Failed to
// read WAV 32-bit float samples" for samples it cannot decode (integer files
// are read as 16-bit, float files as 32-bit), or the rate's refusal.
core::Result<MeetingWavSamples> read_meeting_wav_samples(const std::filesystem::path& path);

// 16-bit integer files divided by 32768, 32-bit float files as they are (a
// non-finite sample reads 0). "Failed to open WAV: <path>" when the file is
// no WAV this reads; "WAV read error" for samples it cannot decode (integers
// over 16 bits, other float widths, no channels, a zero rate); the rate's
// refusal. A data chunk that claims more than the file holds yields the
// whole frames present. Read and converted block by block: only the result
// is held whole.
core::Result<std::vector<float>> read_meeting_wav_16k(const std::filesystem::path& path,
                                                      const MeetingWavOptions& options = {});

// A WAV file's samples as read_meeting_wav_16k gives them, read in blocks:
// a 16 kHz mono file from disk piece by piece (a long meeting is never held
// whole), any other form converted once, block by block, and held at 16 kHz.
// Opening fails as read_meeting_wav_samples does.
class MeetingWavBlockReader {
public:
  static core::Result<MeetingWavBlockReader> open(const std::filesystem::path& path,
                                                  const MeetingWavOptions& options = {});
  // Samples already at 16 kHz mono, read the same way.
  static MeetingWavBlockReader of_samples(std::vector<float> samples);
  MeetingWavBlockReader(MeetingWavBlockReader&&) noexcept;
  MeetingWavBlockReader& operator=(MeetingWavBlockReader&&) noexcept;
  ~MeetingWavBlockReader();

  std::uint64_t size() const;
  // Samples from `from` into `out`, cut to the file; how many there were.
  // "Failed to open WAV: <path>" when the file cannot be read any more.
  core::Result<std::size_t> read(std::uint64_t from, std::span<float> out) const;
  // Samples [from, from + count), cut to the file.
  core::Result<std::vector<float>> samples(std::uint64_t from, std::uint64_t count) const;

private:
  struct State;
  explicit MeetingWavBlockReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// read_meeting_wav_16k's channel read in blocks: opening fails with its
// messages ("Failed to open WAV: <path>", "WAV read error", the rate's
// refusal), so a caller that used to read the file whole answers the same.
core::Result<MeetingWavBlockReader> open_meeting_wav_16k(const std::filesystem::path& path,
                                                         const MeetingWavOptions& options = {});

// Both files walked together in blocks of `block` samples up to the longer
// one's end: `each` gets the block's samples of each file (short or empty
// past a file's end). The first read error, or error of `each`, ends it.
core::Status walk_meeting_wav_pair(const MeetingWavBlockReader& a, const MeetingWavBlockReader& b, std::size_t block,
                                   const std::function<core::Status(std::span<const float>, std::span<const float>)>& each);

// A file made from both files walked in blocks: `header`, then the bytes
// `encode` appends for each block, to a temporary sibling that replaces
// `out` once complete. The first read error as it is, or a write error with
// `writing` set and the step that failed.
enum class PairWriteStep : std::uint8_t { Read, Create, Write, Commit };
struct PairWriteFailure {
  bool writing = false;
  core::Error error;
  PairWriteStep step = PairWriteStep::Read;
};
std::optional<PairWriteFailure> write_file_from_wav_pair(
    const std::filesystem::path& out, std::string_view header, const MeetingWavBlockReader& a,
    const MeetingWavBlockReader& b, std::size_t block,
    const std::function<void(std::span<const float>, std::span<const float>, std::string&)>& encode);

// Interleaved frames averaged to mono (a trailing part frame dropped), then
// converted to 16 kHz: sinc when enabled, else (or when it fails) linear with
// samples past the end read as 0. No channels or a zero rate give nothing.
std::vector<float> mix_to_mono_16k(std::span<const float> samples, std::uint32_t sample_rate, std::uint16_t channels,
                                   const MeetingWavOptions& options = {});

// What a WAV file's header says, up to where its samples begin.
struct MeetingWavHeader {
  bool pcm = false;  // integer samples; else float
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits = 0;
  std::size_t data_offset = 0;
  std::uint32_t declared_data_bytes = 0;
};
// "Failed to open WAV: <path>" (with its cause) for no file or no WAV.
core::Result<MeetingWavHeader> read_meeting_wav_header(const std::filesystem::path& path);

// Samples of all channels ÷ (channels × ⌊rate ÷ 1000⌋), in 32-bit integers;
// nothing for a file that cannot be read, a rate below 1000 Hz or no channels.
std::optional<std::uint32_t> wav_duration_ms(const std::filesystem::path& path);

}  // namespace quelby::meeting
