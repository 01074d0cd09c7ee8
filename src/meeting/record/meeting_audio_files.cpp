/*
 * Reads WAV files into 16 kHz mono floats and writes 16 kHz 16-bit PCM ones, working in blocks.
 * Reading goes from a walk over the chunks, through a check of sample form and rate, to decoding,
 * down-mixing and resampling; the block reader on top either reads a file already in the target
 * form piece by piece or holds the converted samples. Writing first works out the frame count,
 * because the header with its sizes precedes the samples, and the output takes its place only at
 * the commit.
 */
#include "meeting/record/meeting_audio_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "audio/sinc_resampler.h"
#include "core/fs.h"
#include "core/log.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kWavLog = "meeting_processing";

// Built up from single bytes, so the pointer needs no alignment and the host's byte order does not
// matter. Each byte is widened before its shift, which keeps the top one out of a sign bit.
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }
void put16(std::string& s, std::uint16_t v) {
  s.push_back(char(v & 0xff));
  s.push_back(char(v >> 8));
}
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}

enum class WavEncoding { Pcm, Float, Other };

// The header of a WAV file and where its samples lie in the bytes read.
struct WavLayout {
  WavEncoding encoding = WavEncoding::Other;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits = 0;
  std::size_t data_offset = 0;
  std::size_t data_bytes = 0;  // what the file holds of the data chunk
  // Kept beside data_bytes because the parser may see just the start of a file; WavReader::open
  // works out the real amount from this value and the file's size.
  std::uint32_t declared_data_bytes = 0;  // what its header says
};

core::Result<WavLayout> parse_wav_bytes(const std::filesystem::path& path, const std::string& bytes);

// The new error keeps the kind of its cause, so a caller can still tell a file that is not there
// from one that cannot be read, while the message names the WAV.
core::Error open_failure(const std::filesystem::path& path, core::Error cause) {
  core::Error e(cause.kind, "Failed to open WAV: " + path.string());
  e.cause = std::make_shared<const core::Error>(std::move(cause));
  return e;
}

core::Error os_failure(const std::filesystem::path& path, int err) {
  return open_failure(path, core::Error(err == ENOENT ? core::ErrorKind::NotFound : core::ErrorKind::Io,
                                        path.string() + ": " + core::errno_text(err)));
}

// A WAV file open for reading its samples in pieces: its layout is read
// from the first bytes (the chunks before the samples are small), so a long
// recording is never held as bytes beside its samples.
class WavReader {
public:
  static core::Result<WavReader> open(const std::filesystem::path& path) {
    WavReader r;
    r.path_ = path;
    // From here on the reader owns the descriptor, so each early return below closes it through
    // the destructor.
    r.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (r.fd_ < 0) return core::fail(os_failure(path, errno));
    struct stat st {};
    if (::fstat(r.fd_, &st) != 0) return core::fail(os_failure(path, errno));
    // A directory can be opened for reading too, and a pipe has no size to go by, so anything but
    // a regular file is refused here. EISDIR stands for all of them.
    if (!S_ISREG(st.st_mode)) return core::fail(os_failure(path, EISDIR));
    const std::uint64_t size = std::uint64_t(st.st_size);
    std::string head(std::size_t(std::min<std::uint64_t>(size, kHeadBytes)), '\0');
    if (auto got = r.read_at(0, head.data(), head.size()); !got) return core::fail(open_failure(path, got.error()));
    auto layout = parse_wav_bytes(path, head);
    // A file no larger than the head has been seen whole and its failure stands. For a larger one
    // the failure may just mean that the data chunk begins further in.
    if (!layout && size > head.size()) {
      // Chunks before the samples that do not fit in the first bytes.
      head.resize(std::size_t(size));
      if (auto got = r.read_at(0, head.data(), head.size()); !got) return core::fail(open_failure(path, got.error()));
      layout = parse_wav_bytes(path, head);
    }
    if (!layout) return core::fail(layout.error());
    // The declared size is capped by what follows the data offset: a file of 1000 bytes with
    // samples from byte 44 and 2000 declared bytes gives 956. A recording cut short thus stays
    // readable up to its end.
    r.layout_ = *layout;
    // What the file holds of the data chunk, not only the first bytes.
    r.layout_.data_bytes = std::size_t(
        std::min<std::uint64_t>(r.layout_.declared_data_bytes, size > r.layout_.data_offset ? size - r.layout_.data_offset : 0));
    return r;
  }
  // The source is left with -1, so its destructor does not close the descriptor that has just been
  // handed over when open returns its reader.
  WavReader(WavReader&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)), layout_(o.layout_) {}
  WavReader& operator=(WavReader&&) = delete;
  ~WavReader() {
    if (fd_ >= 0) ::close(fd_);
  }

  const WavLayout& layout() const { return layout_; }

  // `size` bytes of the samples from byte `at` of the data chunk.
  core::Status read_data(std::uint64_t at, char* out, std::size_t size) const {
    // There is no bound check here: callers keep at + size within layout().data_bytes, since what
    // follows it in the file may be another chunk.
    return read_at(layout_.data_offset + at, out, size);
  }

private:
  WavReader() = default;
  static constexpr std::uint64_t kHeadBytes = std::uint64_t{1} << 20;

  // Each read names its own position, so there is no file offset to keep and the samples can be
  // read in any order, and again from the start.
  core::Status read_at(std::uint64_t at, char* out, std::size_t size) const {
    if (const int err = core::pread_all(fd_, out, size, at); err != 0) {
      return core::fail(core::ErrorKind::Io, path_.string() + ": " + core::errno_text(err));
    }
    return core::ok();
  }

  std::filesystem::path path_;
  int fd_ = -1;
  WavLayout layout_;
};

// Walks the chunks from byte 12 and stops at the first data chunk, which must come after a format
// chunk. Other chunks are skipped by their size. The data chunk may reach past the bytes given,
// and data_bytes then counts just the part that is there.
core::Result<WavLayout> parse_wav_bytes(const std::filesystem::path& path, const std::string& bytes) {
  auto open_error = [&](std::string why) {
    core::Error e(core::ErrorKind::Parse, "Failed to open WAV: " + path.string());
    e.cause = std::make_shared<const core::Error>(core::ErrorKind::Parse, std::move(why));
    return core::fail(std::move(e));
  };
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 12 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0) {
    return open_error("no RIFF/WAVE header");
  }
  WavLayout w;
  bool have_fmt = false;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::uint32_t size = le32(b + at + 4);
    const std::size_t body = at + 8;
    // A chunk may claim more than the bytes hold, so every length check below uses this smaller
    // figure and no field is read beyond the buffer.
    const std::size_t avail = std::min<std::size_t>(size, bytes.size() - body);
    if (std::memcmp(b + at, "fmt ", 4) == 0) {
      if (avail < 16) return open_error("format chunk too short");
      std::uint16_t tag = le16(b + body);
      w.channels = le16(b + body + 2);
      w.sample_rate = le32(b + body + 4);
      w.bits = le16(b + body + 14);
      if (tag == 0xFFFE) {
        if (avail < 26) return open_error("extensible format chunk too short");
        tag = le16(b + body + 24);  // the sub-format's first two bytes carry the tag
      }
      w.encoding = tag == 1 ? WavEncoding::Pcm : tag == 3 ? WavEncoding::Float : WavEncoding::Other;
      // With other forms refused here, a layout that is returned is either Pcm or Float.
      if (w.encoding == WavEncoding::Other) return open_error("unsupported format tag " + std::to_string(tag));
      have_fmt = true;
    } else if (std::memcmp(b + at, "data", 4) == 0) {
      if (!have_fmt) return open_error("data before the format chunk");
      w.data_offset = body;
      w.data_bytes = avail;
      w.declared_data_bytes = size;
      return w;
    }
    // A skipped chunk that runs past the bytes ends the walk, and the error that follows is what
    // makes WavReader::open try again with the whole file.
    if (size > bytes.size() - body) break;
    // Chunks start at even offsets: a body at 20 with size 5 puts the next chunk at 26, one pad
    // byte further. Without the pad, later names would be read one byte off.
    at = body + size + (size & 1);
  }
  return open_error(have_fmt ? "no data chunk" : "no format chunk");
}

core::Error read_error() { return core::Error(core::ErrorKind::Parse, "WAV read error"); }

}  // namespace

std::string meeting_wav_header(std::uint16_t channels, std::uint32_t data_bytes) {
  // The RIFF size counts everything after its own field, which is the 44 header bytes less 8, plus
  // the samples: 32000 data bytes give 32036. Near the 32-bit limit it stays at the largest value
  // instead of wrapping.
  const std::uint32_t riff = data_bytes > std::numeric_limits<std::uint32_t>::max() - 36
                                 ? std::numeric_limits<std::uint32_t>::max()
                                 : data_bytes + 36;
  std::string out;
  out.reserve(kMeetingWavHeaderBytes);
  out.append("RIFF");
  put32(out, riff);
  out.append("WAVEfmt ");
  put32(out, 16);
  put16(out, 1);
  put16(out, channels);
  put32(out, 16000);
  // Bytes per second, then bytes per frame: a stereo file has 64000 and 4.
  put32(out, 32000u * channels);
  put16(out, std::uint16_t(2 * channels));
  put16(out, 16);
  out.append("data");
  put32(out, data_bytes);
  return out;
}

std::int16_t meeting_wav_sample(float x) {
  // clamp lets NaN through, and converting NaN to an integer is undefined, so it becomes silence
  // first.
  const float c = std::isnan(x) ? 0.0f : std::clamp(x, -1.0f, 1.0f);
  // The cast cuts toward zero, so 0.5 gives 16383, and full scale is 32767 on both sides: -32768
  // does not occur.
  return static_cast<std::int16_t>(c * 32767.0f);
}

namespace {

// Tells the callers how far the writing got, as each has its own message for a failed step.
enum class WavWriteStep { Size, Create, Write, Commit };

struct WavWriteFailure {
  WavWriteStep step;
  core::Error cause;
};

// A 16 kHz 16-bit PCM file of `frames` frames of `channels` samples, each
// frame's samples given by `sample(frame, channel)`, written to a temporary
// sibling that replaces `path` only once complete (removed on failure).
template <class Sample>
std::optional<WavWriteFailure> write_pcm16_wav(const std::filesystem::path& path, std::uint16_t channels,
                                               std::uint64_t frames, Sample sample) {
  const std::uint64_t data_bytes = frames * channels * 2;
  // Checked before the file is created, and it makes the 32-bit cast below exact. The 36 leaves
  // room for the rest of the RIFF size; for one channel the limit is about 37 hours.
  if (data_bytes > std::numeric_limits<std::uint32_t>::max() - 36) {
    return WavWriteFailure{WavWriteStep::Size, core::Error(core::ErrorKind::TooLarge, "too long for a WAV header")};
  }
  auto writer = core::AtomicFileWriter::open(path);
  if (!writer) return WavWriteFailure{WavWriteStep::Create, std::move(writer.error())};
  std::string out = meeting_wav_header(channels, std::uint32_t(data_bytes));
  // A header that cannot be written counts as a failure to create the file, so Write stands for
  // the samples alone.
  if (auto w = writer->write(out); !w) return WavWriteFailure{WavWriteStep::Create, std::move(w.error())};
  // In blocks: a long meeting's track is never held twice in memory.
  constexpr std::uint64_t kBlockFrames = 1 << 16;
  // The header is already written, so its string serves as the block buffer from here on.
  out.resize(std::size_t(kBlockFrames) * channels * 2);
  for (std::uint64_t at = 0; at < frames; at += kBlockFrames) {
    const std::uint64_t n = std::min(kBlockFrames, frames - at);
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    std::size_t k = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      for (std::uint16_t c = 0; c < channels; ++c) {
        const auto v = std::uint16_t(meeting_wav_sample(sample(at + i, c)));
        bytes[k++] = static_cast<unsigned char>(v & 0xff);
        bytes[k++] = static_cast<unsigned char>(v >> 8);
      }
    }
    // Only the k bytes filled in this round go out: the last block is usually shorter than the
    // buffer, whose tail still holds older samples.
    if (auto w = writer->write(std::string_view(out.data(), k)); !w) {
      return WavWriteFailure{WavWriteStep::Write, std::move(w.error())};
    }
  }
  if (auto c = writer->commit(); !c) return WavWriteFailure{WavWriteStep::Commit, std::move(c.error())};
  return std::nullopt;
}

core::Error wav_error_with_cause(std::string message, core::Error cause) {
  core::Error e(cause.kind, std::move(message));
  e.cause = std::make_shared<const core::Error>(std::move(cause));
  return e;
}

}  // namespace

core::Status write_meeting_wav(const std::filesystem::path& path, std::span<const float> samples) {
  auto failure = write_pcm16_wav(path, 1, samples.size(), [&](std::uint64_t i, std::uint16_t) { return samples[i]; });
  if (!failure) return core::ok();
  if (failure->step == WavWriteStep::Size) return core::fail(core::ErrorKind::TooLarge, "Failed to finalize WAV");
  return core::fail(wav_error_with_cause("Failed to create WAV writer", std::move(failure->cause)));
}

core::Result<std::uint64_t> write_meeting_stereo_wav(std::span<const float> mic, std::span<const float> system,
                                                     const std::filesystem::path& path) {
  // The longer side sets the length and the shorter is filled with silence: 32000 mic and 48000
  // system samples give 48000 frames, returned as 3000 ms.
  const std::uint64_t frames = std::max(mic.size(), system.size());
  auto failure = write_pcm16_wav(path, 2, frames, [&](std::uint64_t i, std::uint16_t channel) {
    const auto& side = channel == 0 ? mic : system;
    return i < side.size() ? side[i] : 0.0f;
  });
  if (!failure) return frames / 16;
  const char* message = failure->step == WavWriteStep::Create  ? "Failed to create replay WAV"
                        : failure->step == WavWriteStep::Write ? "Failed to write replay sample (L)"
                                                               : "Failed to finalize replay WAV";
  return core::fail(wav_error_with_cause(message, std::move(failure->cause)));
}

namespace {

// Bytes per stored sample this reads: 16- and 8-bit integers, 32-bit floats;
// 0 for any other form.
std::size_t sample_width(const WavLayout& w) {
  // A zero here would later be a divisor in the frame count or the resampling step, so such a
  // header is treated as an unreadable form.
  if (w.channels == 0 || w.sample_rate == 0) return 0;
  if (w.encoding == WavEncoding::Pcm && (w.bits == 16 || w.bits == 8)) return w.bits / 8;
  if (w.encoding == WavEncoding::Float && w.bits == 32) return 4;
  return 0;
}

// `n` stored samples of `width` bytes as floats.
void decode_samples(const unsigned char* data, std::size_t n, std::size_t width, float* to) {
  if (width == 2) {
    for (std::size_t i = 0; i < n; ++i) {
      std::int16_t v;
      // Copied rather than read through a cast pointer, as the bytes carry no promise of
      // alignment.
      std::memcpy(&v, data + 2 * i, 2);
      to[i] = float(v) * (1.0f / 32768.0f);
    }
  } else if (width == 1) {
    for (std::size_t i = 0; i < n; ++i) to[i] = float(int(data[i]) - 128) / 32768.0f;
  } else {
    // Floats are taken as stored, beyond ±1 too. Infinite and NaN values become silence, since a
    // single one would spread through each sum or interpolation it takes part in.
    std::memcpy(to, data, n * 4);
    for (std::size_t i = 0; i < n; ++i)
      if (!std::isfinite(to[i])) to[i] = 0.0f;
  }
}

// The width of a file whose samples this reads; "Failed to read WAV <type>
// samples" for a form it does not, the refusal of a rate no capture gives
// (a file that claims 1 Hz would be converted to millions of samples per
// byte it holds).
core::Result<std::size_t> readable_width(const std::filesystem::path& path, const WavLayout& w) {
  const std::size_t width = sample_width(w);
  if (width == 0) {
    const char* type = w.encoding == WavEncoding::Float ? "32-bit float" : "16-bit integer";
    // read_meeting_wav_16k and open_meeting_wav_16k recognise this refusal by its first words, so
    // the wording must be changed in all three places together.
    return core::fail(core::ErrorKind::Parse, std::string("Failed to read WAV ") + type + " samples");
  }
  if (w.sample_rate < kMeetingWavMinRate || w.sample_rate > kMeetingWavMaxRate) {
    return core::fail(core::ErrorKind::Invalid,
                      fmt::format("Unsupported WAV sample rate {} Hz (read: {} to {} Hz): {}", w.sample_rate,
                                  kMeetingWavMinRate, kMeetingWavMaxRate, path.string()));
  }
  return width;
}

constexpr std::size_t kReadBlockFrames = std::size_t{1} << 16;

// Every block of whole frames of the file's samples, in order, as floats.
core::Status each_sample_block(const std::filesystem::path& path, const WavReader& reader, std::size_t width,
                               const std::function<void(std::span<const float>)>& each) {
  const WavLayout& w = reader.layout();
  const std::size_t frame = std::size_t(w.channels) * width;
  // An incomplete frame at the end is left out: 1003 bytes of 16-bit stereo are 250 frames. With
  // no whole frame the loop does not run and the result is still a success.
  const std::uint64_t frames = w.data_bytes / frame;
  const std::size_t block = std::size_t(std::min<std::uint64_t>(kReadBlockFrames, frames));
  std::vector<unsigned char> bytes(block * frame);
  std::vector<float> samples(block * w.channels);
  for (std::uint64_t done = 0; done < frames;) {
    const std::size_t n = std::size_t(std::min<std::uint64_t>(block, frames - done));
    if (auto got = reader.read_data(done * frame, reinterpret_cast<char*>(bytes.data()), n * frame); !got) {
      return core::fail(open_failure(path, got.error()));
    }
    decode_samples(bytes.data(), n * w.channels, width, samples.data());
    // The span lies in a buffer that the next round overwrites, so the receiver must copy what it
    // wants to keep.
    each(std::span<const float>(samples).first(n * w.channels));
    done += n;
  }
  return core::ok();
}

// Interleaved frames averaged to mono, then linear interpolation to 16 kHz,
// fed block by block with the same result as the whole input at once:
// output i lies at input position i × rate ÷ 16000, between samples k and
// k + 1 (0 past the end), and there are ⌊n ÷ step⌋ of them.
class LinearTo16k {
public:
  // Input samples per output sample: 3.0 for 48000 Hz, 0.5 for 8000 Hz.
  explicit LinearTo16k(std::uint32_t rate) : step_(double(rate) / 16000.0) {}
  void push(std::span<const float> mono, std::vector<float>& out) {
    window_.insert(window_.end(), mono.begin(), mono.end());
    seen_ += mono.size();
    emit(out, false);
  }
  // Called once, after the last push: it lets out the outputs that were still waiting for a
  // right-hand neighbour.
  void finish(std::vector<float>& out) { emit(out, true); }

private:
  void emit(std::vector<float>& out, bool at_end) {
    // How many outputs the input seen so far accounts for. During the feed this is an upper bound;
    // at the end it is the exact total.
    const auto count = static_cast<std::uint64_t>(std::floor(double(seen_) / step_));
    for (; next_ < count; ++next_) {
      const double p = double(next_) * step_;
      const auto k = static_cast<std::uint64_t>(p);
      // The right-hand neighbour may still come with the next block. At 8000 Hz after four
      // samples, outputs 0 to 5 are written, while output 6, at position 3.0, waits. If the input
      // ends there, 6 is sample 3 and 7 is half of it, blended with 0.
      if (!at_end && k + 1 >= seen_) break;
      const double a = k < seen_ ? window_[std::size_t(k - window_from_)] : 0.0;
      const double b = k + 1 < seen_ ? window_[std::size_t(k + 1 - window_from_)] : 0.0;
      out.push_back(static_cast<float>(a + (b - a) * (p - double(k))));
    }
    // What no later output reads goes.
    const auto keep_from = std::min<std::uint64_t>(static_cast<std::uint64_t>(double(next_) * step_), seen_);
    // The window now starts at the next output's left neighbour, so it does not grow with the
    // recording. At 48000 Hz after seven samples, the outputs at 0 and 3 are written, the next
    // lies at 6, and only sample 6 stays.
    if (keep_from > window_from_) {
      window_.erase(window_.begin(), window_.begin() + std::ptrdiff_t(keep_from - window_from_));
      window_from_ = keep_from;
    }
  }

  double step_;
  std::vector<float> window_;  // mono samples from window_from_ on
  // Position in the whole input of the window's first sample; sample k is found at k -
  // window_from_.
  std::uint64_t window_from_ = 0;
  // Counts all samples pushed, those already erased from the window included.
  std::uint64_t seen_ = 0;
  // Carried from push to push, so each output is written once and where the blocks are cut does
  // not change the result.
  std::uint64_t next_ = 0;
};

void mix_block_to_mono(std::span<const float> samples, std::uint16_t channels, std::vector<float>& mono) {
  mono.clear();
  if (channels == 1) {
    mono.assign(samples.begin(), samples.end());
    return;
  }
  const std::size_t frames = samples.size() / channels;
  mono.resize(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += samples[f * channels + c];
    // Averaging rather than adding keeps the mix within the range of its channels: 0.5 and 0.25
    // give 0.375.
    mono[f] = sum / float(channels);
  }
}

// The samples `feed` hands over (interleaved whole frames, block by block)
// at 16 kHz mono, as mix_to_mono_16k converts them; `feed` is run again
// from the start when the sinc converter fails on the way. A feed error ends it.
using SampleFeed = std::function<core::Status(const std::function<void(std::span<const float>)>&)>;
// Takes one of three ways: a plain mix when the rate is already 16000, the sinc converter when it
// is enabled, or linear interpolation when sinc is off or has failed. A zero rate or channel count
// gives an empty result, not an error.
core::Result<std::vector<float>> feed_to_mono_16k(std::uint32_t rate, std::uint16_t channels,
                                                  const MeetingWavOptions& options, const SampleFeed& feed) {
  std::vector<float> out;
  if (channels == 0 || rate == 0) return out;
  std::vector<float> mono;
  if (rate == 16000) {
    auto fed = feed([&](std::span<const float> block) {
      mix_block_to_mono(block, channels, mono);
      out.insert(out.end(), mono.begin(), mono.end());
    });
    if (!fed) return core::fail(fed.error());
    return out;
  }
  if (options.sinc_enabled) {
    auto sinc = audio::SincResampler::create(rate, 16000);
    if (!sinc) {
      core::log::warn(kWavLog, "SincResampler::new failed, falling back to linear error={} src_rate={}",
                      sinc.error().message, rate);
    } else {
      std::uint64_t fed_mono = 0;
      core::Status converted = core::ok();
      auto fed = feed([&](std::span<const float> block) {
        mix_block_to_mono(block, channels, mono);
        fed_mono += mono.size();
        // The callback cannot stop the feed, so after a failure the remaining blocks are still
        // delivered but no longer converted, and the first error is kept.
        if (converted) converted = sinc->process(mono, out);
      });
      // A failed feed is tested before the converter: if the samples cannot be read, falling back
      // to linear would not help.
      if (!fed) return core::fail(fed.error());
      if (converted) converted = sinc->flush(out);
      if (converted) {
        // Fixes the length to the input's duration whatever the flush left: 44100 samples at 44100
        // Hz become 16000. A longer result is cut and a shorter one is filled with zeros.
        out.resize(static_cast<std::size_t>(std::floor(double(fed_mono) * 16000.0 / double(rate))));
        return out;
      }
      core::log::warn(kWavLog, "SincResampler::process failed, falling back to linear error={}",
                      converted.error().message);
      // The sinc converter may have written part of the track before it failed; without this the
      // linear result would be appended to it.
      out.clear();
    }
  }
  LinearTo16k linear(rate);
  auto fed = feed([&](std::span<const float> block) {
    mix_block_to_mono(block, channels, mono);
    linear.push(mono, out);
  });
  if (!fed) return core::fail(fed.error());
  linear.finish(out);
  return out;
}

// A file's samples at 16 kHz mono, converted block by block as they are read.
core::Result<std::vector<float>> read_file_to_16k(const std::filesystem::path& path, const WavReader& reader,
                                                  std::size_t width, const MeetingWavOptions& options) {
  const WavLayout& w = reader.layout();
  // The feed starts at the first frame on each call, which is what allows the second run after a
  // sinc failure.
  return feed_to_mono_16k(w.sample_rate, w.channels, options,
                          [&](const std::function<void(std::span<const float>)>& each) {
                            return each_sample_block(path, reader, width, each);
                          });
}

}  // namespace

// Keeps the file's own rate and channel count, with the samples interleaved; nothing is mixed or
// resampled here. A file without samples gives an empty list and no error.
core::Result<MeetingWavSamples> read_meeting_wav_samples(const std::filesystem::path& path) {
  auto reader = WavReader::open(path);
  if (!reader) return core::fail(reader.error());
  const WavLayout& w = reader->layout();
  auto readable = readable_width(path, w);
  if (!readable) return core::fail(readable.error());
  const std::size_t width = *readable;
  MeetingWavSamples out;
  out.sample_rate = w.sample_rate;
  out.channels = w.channels;
  std::vector<float>& samples = out.samples;
  samples.resize(w.data_bytes / width);
  // In pieces straight into the samples: the file's bytes are never held whole.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::vector<unsigned char> piece(std::min(kPiece, samples.size() * width));
  for (std::size_t done = 0; done < samples.size();) {
    // The piece size is a multiple of each width accepted (1, 2 or 4 bytes), so a sample is not
    // split between two reads.
    const std::size_t n = std::min(piece.size() / width, samples.size() - done);
    if (auto got = reader->read_data(done * width, reinterpret_cast<char*>(piece.data()), n * width); !got) {
      return core::fail(open_failure(path, got.error()));
    }
    decode_samples(piece.data(), n, width, samples.data() + done);
    done += n;
  }
  // Whole frames only.
  samples.resize(samples.size() - samples.size() % w.channels);
  return out;
}

core::Result<std::vector<float>> read_meeting_wav_16k(const std::filesystem::path& path,
                                                      const MeetingWavOptions& options) {
  auto reader = WavReader::open(path);
  if (!reader) return core::fail(reader.error());
  auto width = readable_width(path, reader->layout());
  if (!width) {
    // An unreadable sample form is reduced to the general read error, while a refused rate keeps
    // its own message.
    if (width.error().message.starts_with("Failed to read WAV ")) return core::fail(read_error());
    return core::fail(width.error());
  }
  return read_file_to_16k(path, *reader, *width, options);
}

// Holds one of two sources: file when the samples can be read straight from disk, otherwise whole.
// read() chooses by whether file is set, and size counts 16 kHz mono samples in both cases.
struct MeetingWavBlockReader::State {
  std::filesystem::path path;
  std::optional<WavReader> file;  // a 16 kHz mono file, read in pieces
  std::size_t width = 0;
  std::vector<float> whole;  // any other form, converted once
  std::uint64_t size = 0;
  // Scratch bytes for the const read(), kept to save an allocation per call. Reads on one reader
  // share it, so they must not run at the same time.
  mutable std::vector<unsigned char> piece;
};

MeetingWavBlockReader::MeetingWavBlockReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
MeetingWavBlockReader::MeetingWavBlockReader(MeetingWavBlockReader&&) noexcept = default;
MeetingWavBlockReader& MeetingWavBlockReader::operator=(MeetingWavBlockReader&&) noexcept = default;
MeetingWavBlockReader::~MeetingWavBlockReader() = default;

core::Result<MeetingWavBlockReader> MeetingWavBlockReader::open(const std::filesystem::path& path,
                                                                const MeetingWavOptions& options) {
  auto s = std::make_unique<State>();
  s->path = path;
  auto reader = WavReader::open(path);
  if (!reader) return core::fail(reader.error());
  const WavLayout& w = reader->layout();
  auto width = readable_width(path, w);
  if (!width) return core::fail(width.error());
  s->width = *width;
  // In this form sample i lies at byte i × width of the data, so a read can go straight to it. Any
  // other rate or channel count is converted in full and then held in memory.
  if (w.channels == 1 && w.sample_rate == 16000) {
    s->size = w.data_bytes / s->width;
    s->file.emplace(std::move(*reader));
  } else {
    auto whole = read_file_to_16k(path, *reader, s->width, options);
    if (!whole) return core::fail(whole.error());
    s->whole = std::move(*whole);
    s->size = s->whole.size();
  }
  return MeetingWavBlockReader(std::move(s));
}

// The samples are taken as 16 kHz mono already. The size is noted before the move, which leaves
// the argument without a dependable one.
MeetingWavBlockReader MeetingWavBlockReader::of_samples(std::vector<float> samples) {
  auto s = std::make_unique<State>();
  s->size = samples.size();
  s->whole = std::move(samples);
  return MeetingWavBlockReader(std::move(s));
}

std::uint64_t MeetingWavBlockReader::size() const { return state_->size; }

core::Result<std::size_t> MeetingWavBlockReader::read(std::uint64_t from, std::span<float> out) const {
  const State& s = *state_;
  // Starting at or past the end is an empty read, not an error; walk_meeting_wav_pair relies on
  // this once the shorter track has run out.
  if (from >= s.size) return std::size_t{0};
  // A short count occurs just at the end: 1000 samples read from 900 into room for 512 give 100,
  // and the rest of out is left untouched.
  const std::size_t n = std::size_t(std::min<std::uint64_t>(out.size(), s.size - from));
  if (!s.file) {
    std::copy_n(s.whole.begin() + std::ptrdiff_t(from), n, out.begin());
    return n;
  }
  s.piece.resize(n * s.width);
  if (auto got = s.file->read_data(from * s.width, reinterpret_cast<char*>(s.piece.data()), s.piece.size()); !got) {
    return core::fail(open_failure(s.path, got.error()));
  }
  decode_samples(s.piece.data(), n, s.width, out.data());
  return n;
}

core::Result<std::vector<float>> MeetingWavBlockReader::samples(std::uint64_t from, std::uint64_t count) const {
  // The test comes before the subtraction, which would otherwise wrap. Cutting count first also
  // means that a huge request allocates no more than the track holds.
  const std::uint64_t n = from < size() ? std::min(count, size() - from) : 0;
  std::vector<float> out(static_cast<std::size_t>(n));
  auto got = read(from, out);
  if (!got) return core::fail(got.error());
  out.resize(*got);
  return out;
}

// Steps through both tracks in parallel up to the end of the longer one. With 100000 and 70000
// samples and a block of 65536, the second call gets 34464 and 4464. The block must not be 0, or
// the loop would not advance.
core::Status walk_meeting_wav_pair(const MeetingWavBlockReader& a, const MeetingWavBlockReader& b, std::size_t block,
                                   const std::function<core::Status(std::span<const float>, std::span<const float>)>& each) {
  std::vector<float> from_a(block);
  std::vector<float> from_b(block);
  const std::uint64_t longer = std::max(a.size(), b.size());
  for (std::uint64_t at = 0; at < longer; at += block) {
    auto got_a = a.read(at, from_a);
    if (!got_a) return core::fail(got_a.error());
    auto got_b = b.read(at, from_b);
    if (!got_b) return core::fail(got_b.error());
    // Both spans lie in buffers reused for the next block, so they hold good for this call alone.
    // An error from the callback ends the walk and is returned.
    if (auto done = each(std::span<const float>(from_a).first(*got_a), std::span<const float>(from_b).first(*got_b));
        !done) {
      return done;
    }
  }
  return core::ok();
}

core::Result<MeetingWavBlockReader> open_meeting_wav_16k(const std::filesystem::path& path,
                                                         const MeetingWavOptions& options) {
  auto reader = MeetingWavBlockReader::open(path, options);
  if (!reader && reader.error().message.starts_with("Failed to read WAV ")) return core::fail(read_error());
  return reader;
}

std::optional<PairWriteFailure> write_file_from_wav_pair(
    const std::filesystem::path& out, std::string_view header, const MeetingWavBlockReader& a,
    const MeetingWavBlockReader& b, std::size_t block,
    const std::function<void(std::span<const float>, std::span<const float>, std::string&)>& encode) {
  auto writer = core::AtomicFileWriter::open(out);
  if (!writer) return PairWriteFailure{true, std::move(writer.error()), PairWriteStep::Create};
  if (auto w = writer->write(header); !w) return PairWriteFailure{true, std::move(w.error()), PairWriteStep::Create};
  std::string bytes;
  // The walk reports a failed read and a failed write through the same status, so the write error
  // is noted apart to tell them from each other.
  std::optional<core::Error> write_error;
  auto walked = walk_meeting_wav_pair(a, b, block, [&](std::span<const float> x, std::span<const float> y) {
    // Emptied for each block because append_stereo_pcm16 adds to what is there; without it earlier
    // blocks would be written again.
    bytes.clear();
    encode(x, y, bytes);
    if (auto w = writer->write(bytes); !w) {
      write_error = w.error();
      return w;
    }
    return core::ok();
  });
  // Tested before the walk's own status, which has failed too whenever a write did. The first
  // field is true for trouble with the output and false for trouble with an input.
  if (write_error) return PairWriteFailure{true, std::move(*write_error), PairWriteStep::Write};
  if (!walked) return PairWriteFailure{false, std::move(walked.error()), PairWriteStep::Read};
  if (auto c = writer->commit(); !c) return PairWriteFailure{true, std::move(c.error()), PairWriteStep::Commit};
  return std::nullopt;
}

void append_stereo_pcm16(std::span<const float> left, std::span<const float> right, std::string& bytes) {
  const std::size_t frames = std::max(left.size(), right.size());
  // Bytes already in the string stay in front, and each frame adds four: left low, left high,
  // right low, right high.
  const std::size_t at = bytes.size();
  bytes.resize(at + frames * 4);
  auto* out = reinterpret_cast<unsigned char*>(bytes.data() + at);
  for (std::size_t i = 0; i < frames; ++i) {
    for (const auto& side : {left, right}) {
      const auto v = std::uint16_t(meeting_wav_sample(i < side.size() ? side[i] : 0.0f));
      *out++ = static_cast<unsigned char>(v & 0xff);
      *out++ = static_cast<unsigned char>(v >> 8);
    }
  }
}

// Gives the same layout as the version taking spans, but reads both tracks in blocks. Its length
// check comes before any file is created, and the frame count must match what the walk will
// deliver, because the header is written from it first.
core::Result<std::uint64_t> write_meeting_stereo_wav(const MeetingWavBlockReader& mic,
                                                     const MeetingWavBlockReader& system,
                                                     const std::filesystem::path& path) {
  const std::uint64_t frames = std::max(mic.size(), system.size());
  const std::uint64_t data_bytes = frames * 4;
  if (data_bytes > std::numeric_limits<std::uint32_t>::max() - 36) {
    return core::fail(core::ErrorKind::TooLarge, "Failed to finalize replay WAV");
  }
  constexpr std::size_t kBlockFrames = std::size_t{1} << 16;
  auto failed = write_file_from_wav_pair(path, meeting_wav_header(2, std::uint32_t(data_bytes)), mic, system,
                                         kBlockFrames, append_stereo_pcm16);
  if (!failed) return frames / 16;
  switch (failed->step) {
    case PairWriteStep::Read:
      // An input that cannot be read keeps its own error; only trouble with the output is wrapped
      // in a replay message.
      return core::fail(std::move(failed->error));
    case PairWriteStep::Create:
      return core::fail(wav_error_with_cause("Failed to create replay WAV", std::move(failed->error)));
    case PairWriteStep::Write:
      return core::fail(wav_error_with_cause("Failed to write replay sample (L)", std::move(failed->error)));
    case PairWriteStep::Commit:
      break;
  }
  return core::fail(wav_error_with_cause("Failed to finalize replay WAV", std::move(failed->error)));
}

std::vector<float> mix_to_mono_16k(std::span<const float> samples, std::uint32_t sample_rate, std::uint16_t channels,
                                   const MeetingWavOptions& options) {
  if (channels == 0) return {};
  // Samples that do not fill a frame are dropped: seven in stereo leave six.
  const std::size_t whole = samples.size() - samples.size() % channels;
  // A multiple of the channel count, so each block starts on a frame; otherwise the channels would
  // change places in the mix.
  const std::size_t block = kReadBlockFrames * channels;
  auto out = feed_to_mono_16k(sample_rate, channels, options,
                              [&](const std::function<void(std::span<const float>)>& each) {
                                for (std::size_t at = 0; at < whole; at += block) {
                                  each(samples.subspan(at, std::min(block, whole - at)));
                                }
                                return core::ok();
                              });
  // The feed above reads memory and reports success each time, so the conversion itself has no
  // error to pass on here.
  return out ? std::move(*out) : std::vector<float>{};
}

// Describes the file without judging it: forms and rates that the sample readers refuse, such as
// 24-bit PCM, still give a header. The data chunk must begin within the first megabyte, as there
// is no second attempt with more bytes.
core::Result<MeetingWavHeader> read_meeting_wav_header(const std::filesystem::path& path) {
  // The chunks before the samples are small.
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::fail(core::ErrorKind::NotFound, "Failed to open WAV: " + path.string());
  std::string head(std::size_t{1} << 20, '\0');
  in.read(head.data(), std::streamsize(head.size()));
  // A file shorter than the buffer puts the stream into a failed state, but gcount still tells how
  // much arrived, and the parser must not see the zero filling.
  head.resize(std::size_t(in.gcount()));
  auto layout = parse_wav_bytes(path, head);
  if (!layout) return core::fail(layout.error());
  MeetingWavHeader h;
  h.pcm = layout->encoding == WavEncoding::Pcm;
  h.channels = layout->channels;
  h.sample_rate = layout->sample_rate;
  h.bits = layout->bits;
  h.data_offset = layout->data_offset;
  h.declared_data_bytes = layout->declared_data_bytes;
  return h;
}

// Works from the header alone, so it costs the same for a long recording, and it trusts the
// declared data size rather than the file's length.
std::optional<std::uint32_t> wav_duration_ms(const std::filesystem::path& path) {
  auto h = read_meeting_wav_header(path);
  // Below these limits one of the whole-number divisions that follow would have a divisor of zero.
  if (!h || h->sample_rate < 1000 || h->channels == 0 || h->bits < 8) return std::nullopt;
  // Counts samples over all channels: 320000 bytes of 16-bit mono at 16000 Hz are 160000 samples,
  // and divided by 16 per millisecond they make 10000 ms.
  const std::uint32_t samples = h->declared_data_bytes / (h->bits / 8u);
  return samples / (std::uint32_t(h->channels) * (h->sample_rate / 1000u));
}

}  // namespace quelby::meeting
