/*
 * Writes one mono 16-bit WAV through a .part file that stays recoverable at every step. Control
 * runs from create() through any number of append() calls to finish() or abandon(). All of them
 * work on one State, whose descriptor is -1 once closed and whose first append or finish failure
 * blocks further writing. Samples go out in order at the descriptor's own position, while read()
 * and the header sizes use explicit offsets and leave that position alone. The repair shares the
 * size writing but works from a path, without a State.
 */
#include "meeting/record/meeting_track_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"
#include "meeting/record/meeting_audio_files.h"

namespace quelby::meeting {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kOpenSize = std::numeric_limits<std::uint32_t>::max();
// The RIFF size also counts the 36 bytes that follow its field in a 44-byte header, so the samples
// may take at most 4294967259 bytes before that 32-bit sum would overflow.
constexpr std::uint64_t kMaxDataBytes = std::numeric_limits<std::uint32_t>::max() - 36;

core::Error os_error(std::string_view what, const fs::path& path, int err) {
  return core::Error(core::ErrorKind::Io, fmt::format("{} {}: {}", what, path.string(), core::errno_text(err)));
}

// write() may take only part of the bytes, so the loop goes on from where it stopped. A signal is
// retried; a return of 0 becomes EIO, so the loop cannot spin.
core::Status write_all(int fd, const char* data, std::size_t size, const fs::path& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::fail(os_error("cannot write", path, n < 0 ? errno : EIO));
    data += n;
    size -= std::size_t(n);
  }
  return core::ok();
}

core::Status pwrite_le32(int fd, std::uint32_t value, off_t at, const fs::path& path) {
  const unsigned char b[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                              static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  for (;;) {
    const ssize_t n = ::pwrite(fd, b, 4, at);
    if (n == 4) return core::ok();
    if (n < 0 && errno == EINTR) continue;
    return core::fail(os_error("cannot write the header of", path, n < 0 ? errno : EIO));
  }
}

// The RIFF size at 4 and the data chunk's size just before its samples.
core::Status write_sizes(int fd, std::size_t data_offset, std::uint64_t data_bytes, const fs::path& path) {
  // The RIFF size leaves out its own first 8 bytes: with samples starting at 44 and 32000 bytes of
  // them, 32036 goes to offset 4 and 32000 to offset 40.
  if (auto w = pwrite_le32(fd, std::uint32_t(data_offset - 8 + data_bytes), 4, path); !w) return w;
  return pwrite_le32(fd, std::uint32_t(data_bytes), off_t(data_offset - 4), path);
}

}  // namespace

struct MeetingTrackFile::State {
  fs::path wav;
  fs::path part;
  MeetingTrackFileOptions options;
  int fd = -1;
  std::uint64_t samples = 0;
  std::uint64_t unsynced = 0;
  bool synced_once = false;  // samples (not only the header) have reached the disk
  std::optional<core::Error> failed;
  std::string buffer;  // one commit's bytes, reused

  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Keeps a copy of the error before answering it, so later calls to append() and finish() can
  // give the same one.
  core::Status fail(core::Error e) {
    failed = e;
    return core::fail(std::move(e));
  }
  core::Status sync() {
    // Failure is final here: after a failed sync the system may drop the unwritten pages and let a
    // later sync succeed without them.
    if (::fdatasync(fd) != 0) return fail(os_error("cannot sync", part, errno));
    unsynced = 0;
    synced_once = true;
    if (options.synced) options.synced(samples);
    return core::ok();
  }
};

fs::path meeting_track_part_path(const fs::path& wav) {
  fs::path part = wav;
  part += ".part";
  return part;
}

MeetingTrackFile::MeetingTrackFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
MeetingTrackFile::MeetingTrackFile(MeetingTrackFile&&) noexcept = default;
// State has no destructor that closes the descriptor, so the old one must be closed before its
// State is replaced. Its .part file stays on disk. The moved-from object holds no State and may
// only be destroyed or assigned to.
MeetingTrackFile& MeetingTrackFile::operator=(MeetingTrackFile&& other) noexcept {
  if (this != &other) {
    if (state_) state_->close();
    state_ = std::move(other.state_);
  }
  return *this;
}
MeetingTrackFile::~MeetingTrackFile() {
  if (state_) state_->close();
}

core::Result<MeetingTrackFile> MeetingTrackFile::create(const fs::path& wav, MeetingTrackFileOptions options) {
  auto s = std::make_unique<State>();
  s->wav = wav;
  s->part = meeting_track_part_path(wav);
  s->options = options;
  // Owner-only from the first byte: the user's voice.
  s->fd = ::open(s->part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (s->fd < 0) return core::fail(os_error("cannot create", s->part, errno));
  // From here the object owns the descriptor, so each later failure can go through abandon(),
  // which closes and removes the half-made file.
  MeetingTrackFile file(std::move(s));
  State& made = *file.state_;
  auto failed = [&](core::Error e) -> core::Result<MeetingTrackFile> {
    file.abandon();
    return core::fail(std::move(e));
  };
  // The mode given to open() counts only for a file it creates; a leftover .part keeps its old
  // one, so the mode is set again before anything is written.
  if (::fchmod(made.fd, 0600) != 0) return failed(os_error("cannot restrict", made.part, errno));
  const std::string header = meeting_wav_header(1, kOpenSize);
  if (auto w = write_all(made.fd, header.data(), header.size(), made.part); !w) return failed(std::move(w.error()));
  if (::fsync(made.fd) != 0) return failed(os_error("cannot sync", made.part, errno));
  core::fsync_folder(made.part.parent_path());
  return file;
}

core::Status MeetingTrackFile::append(std::span<const float> samples) {
  State& s = *state_;
  if (s.failed) return core::fail(*s.failed);
  if (s.fd < 0) return core::fail(core::ErrorKind::Invalid, "the track file " + s.part.string() + " is closed");
  if (samples.empty()) return core::ok();
  // The whole piece is refused before any byte of it is written. What was appended earlier stays
  // in the .part file.
  if ((s.samples + samples.size()) * 2 > kMaxDataBytes) {
    return s.fail(core::Error(core::ErrorKind::TooLarge, "too long for a WAV header: " + s.part.string()));
  }
  s.buffer.resize(samples.size() * 2);
  auto* out = reinterpret_cast<unsigned char*>(s.buffer.data());
  for (float x : samples) {
    // Negative values wrap to their two's complement bits, low byte first: -2 becomes 0xfffe and
    // is stored as fe ff.
    const auto v = std::uint16_t(meeting_wav_sample(x));
    *out++ = static_cast<unsigned char>(v & 0xff);
    *out++ = static_cast<unsigned char>(v >> 8);
  }
  // With an interval of 160000 and 100000 unsynced, a piece of 90000 would make 190000, so the
  // 100000 are synced first. The piece is then written and synced at once too, as another 90000
  // would pass the interval.
  const std::uint64_t interval = s.options.sync_every_samples;
  // What is written unsynced never passes the interval: a piece that would
  // take it past goes after a sync of what is there.
  if (s.unsynced > 0 && s.unsynced + samples.size() > interval) {
    if (auto synced = s.sync(); !synced) return synced;
  }
  // A failed write may leave part of the piece in the file. The sample count is then not raised,
  // and nothing may follow, since read() finds a sample by its index.
  if (auto w = write_all(s.fd, s.buffer.data(), s.buffer.size(), s.part); !w) return s.fail(std::move(w.error()));
  s.samples += samples.size();
  s.unsynced += samples.size();
  // The meeting's first seconds at once (a power cut then keeps the
  // meeting), and now when one more piece like this would pass the interval.
  if (!s.synced_once || s.unsynced + samples.size() > interval) return s.sync();
  return core::ok();
}

core::Status MeetingTrackFile::finish() {
  State& s = *state_;
  if (s.failed) return core::fail(*s.failed);
  if (s.fd < 0) return core::fail(core::ErrorKind::Invalid, "the track file " + s.part.string() + " is closed");
  // The order matters: true sizes, sync, then rename. The WAV's name thus never points to a file
  // whose sizes are still open.
  if (auto w = write_sizes(s.fd, kMeetingWavHeaderBytes, s.samples * 2, s.part); !w) return s.fail(std::move(w.error()));
  if (::fsync(s.fd) != 0) return s.fail(os_error("cannot sync", s.part, errno));
  s.close();
  std::error_code ec;
  fs::rename(s.part, s.wav, ec);
  // The descriptor is already closed here, so finish() cannot be tried again; the .part file
  // remains, with its true sizes on disk.
  if (ec) return s.fail(core::Error(core::ErrorKind::Io, "cannot rename " + s.part.string() + ": " + ec.message()));
  core::fsync_folder(s.wav.parent_path());
  return core::ok();
}

void MeetingTrackFile::abandon() {
  State& s = *state_;
  s.close();
  // Checked before the closed descriptor, so a later append() or finish() answers Cancelled. This
  // replaces any earlier failure.
  s.failed = core::Error(core::ErrorKind::Cancelled, "the track file was abandoned");
  core::remove_quietly(s.part);
}

// Reads the half-open range from..to, cut to what was appended; a range with nothing in it gives
// an empty vector. Only an open descriptor is needed, so samples can still be read after a failed
// append.
core::Result<std::vector<float>> MeetingTrackFile::read(std::uint64_t from, std::uint64_t to) const {
  const State& s = *state_;
  if (s.fd < 0) return core::fail(core::ErrorKind::Invalid, "the track file " + s.part.string() + " is closed");
  to = std::min(to, s.samples);
  if (from >= to) return std::vector<float>{};
  // The stored values (little-endian, as this machine's); a window's in a
  // buffer each reading thread keeps, a whole track's in one of its own.
  static_assert(std::endian::native == std::endian::little);
  // One minute at 16 kHz, 960000 samples or 1.92 MB. Longer reads use the local buffer, so no
  // thread holds on to a whole track's memory.
  constexpr std::uint64_t kKeptBuffer = 16000 * 60;
  thread_local std::vector<std::int16_t> kept;
  std::vector<std::int16_t> own;
  std::vector<std::int16_t>& values = to - from <= kKeptBuffer ? kept : own;
  values.resize(std::size_t(to - from));
  auto* bytes = reinterpret_cast<char*>(values.data());
  const std::size_t size = values.size() * 2;
  if (const int err = core::pread_all(s.fd, bytes, size, kMeetingWavHeaderBytes + from * 2); err != 0) {
    return core::fail(os_error("cannot read", s.part, err));
  }
  // Every value's float, made once: a lookup per sample, where the
  // division would cost several cycles.
  static const std::vector<float> value_of = [] {
    std::vector<float> t(65536);
    // Indexed by the unsigned bits, as in the lookup below: -1 sits at 65535 and -32768 at 32768.
    for (int v = -32768; v <= 32767; ++v) t[std::uint16_t(v)] = meeting_wav_sample_value(std::int16_t(v));
    return t;
  }();
  std::vector<float> out(values.size());
  std::transform(values.begin(), values.end(), out.begin(), [](std::int16_t v) { return value_of[std::uint16_t(v)]; });
  return out;
}

std::uint64_t MeetingTrackFile::samples() const { return state_->samples; }
bool MeetingTrackFile::usable() const { return !state_->failed && state_->fd >= 0; }
const fs::path& MeetingTrackFile::wav_path() const { return state_->wav; }

// Takes the length from the file, not from the header's size fields, so running it again on a
// repaired file changes nothing. The file keeps its name; nothing is renamed here.
core::Result<std::uint64_t> repair_meeting_wav(const fs::path& path) {
  auto header = read_meeting_wav_header(path);
  if (!header) return core::fail(header.error());
  const std::uint64_t frame = std::uint64_t(header->channels) * (header->bits / 8u);
  if (frame == 0) return core::fail(core::ErrorKind::Parse, "Failed to open WAV: " + path.string() + " (no frames)");
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return core::fail(os_error("cannot open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::fail(os_error("cannot read the size of", path, errno));
  const std::uint64_t size = std::uint64_t(st.st_size);
  // The sizes are unsigned, so a file shorter than its data offset must be caught before
  // subtracting.
  const std::uint64_t held = size > header->data_offset ? size - header->data_offset : 0;
  std::uint64_t whole = std::min<std::uint64_t>(held, kMaxDataBytes);
  // For 16-bit mono a frame is 2 bytes: 32001 bytes held become 32000, and 16000 frames are
  // answered.
  whole -= whole % frame;
  if (header->data_offset + whole != size && ::ftruncate(fd, off_t(header->data_offset + whole)) != 0) {
    return core::fail(os_error("cannot cut", path, errno));
  }
  if (auto w = write_sizes(fd, header->data_offset, whole, path); !w) return core::fail(std::move(w.error()));
  if (::fsync(fd) != 0) return core::fail(os_error("cannot sync", path, errno));
  return whole / frame;
}

}  // namespace quelby::meeting
