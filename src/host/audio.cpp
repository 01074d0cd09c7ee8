/*
 * Simulates a machine's audio: microphones that deliver timed blocks, and speakers whose output
 * can be captured through loopback. AudioSystem holds the devices and hands out InputDevice and
 * RenderEndpoint handles that share ownership of them, so a handle still works as an object after
 * its device is removed. A microphone stream is pushed: build_input_stream copies the device's
 * settings into a StreamCore, and play() starts a thread that calls the data callback block by
 * block. Loopback is pulled: AudioSystem::play sets what is sounding, and a LoopbackCapture works
 * out, whenever it is asked, which packets have fallen due since start(). Both follow a clock
 * scaled by the pace option, and fault settings make chosen calls fail.
 */
#include "host/audio.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>
#include <stop_token>
#include <thread>
#include <utility>

#include "core/environment.h"
#include "core/log.h"
#include "core/thread.h"

namespace quelby::host {

namespace {
constexpr std::string_view kAudioLog = "quelby_lib::host::audio";
}

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  // Reached by a value outside the enum. With no default case in the switch, a compiler can warn
  // when a new format is left out.
  return "?";
}

// These widths must agree with the type write_sample stores for each format: run_stream sizes its
// buffer from here, and put() finds a sample's place from sizeof(T).
std::size_t sample_format_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  return 4;
}

AudioSignal AudioSignal::tone(double frequency, double amplitude) {
  AudioSignal s;
  s.kind = Kind::Tone;
  s.frequency = frequency;
  s.amplitude = amplitude;
  return s;
}

// Each frame carries its own number instead of a sound: channel 0 gets k and the other channels
// get -k in signed and float formats, so a consumer can spot lost frames or swapped channels.
AudioSignal AudioSignal::counting() {
  AudioSignal s;
  s.kind = Kind::Counting;
  return s;
}

// The samples are taken to be at the device's rate already; build_input_stream resamples WAV
// sources but not these.
AudioSignal AudioSignal::of_samples(std::vector<float> samples) {
  AudioSignal s;
  s.kind = Kind::Samples;
  s.samples = std::move(samples);
  return s;
}

// Just the path is kept here. The file is read when the first stream is built, so a missing or bad
// file shows up as a failure of build_input_stream.
AudioSignal AudioSignal::wav(std::filesystem::path path) {
  AudioSignal s;
  s.kind = Kind::WavFile;
  s.wav_path = std::move(path);
  return s;
}

// ---- WAV reading -----------------------------------------------------------

namespace {

// Each byte is widened to unsigned before the shift, since a top byte of 0x80 or more would not
// fit a signed int. The bytes 80 BB 00 00 give 0x0000BB80, which is 48000.
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }

}  // namespace

// Reads the whole file into memory, walks its chunks for the format and the data, then converts
// the first sample of each frame to a float around -1 to 1. The other channels are skipped, but
// their count is reported. A file with a format and no data chunk succeeds with no samples.
core::Result<WavSamples> read_wav_first_channel(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::fail(core::ErrorKind::Io, "Failed to open WAV file " + path.string());
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto bad = [&](std::string_view why) {
    return core::fail(core::ErrorKind::Parse, fmt::format("Not a usable WAV file {}: {}", path.string(), why));
  };
  // The size test comes first because the two comparisons read up to byte 12.
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return bad("no RIFF/WAVE header");
  }
  std::uint16_t tag = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  std::span<const unsigned char> data;
  bool have_fmt = false;
  // A chunk needs its 8 header bytes (4 of name, 4 of size) to be looked at; fewer bytes left at
  // the end of the file stop the walk. Unknown chunks are stepped over.
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::uint32_t size = le32(&bytes[at + 4]);
    const std::size_t body = at + 8;
    // A chunk may claim more than the file holds, as in a recording that was cut off. Clamping
    // keeps every read inside the buffer and still yields the samples that are there.
    const std::size_t avail = std::min<std::size_t>(size, bytes.size() - body);
    if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && avail >= 16) {
      tag = le16(&bytes[body]);
      channels = le16(&bytes[body + 2]);
      rate = le32(&bytes[body + 4]);
      bits = le16(&bytes[body + 14]);
      // 0xFFFE marks the extensible format, whose real tag is the first two bytes of the
      // sub-format id, 24 bytes into the chunk; hence the larger minimum of 26 bytes.
      if (tag == 0xFFFE && avail >= 26) tag = le16(&bytes[body + 24]);
      have_fmt = true;
    } else if (std::memcmp(&bytes[at], "data", 4) == 0) {
      data = std::span<const unsigned char>(bytes.data() + body, avail);
    }
    // Chunks are padded to an even length, and the pad byte is not part of the size: a chunk of 5
    // bytes moves on by 8 + 5 + 1 = 14. The claimed size is used, not the clamped one, so an
    // overlong chunk ends the loop.
    at = body + size + (size & 1);
  }
  // Zero channels are refused here because the frame size below would become 0, and it is used as
  // a divisor and as the loop step.
  if (!have_fmt || channels == 0 || rate == 0) return bad("no format chunk");
  const bool is_float = tag == 3;
  if (!(tag == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) && !(is_float && (bits == 32 || bits == 64))) {
    return bad(fmt::format("unsupported encoding {} with {} bits", tag, bits));
  }
  const std::size_t frame = std::size_t(channels) * (bits / 8);
  WavSamples out;
  out.sample_rate = rate;
  out.channels = channels;
  out.first_channel.reserve(data.size() / frame);
  // A partial frame at the end is dropped: 10 data bytes with 4-byte frames give 2 samples.
  for (std::size_t at = 0; at + frame <= data.size(); at += frame) {
    const unsigned char* p = &data[at];
    float v = 0.0f;
    if (is_float && bits == 32) {
      std::memcpy(&v, p, 4);
    } else if (is_float) {
      double d;
      std::memcpy(&d, p, 8);
      v = static_cast<float>(d);
    } else if (bits == 8) {
      // 8-bit WAV samples are unsigned with silence at 128, so 0 becomes -1.0 and 255 becomes
      // about 0.992. The wider integer formats are signed.
      v = (float(p[0]) - 128.0f) / 128.0f;
    } else if (bits == 16) {
      v = float(std::int16_t(le16(p))) / 32768.0f;
    } else if (bits == 24) {
      // The three bytes go into the top of a 32-bit word, and the shift back down by 8 copies the
      // sign. FF FF FF becomes 0xFFFFFF00 and then -1, where a plain join would give 16777215.
      std::int32_t s = std::int32_t(std::uint32_t(p[0]) << 8 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 24) >> 8;
      v = float(s) / 8388608.0f;
    } else {
      // Divided as a double, since a float cannot hold every 32-bit integer; rounding happens
      // once, at the end.
      v = float(double(std::int32_t(le32(p))) / 2147483648.0);
    }
    out.first_channel.push_back(v);
  }
  return out;
}

// ---- devices and streams ---------------------------------------------------

namespace detail {

// Shared by the AudioSystem, the InputDevice handles and the running streams. `mu` guards spec,
// removed and wav_cache; timeline is atomic so that capture threads can advance it without the
// lock; pace is set before the device is shared and then left alone.
struct SimDevice {
  mutable std::mutex mu;
  AudioDevice spec;
  // Set once by remove_capture_device and not cleared. Running streams look at it before each
  // block, and new streams are refused.
  bool removed = false;
  double pace = 1.0;
  // The furthest frame any stream of this device delivered: a new stream
  // picks the timeline up there, as a real microphone does.
  std::atomic<std::uint64_t> timeline{0};
  // A WAV source at the device rate, loaded at the first stream.
  std::optional<std::vector<float>> wav_cache;

  // Hands out a copy so that callers can read it without the lock. The mutex is not recursive, so
  // this must not be called with `mu` held. Signal samples stored in the spec are copied too.
  AudioDevice snapshot() const {
    std::lock_guard lock(mu);
    return spec;
  }
};

// Everything one stream needs, copied from the device when the stream is built. The device is
// still consulted for its pace, its removal and its timeline.
struct StreamCore {
  std::shared_ptr<SimDevice> device;
  StreamConfig config;
  std::uint32_t block_frames = 480;
  AudioSignal signal;
  std::vector<float> source;  // Samples / WavFile at the device rate
  AudioDeviceFaults faults;
  InputDataCallback data;
  InputErrorCallback error;
  std::mutex mu;
  std::condition_variable_any cv;
  // Declared last so that it is destroyed first: the thread uses the mutex, the condition variable
  // and the callbacks above.
  std::jthread thread;
};

// What the computer plays, on the simulated clock.
struct Playback {
  // `started` and `pace` are fixed when the AudioSystem is built, so now() reads them without a
  // lock. `mu` covers the segments and the time they began.
  std::chrono::steady_clock::time_point started;
  double pace = 1.0;
  mutable std::mutex mu;
  std::vector<PlaybackSegment> segments;
  std::chrono::nanoseconds segments_from{0};  // when the first segment began

  // Simulated time since the system was built: at pace 4, 250 ms of real time read as 1 s. It must
  // stay free of `mu`, because AudioSystem::play calls it while holding that mutex.
  std::chrono::nanoseconds now() const {
    const auto real = std::chrono::steady_clock::now() - started;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(double(real.count()) * pace));
  }
};

// A capture remembers the generation it was opened with and counts as invalidated once the two
// differ, so one bump ends all earlier captures while later ones work.
struct SimRender {
  mutable std::mutex mu;
  AudioDevice spec;
  std::uint64_t generation = 0;  // bumped by each invalidation
};

}  // namespace detail

namespace {

// Walks the output positions and blends the two input samples around each. From 24000 to 48000 the
// step is 0.5, so 4 samples become 8; output 7 sits at 3.5, between sample 3 and a missing sample
// 4. The index is clamped there, so the last sample is repeated.
std::vector<float> resample_linear(const std::vector<float>& in, std::uint32_t from, std::uint32_t to) {
  if (from == to || in.empty()) return in;
  const double step = double(from) / double(to);
  const auto n = static_cast<std::size_t>(double(in.size()) / step);
  std::vector<float> out;
  out.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    const double x = double(j) * step;
    const auto i = static_cast<std::size_t>(x);
    const double f = x - double(i);
    const float a = in[std::min(i, in.size() - 1)];
    const float b = in[std::min(i + 1, in.size() - 1)];
    out.push_back(static_cast<float>(a + (b - a) * f));
  }
  return out;
}

template <class T>
void put(std::vector<std::byte>& out, std::size_t index, T value) {
  // `index` counts samples of type T, not bytes, and the buffer must already be large enough.
  // Copying the bytes avoids writing a T through a pointer to std::byte storage.
  std::memcpy(out.data() + index * sizeof(T), &value, sizeof(T));
}

template <class T>
T scaled(double x) {
  // Clamped first, since converting a value beyond the type's range to an integer is undefined.
  x = std::clamp(x, -1.0, 1.0);
  if constexpr (std::is_signed_v<T>) {
    // Both signs use the positive maximum, so for I8 the range is -127 to 127, and silence is
    // exactly 0.
    return static_cast<T>(std::lround(x * double(std::numeric_limits<T>::max() >> (sizeof(T) > 4 ? 11 : 0))));
  } else {
    // Unsigned formats rest at the middle of their range. For U8, half is 127.5: -1 gives 0,
    // silence rounds to 128 and 1 gives 255.
    const double half = double(std::numeric_limits<T>::max() >> (sizeof(T) > 4 ? 11 : 0)) / 2.0;
    return static_cast<T>(std::llround(half + x * half));
  }
}

template <class T>
T counted(std::uint64_t k, bool negate) {
  if constexpr (std::is_signed_v<T>) {
    // Wraps at max + 1, so the count stays in 0 to max and its negation fits as well. For I8,
    // frame 130 gives 2, or -2 when negated.
    const auto v = static_cast<std::int64_t>(k % (std::uint64_t(std::numeric_limits<T>::max()) + 1));
    return static_cast<T>(negate ? -v : v);
  } else {
    // Unsigned formats cannot carry the sign, so `negate` has no effect and all channels are
    // alike. The wrap is at max, not max + 1: U8 counts 0 to 254 and frame 255 gives 0 again.
    return static_cast<T>(k % std::uint64_t(std::numeric_limits<T>::max()));
  }
}

// `x` is used for sound, `k` and `negate` for the counting signal. Integer formats clamp x through
// scaled(), while F32 and F64 pass it on unchanged, so an amplitude above 1 survives there. An F32
// count is exact up to 16777216 frames, about 350 s at 48 kHz.
void write_sample(std::vector<std::byte>& out, std::size_t index, SampleFormat format, double x, bool counting,
                  std::uint64_t k, bool negate) {
  switch (format) {
    case SampleFormat::F32: put(out, index, counting ? float(negate ? -double(k) : double(k)) : float(x)); break;
    case SampleFormat::F64: put(out, index, counting ? (negate ? -double(k) : double(k)) : x); break;
    case SampleFormat::I8: put(out, index, counting ? counted<std::int8_t>(k, negate) : scaled<std::int8_t>(x)); break;
    case SampleFormat::I16: put(out, index, counting ? counted<std::int16_t>(k, negate) : scaled<std::int16_t>(x)); break;
    case SampleFormat::I32: put(out, index, counting ? counted<std::int32_t>(k, negate) : scaled<std::int32_t>(x)); break;
    case SampleFormat::I64: put(out, index, counting ? counted<std::int64_t>(k, negate) : scaled<std::int64_t>(x)); break;
    case SampleFormat::U8: put(out, index, counting ? counted<std::uint8_t>(k, negate) : scaled<std::uint8_t>(x)); break;
    case SampleFormat::U16: put(out, index, counting ? counted<std::uint16_t>(k, negate) : scaled<std::uint16_t>(x)); break;
    case SampleFormat::U32: put(out, index, counting ? counted<std::uint32_t>(k, negate) : scaled<std::uint32_t>(x)); break;
    case SampleFormat::U64: put(out, index, counting ? counted<std::uint64_t>(k, negate) : scaled<std::uint64_t>(x)); break;
  }
}

// The capture thread of one stream: a block every block_frames / rate
// seconds (divided by the pace), until the stream is released.
void run_stream(detail::StreamCore& s, std::stop_token stop) {
  using clock = std::chrono::steady_clock;
  const StreamConfig cfg = s.config;
  const std::uint32_t frames = std::max<std::uint32_t>(1, s.block_frames);
  // The real time between blocks: 480 frames at 48000 Hz take 10 ms, or 5 ms at pace 2. The lower
  // bound on the pace prevents a division by zero.
  const auto period = std::chrono::duration_cast<clock::duration>(
      std::chrono::duration<double>(double(frames) / double(cfg.sample_rate) / std::max(s.device->pace, 1e-6)));
  // `first` stays fixed while `pos` moves on. Tones and counts use the absolute frame number, so
  // they continue from earlier streams; sample sources count from `first`, so each stream starts
  // them at the beginning.
  const std::uint64_t first = s.device->timeline.load();
  std::uint64_t pos = first;
  std::uint64_t blocks = 0;
  // Counts samples over all channels, not frames: 480 stereo frames make 960. The buffer is
  // allocated once and refilled for each block.
  const std::size_t n = std::size_t(frames) * cfg.channels;
  std::vector<std::byte> bytes(n * sample_format_bytes(cfg.format));
  const bool counting = s.signal.kind == AudioSignal::Kind::Counting;
  // The first block comes one full period after the start, as its frames would first have to be
  // recorded.
  auto next = clock::now() + period;
  std::unique_lock lock(s.mu);
  for (;;) {
    // The predicate is constantly false, so the wait ends at `next` or when a stop is requested;
    // the stop token wakes it without any notify. A timeout falls through to deliver a block.
    if (!s.cv.wait_until(lock, stop, next, [] { return false; }) && stop.stop_requested()) return;
    bool vanished;
    {
      std::lock_guard dlock(s.device->mu);
      vanished = s.device->removed;
    }
    // A limit of 3 lets three blocks through and vanishes in place of the fourth; a limit of 0
    // vanishes before the first.
    if (s.faults.vanish_after_blocks && blocks >= *s.faults.vanish_after_blocks) vanished = true;
    if (vanished) {
      // Callbacks run without the stream's lock. After the error is reported once, the thread
      // sends no more data and waits for the stream to be released.
      lock.unlock();
      if (s.error) s.error(s.faults.vanish_error);
      lock.lock();
      s.cv.wait(lock, stop, [] { return false; });
      return;
    }
    for (std::uint32_t f = 0; f < frames; ++f) {
      const std::uint64_t k = pos + f;
      double x = 0.0;
      switch (s.signal.kind) {
        case AudioSignal::Kind::Silence:
        case AudioSignal::Kind::Counting: break;
        case AudioSignal::Kind::Tone:
          x = s.signal.amplitude *
              std::sin(2.0 * std::numbers::pi * s.signal.frequency * double(k) / double(cfg.sample_rate));
          break;
        case AudioSignal::Kind::Samples:
        case AudioSignal::Kind::WavFile: {
          // Past the end the source either wraps or leaves x at 0. With 1000 samples, frame 1200
          // plays sample 200 when looping and silence otherwise.
          const std::uint64_t i = k - first;
          if (i < s.source.size()) {
            x = s.source[i];
          } else if (s.signal.loop && !s.source.empty()) {
            x = s.source[i % s.source.size()];
          }
          break;
        }
      }
      for (std::uint16_t c = 0; c < cfg.channels; ++c) {
        write_sample(bytes, std::size_t(f) * cfg.channels + c, cfg.format, x, counting, k, c > 0);
      }
    }
    pos += frames;
    ++blocks;
    // Raises the device's timeline to this stream's position but never lowers it, since several
    // streams may run at once. A stream at 480 leaves a timeline of 960 alone; a failed exchange
    // reloads `seen` and the test is made again.
    std::uint64_t seen = s.device->timeline.load();
    while (seen < pos && !s.device->timeline.compare_exchange_weak(seen, pos)) {
    }
    InputBlock block{cfg.format, bytes, n, clock::now()};
    // Released so that the callback does not run under the lock. It does run on the capture
    // thread, so the time it takes delays the next block.
    lock.unlock();
    s.data(block);
    lock.lock();
    // Advancing from the planned time, not from now, keeps small delays from adding up. With a 10
    // ms period, a callback from 10 to 45 ms leaves `next` at 20, more than a period behind, so it
    // is moved to 45 and the missed blocks are not made up.
    next += period;
    // A callback that ran long does not make the device burst to catch up.
    if (const auto now = clock::now(); next < now - period) next = now;
  }
}

}  // namespace

InputStream::InputStream(std::shared_ptr<detail::StreamCore> core) : core_(std::move(core)) {}

// Once this returns, no callback is running or will run, so what the callbacks refer to may go. It
// must not be reached from one of this stream's own callbacks, because a thread cannot join
// itself.
InputStream::~InputStream() {
  if (core_->thread.joinable()) {
    core_->thread.request_stop();
    core_->thread.join();
  }
}

core::Status InputStream::play() {
  if (core_->faults.start_error) return core::fail(core::ErrorKind::Io, *core_->faults.start_error);
  // A second play() is a success that starts nothing; a stream has at most one thread. The
  // injected start error is tested before this, so it fails every call.
  if (core_->thread.joinable()) return core::ok();
  // The thread borrows the core by raw pointer, which holds because the destructor joins it before
  // core_ is released.
  auto t = core::try_spawn_named("audio-capture", [core = core_.get()](std::stop_token stop) { run_stream(*core, stop); });
  if (!t) return core::fail(t.error());
  core_->thread = std::move(*t);
  return core::ok();
}

InputDevice::InputDevice(std::shared_ptr<detail::SimDevice> device) : device_(std::move(device)) {}

// The furthest frame over all streams of the device, not a sum: two streams running side by side
// count once.
std::uint64_t InputDevice::delivered_frames() const { return device_->timeline.load(); }

std::string InputDevice::id() const { return device_->snapshot().id; }

core::Result<std::string> InputDevice::name() const {
  AudioDevice d = device_->snapshot();
  if (d.faults.name_unreadable) return core::fail(core::ErrorKind::Io, "The device name could not be read");
  return d.name;
}

core::Result<std::vector<StreamConfig>> InputDevice::supported_input_configs() const {
  AudioDevice d = device_->snapshot();
  if (d.faults.configs_unreadable) {
    return core::fail(core::ErrorKind::Io, "The device's supported configurations could not be read");
  }
  return std::vector<StreamConfig>{d.config};
}

core::Result<StreamConfig> InputDevice::default_input_config() const {
  AudioDevice d = device_->snapshot();
  if (d.faults.default_config_error) return core::fail(core::ErrorKind::Io, *d.faults.default_config_error);
  if (d.faults.configs_unreadable) {
    return core::fail(core::ErrorKind::Io, "The device's default configuration could not be read");
  }
  return d.config;
}

core::Result<std::unique_ptr<InputStream>> InputDevice::build_input_stream(const StreamConfig& config,
                                                                           InputDataCallback data,
                                                                           InputErrorCallback error) const {
  // The snapshot takes and releases the device's mutex itself, so it comes before the lock below
  // and cannot be moved inside it.
  AudioDevice d = device_->snapshot();
  {
    std::lock_guard lock(device_->mu);
    if (device_->removed) return core::fail(core::ErrorKind::NotFound, "The requested device is no longer available");
  }
  if (d.faults.build_error) return core::fail(core::ErrorKind::Io, *d.faults.build_error);
  // A device offers exactly one configuration and nothing is converted, so the request must equal
  // it. The zero checks keep run_stream from dividing by a zero rate when the device itself was
  // set up that way.
  if (config != d.config || config.channels == 0 || config.sample_rate == 0) {
    return core::fail(core::ErrorKind::Invalid, "The requested stream configuration is not supported by the device");
  }
  auto core = std::make_shared<detail::StreamCore>();
  core->device = device_;
  core->config = config;
  core->block_frames = d.block_frames;
  core->signal = d.signal;
  core->faults = d.faults;
  core->data = std::move(data);
  core->error = std::move(error);
  if (d.signal.kind == AudioSignal::Kind::Samples) {
    core->source = d.signal.samples;
  } else if (d.signal.kind == AudioSignal::Kind::WavFile) {
    // The lock is held through reading and resampling, so streams built at the same time load the
    // file once. A failed read leaves the cache empty, and the next build tries again.
    std::lock_guard lock(device_->mu);
    if (!device_->wav_cache) {
      auto wav = read_wav_first_channel(d.signal.wav_path);
      if (!wav) return core::fail(core::ErrorKind::Io, wav.error().message);
      device_->wav_cache = resample_linear(wav->first_channel, wav->sample_rate, config.sample_rate);
    }
    core->source = *device_->wav_cache;
  }
  return std::make_unique<InputStream>(std::move(core));
}

// ---- the system ------------------------------------------------------------

AudioSystem::AudioSystem(AudioSystemOptions options) : options_(std::move(options)) {
  playback_ = std::make_shared<detail::Playback>();
  playback_->started = std::chrono::steady_clock::now();
  // Kept above zero because the sleeps on the simulated clock divide by it.
  playback_->pace = std::max(options_.pace, 1e-6);
  for (auto& d : options_.render_devices) {
    auto sim = std::make_shared<detail::SimRender>();
    sim->spec = d;
    if (d.is_default && !default_render_id_) default_render_id_ = d.id;
    renders_.push_back(std::move(sim));
  }
  // An explicit id wins over the flags, then comes the first flagged device, then the first in the
  // list. Capture devices get no such fallback: with none flagged there is no default microphone.
  if (options_.default_render_id) default_render_id_ = options_.default_render_id;
  if (!default_render_id_ && !renders_.empty()) default_render_id_ = renders_.front()->spec.id;
  for (auto& d : options_.capture_devices) {
    if (d.is_default && !default_id_) default_id_ = d.id;
    auto sim = std::make_shared<detail::SimDevice>();
    sim->spec = d;
    sim->pace = options_.pace;
    devices_.push_back(std::move(sim));
  }
}

AudioSystem::~AudioSystem() = default;

std::vector<AudioDevice> AudioSystem::capture_devices() const {
  std::lock_guard lock(mu_);
  std::vector<AudioDevice> out;
  for (const auto& d : devices_) {
    AudioDevice spec = d->snapshot();
    // The flag in the stored spec is what the device was added with and may be out of date. The
    // answer comes from default_id_, so at most the devices with that id are marked.
    spec.is_default = default_id_ && *default_id_ == spec.id;
    out.push_back(std::move(spec));
  }
  return out;
}

std::vector<AudioDevice> AudioSystem::render_devices() const {
  std::lock_guard lock(mu_);
  std::vector<AudioDevice> out;
  for (const auto& r : renders_) {
    std::lock_guard rlock(r->mu);
    out.push_back(r->spec);
    out.back().is_default = default_render_id_ && *default_render_id_ == r->spec.id;
  }
  return out;
}

// Empty both when no default is set and when the default id matches no device. Device locks are
// taken while mu_ is held; keep that order everywhere to avoid a deadlock.
std::optional<InputDevice> AudioSystem::default_input_device() const {
  std::lock_guard lock(mu_);
  if (!default_id_) return std::nullopt;
  for (const auto& d : devices_) {
    if (d->snapshot().id == *default_id_) return InputDevice(d);
  }
  return std::nullopt;
}

core::Result<std::vector<InputDevice>> AudioSystem::input_devices() const {
  std::lock_guard lock(mu_);
  if (options_.enumeration_error) return core::fail(core::ErrorKind::Io, *options_.enumeration_error);
  std::vector<InputDevice> out;
  for (const auto& d : devices_) out.emplace_back(d);
  // Devices whose configurations cannot be read are no input devices.
  std::erase_if(out, [](const InputDevice& d) {
    auto configs = d.supported_input_configs();
    return !configs || configs->empty();
  });
  return out;
}

void AudioSystem::add_capture_device(AudioDevice device) {
  {
    std::lock_guard lock(mu_);
    // The id is read before `device` is moved from below. A newly added default takes over from
    // the current one.
    if (device.is_default) default_id_ = device.id;
    auto sim = std::make_shared<detail::SimDevice>();
    sim->spec = std::move(device);
    sim->pace = options_.pace;
    devices_.push_back(std::move(sim));
  }
  notify_changes();
}

void AudioSystem::remove_capture_device(std::string_view id) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(devices_, [&](const std::shared_ptr<detail::SimDevice>& d) {
      std::lock_guard dlock(d->mu);
      if (d->spec.id != id) return false;
      // Marked under the device's own lock because capture threads read it there. Dropping the
      // list entry alone would not reach them: they share ownership of the device.
      d->removed = true;
      return true;
    });
    // No other device moves up, so there is no default microphone until one is set or a flagged
    // one is added.
    if (default_id_ && *default_id_ == id) default_id_.reset();
  }
  // Called after the scope above has released mu_, which notify_changes locks again.
  notify_changes();
}

void AudioSystem::set_default_capture_device(std::optional<std::string> id) {
  {
    std::lock_guard lock(mu_);
    // The id is not checked against the devices; an unknown one makes default_input_device answer
    // nullopt.
    default_id_ = std::move(id);
  }
  notify_changes();
}

void AudioSystem::set_enumeration_error(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  options_.enumeration_error = std::move(error);
}

std::uint64_t AudioSystem::listen_device_changes(DeviceListener listener) {
  std::lock_guard lock(mu_);
  listeners_.emplace_back(next_listener_, std::move(listener));
  return next_listener_++;
}

void AudioSystem::unlisten_device_changes(std::uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(listeners_, [&](const auto& l) { return l.first == id; });
}

void AudioSystem::notify_changes() {
  std::vector<DeviceListener> copy;
  {
    std::lock_guard lock(mu_);
    for (const auto& l : listeners_) copy.push_back(l.second);
  }
  // The listeners run on a copy and without mu_, so one may query the system or unregister itself.
  // A listener removed after the copy was taken still gets this call.
  for (auto& l : copy) l();
}

void AudioSystem::set_process_loopback(LoopbackActivation mode) {
  std::lock_guard lock(mu_);
  options_.process_loopback = mode;
}

std::uint64_t AudioSystem::activations() const {
  std::lock_guard lock(mu_);
  return activations_;
}

void AudioSystem::activate_process_loopback(pid_t pid, LoopbackCompletion done) {
  LoopbackActivation mode;
  {
    std::lock_guard lock(mu_);
    ++activations_;
    mode = options_.process_loopback;
    if (mode == LoopbackActivation::Never) {
      // The completion is stored and not called, so the caller sees a request that stays pending
      // and has to rely on its own timeout.
      stuck_.push_back(std::move(done));
      return;
    }
  }
  if (mode == LoopbackActivation::Succeed) {
    ProcessLoopbackFaults faults;
    {
      std::lock_guard lock(mu_);
      faults = options_.process_loopback_faults;
    }
    // Like the failure below, this runs on the caller's thread before the function returns, and
    // with mu_ released, so the completion may call back into the system.
    done(std::make_shared<LoopbackClient>(pid, playback_, std::move(faults)));
  } else {
    done(core::fail(core::ErrorKind::Unavailable, "process loopback is not supported"));
  }
}

namespace {

struct ActivationWait {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> obtained;
};

}  // namespace

bool process_loopback_available(AudioSystem& audio, std::chrono::milliseconds timeout) {
  // Shared with the completion, which may arrive after we gave up.
  auto wait = std::make_shared<ActivationWait>();
  audio.activate_process_loopback(::getpid(), [wait](core::Result<std::shared_ptr<LoopbackClient>> client) {
    const bool ok = client.has_value() && *client != nullptr;
    // The client is released here at once: only its existence matters.
    {
      std::lock_guard lock(wait->mu);
      // The first answer counts; a later one would not change it.
      if (!wait->obtained) wait->obtained = ok;
    }
    wait->cv.notify_all();
  });
  std::unique_lock lock(wait->mu);
  // Testing the value and not just the wake-up matters: the completion may have run before the
  // wait began, and its notify would then be missed. No answer in time counts as not available.
  // The timeout is real time, not scaled by the pace.
  if (!wait->cv.wait_for(lock, timeout, [&] { return wait->obtained.has_value(); })) return false;
  return *wait->obtained;
}

// ---- playback and loopback capture ------------------------------------------

PlaybackSegment PlaybackSegment::sound(std::vector<float> samples, std::uint32_t sample_rate) {
  PlaybackSegment p;
  p.kind = Kind::Sound;
  p.samples = std::move(samples);
  // A rate of 0 would make length() divide by zero, so it is replaced here.
  p.sample_rate = sample_rate == 0 ? 16000 : sample_rate;
  return p;
}
PlaybackSegment PlaybackSegment::nothing(std::chrono::milliseconds duration) {
  PlaybackSegment p;
  p.duration = duration;
  return p;
}
PlaybackSegment PlaybackSegment::silent_packets(std::chrono::milliseconds duration) {
  PlaybackSegment p = nothing(duration);
  p.kind = Kind::SilentPackets;
  return p;
}
PlaybackSegment PlaybackSegment::zero_packets(std::chrono::milliseconds duration) {
  PlaybackSegment p = nothing(duration);
  p.kind = Kind::ZeroPackets;
  return p;
}
// Sound lasts as long as its samples do, whatever `duration` says: 8000 samples at 16000 Hz are
// 500 ms. The other kinds use the duration they were given.
std::chrono::nanoseconds PlaybackSegment::length() const {
  if (kind == Kind::Sound) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(double(samples.size()) * 1e9 / double(sample_rate)));
  }
  return duration;
}

namespace {

constexpr std::string_view kDeviceInvalidated = "AUDCLNT_E_DEVICE_INVALIDATED: the audio device has been invalidated";

// The sample kind a mix format carries, and the bytes of one sample.
enum class WireKind { Float, Pcm, Other };
// The extensible tag 0xFFFE says nothing about the samples by itself, so the sub-format decides
// there.
WireKind wire_kind(const MixFormat& f) {
  if (f.tag == 3) return WireKind::Float;
  if (f.tag == 1) return WireKind::Pcm;
  if (f.tag == 0xFFFE) {
    return f.sub_format == MixFormat::SubFormat::Float ? WireKind::Float
           : f.sub_format == MixFormat::SubFormat::Pcm ? WireKind::Pcm
                                                       : WireKind::Other;
  }
  return WireKind::Other;
}

// Combinations without a branch here, such as 8-bit PCM or 64-bit float, are written as zeros and
// not refused. Full scale is symmetric: in 16 bits, 1.0 gives 32767 and -1.0 gives -32767.
void encode_sample(std::byte* out, std::size_t bytes, WireKind kind, float x) {
  x = std::clamp(x, -1.0f, 1.0f);
  if (kind == WireKind::Float && bytes == 4) {
    std::memcpy(out, &x, 4);
  } else if (kind == WireKind::Pcm && bytes == 2) {
    const auto v = static_cast<std::int16_t>(std::lround(x * 32767.0f));
    std::memcpy(out, &v, 2);
  } else if (kind == WireKind::Pcm && bytes == 3) {
    const auto v = static_cast<std::int32_t>(std::lround(double(x) * 8388607.0));
    // There is no 3-byte integer type to copy from, so the low three bytes are written one by one,
    // lowest first.
    out[0] = std::byte(v & 0xff);
    out[1] = std::byte((v >> 8) & 0xff);
    out[2] = std::byte((v >> 16) & 0xff);
  } else if (kind == WireKind::Pcm && bytes == 4) {
    const auto v = static_cast<std::int32_t>(std::llround(double(x) * 2147483647.0));
    std::memcpy(out, &v, 4);
  } else {
    std::memset(out, 0, bytes);
  }
}

}  // namespace

// A null device means process loopback, which is tied to no endpoint and so cannot be invalidated.
// The capture's own state (queue_, running_, produced_frames_) has no lock, so one thread at a
// time must use it.
LoopbackCapture::LoopbackCapture(std::shared_ptr<detail::Playback> playback, std::shared_ptr<detail::SimRender> device,
                                 MixFormat format, std::optional<std::string> start_error)
    : playback_(std::move(playback)), device_(std::move(device)), format_(format), start_error_(std::move(start_error)) {
  if (device_) {
    std::lock_guard lock(device_->mu);
    generation_ = device_->generation;
  }
}

LoopbackCapture::~LoopbackCapture() = default;

core::Status LoopbackCapture::start() {
  if (start_error_) return core::fail(core::ErrorKind::Io, *start_error_);
  // Starting a running capture changes nothing. After a stop, the frame count begins anew from the
  // present time, while packets still in the queue stay readable.
  if (!running_) {
    running_ = true;
    started_at_ = playback_->now();
    produced_frames_ = 0;
  }
  return core::ok();
}

void LoopbackCapture::stop() {
  // Collects what fell due up to this moment; once running_ is false, produce() adds nothing more.
  produce();
  running_ = false;
}

bool LoopbackCapture::invalidated() const {
  if (!device_) return false;
  std::lock_guard lock(device_->mu);
  return device_->generation != generation_;
}

// Packets due by now on the simulated clock, from the playback at their time.
void LoopbackCapture::produce() {
  if (!running_ || format_.sample_rate == 0) return;
  // Packets hold 10 ms: 480 frames at 48000 Hz, 441 at 44100. The minimum of 1 keeps the loop
  // below moving for rates under 100.
  const std::uint32_t packet = std::max<std::uint32_t>(1, format_.sample_rate / 100);
  const auto elapsed = playback_->now() - started_at_;
  const auto due = static_cast<std::uint64_t>(double(elapsed.count()) * 1e-9 * double(format_.sample_rate));
  const WireKind kind = wire_kind(format_);
  const std::size_t sample_bytes = format_.channels == 0 ? 0 : format_.block_align / format_.channels;
  std::lock_guard lock(playback_->mu);
  // Whole packets only. After 25 ms at 48000 Hz, 1200 frames are due: two packets of 480 are made
  // and the other 240 wait for a later call.
  while (produced_frames_ + packet <= due) {
    // Worked out from the total frame count each time, so rounding errors do not pile up over a
    // long capture.
    const auto at = started_at_ + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                      double(produced_frames_) * 1e9 / double(format_.sample_rate)));
    // The segment playing at the packet's start decides its kind.
    auto offset = at - playback_->segments_from;
    const PlaybackSegment* seg = nullptr;
    for (const auto& s : playback_->segments) {
      // Walks along the segments, taking off each length that has passed. With lengths of 100 and
      // 50 ms, an offset of 120 ms ends in the second segment with 20 ms left; past the last one,
      // seg stays null.
      if (offset < s.length()) {
        seg = &s;
        break;
      }
      offset -= s.length();
    }
    const std::uint64_t first = produced_frames_;
    // Counted before the skip below, so time with nothing playing passes without a packet and
    // later packets keep their place. The negative offset covers a packet that starts before the
    // current segments began.
    produced_frames_ += packet;
    if (!seg || seg->kind == PlaybackSegment::Kind::Nothing || offset.count() < 0) continue;
    LoopbackPacket p;
    p.frames = packet;
    p.silent = seg->kind == PlaybackSegment::Kind::SilentPackets;
    p.bytes.assign(std::size_t(packet) * format_.block_align, std::byte{0});
    if (seg->kind == PlaybackSegment::Kind::Sound) {
      // `at - offset` is where the segment began on the simulated clock, so t below is the time
      // into the segment.
      const double seg_begin = double((at - offset).count()) * 1e-9;  // simulated seconds
      const double base = double(started_at_.count()) * 1e-9;
      for (std::uint32_t f = 0; f < packet; ++f) {
        const double t = base + double(first + f) / double(format_.sample_rate) - seg_begin;
        // Takes the sample at or before the time, without blending: with sound at 16000 Hz and
        // capture at 48000, frame 4 of a segment falls at 1.33 and uses sample 1. Past the last
        // sample the packet is filled with silence, so 15 ms of sound makes two packets, the
        // second half empty.
        const auto i = static_cast<std::size_t>(std::max(0.0, t) * double(seg->sample_rate));
        const float x = i < seg->samples.size() ? seg->samples[i] : 0.0f;
        for (std::uint16_t c = 0; c < format_.channels; ++c) {
          encode_sample(p.bytes.data() + std::size_t(f) * format_.block_align + c * sample_bytes, sample_bytes, kind, x);
        }
      }
    }
    queue_.push_back(std::move(p));
  }
}

// The timeout is simulated time: 100 ms at pace 10 is 10 ms of real waiting.
bool LoopbackCapture::wait_for_packet(std::chrono::milliseconds timeout) {
  const auto deadline = playback_->now() + timeout;
  for (;;) {
    // Answers true without a packet, so that the caller goes on to read and gets the invalidation
    // error there instead of timing out.
    if (invalidated()) return true;
    produce();
    if (!queue_.empty()) return true;
    const auto now = playback_->now();
    if (now >= deadline) return false;
    // Next look: the next packet's time, or the deadline.
    std::chrono::nanoseconds step = deadline - now;
    // Looks again every 5 simulated ms, about half a packet. A capture that is not running has
    // nothing to come and sleeps right through to the deadline.
    if (running_ && format_.sample_rate > 0) step = std::min<std::chrono::nanoseconds>(step, std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::nanoseconds(static_cast<std::int64_t>(double(step.count()) / playback_->pace)));
  }
}

core::Result<std::uint32_t> LoopbackCapture::next_packet_frames() {
  // Tested before the queue, so after an invalidation even packets already queued can no longer be
  // read.
  if (invalidated()) return core::fail(core::ErrorKind::Unavailable, std::string(kDeviceInvalidated));
  produce();
  // 0 means that no packet is due, which is not a failure.
  return queue_.empty() ? 0u : queue_.front().frames;
}

core::Result<LoopbackPacket> LoopbackCapture::read_packet() {
  if (invalidated()) return core::fail(core::ErrorKind::Unavailable, std::string(kDeviceInvalidated));
  produce();
  // An empty queue yields a default packet, not an error; next_packet_frames tells beforehand
  // whether one is there.
  if (queue_.empty()) return LoopbackPacket{};
  LoopbackPacket p = std::move(queue_.front());
  queue_.erase(queue_.begin());
  return p;
}

core::Result<std::unique_ptr<LoopbackCapture>> LoopbackClient::initialize(const MixFormat& format) const {
  if (faults_.initialize_error) return core::fail(core::ErrorKind::Io, *faults_.initialize_error);
  if (!playback_) return core::fail(core::ErrorKind::Unavailable, "no playback to capture");
  // No device is passed, so this capture hears the same playback but does not end when a render
  // device is invalidated. The start error is handed along and shows up at start(), not here.
  return std::make_unique<LoopbackCapture>(playback_, nullptr, format, faults_.start_error);
}

RenderEndpoint::RenderEndpoint(std::shared_ptr<detail::SimRender> device, std::shared_ptr<detail::Playback> playback)
    : device_(std::move(device)), playback_(std::move(playback)) {}

core::Result<std::string> RenderEndpoint::id() const {
  std::lock_guard lock(device_->mu);
  // The faults are read from the device on each call, so a change through update_render_device
  // also reaches endpoints handed out earlier.
  if (device_->spec.render_faults.id_unreadable) return core::fail(core::ErrorKind::Io, "IMMDevice::GetId failed");
  return device_->spec.id;
}

core::Status RenderEndpoint::activate() const {
  std::lock_guard lock(device_->mu);
  if (device_->spec.render_faults.activate_error) {
    return core::fail(core::ErrorKind::Io, *device_->spec.render_faults.activate_error);
  }
  return core::ok();
}

core::Result<MixFormat> RenderEndpoint::mix_format() const {
  std::lock_guard lock(device_->mu);
  if (device_->spec.render_faults.mix_format_error) {
    return core::fail(core::ErrorKind::Io, *device_->spec.render_faults.mix_format_error);
  }
  return device_->spec.mix_format;
}

core::Result<std::unique_ptr<LoopbackCapture>> RenderEndpoint::initialize_loopback(const MixFormat& format) const {
  std::optional<std::string> start_error;
  {
    // This lock must end before the capture is built, because the LoopbackCapture constructor
    // locks the same mutex to read the generation.
    std::lock_guard lock(device_->mu);
    if (device_->spec.render_faults.initialize_error) {
      return core::fail(core::ErrorKind::Io, *device_->spec.render_faults.initialize_error);
    }
    start_error = device_->spec.render_faults.start_error;
  }
  return std::make_unique<LoopbackCapture>(playback_, device_, format, std::move(start_error));
}

void AudioSystem::play(std::vector<PlaybackSegment> segments) {
  std::lock_guard lock(playback_->mu);
  playback_->segments = std::move(segments);
  // Set under the same lock as the list, so a capture cannot pair new segments with the old start
  // time. The new playback replaces the old one at once.
  playback_->segments_from = playback_->now();
}

double AudioSystem::pace() const { return playback_->pace; }

std::chrono::nanoseconds AudioSystem::now() const { return playback_->now(); }

void AudioSystem::sleep_for(std::chrono::nanoseconds duration) const {
  // Turns simulated time into real time: 1 s at pace 4 sleeps 250 ms.
  std::this_thread::sleep_for(std::chrono::nanoseconds(static_cast<std::int64_t>(double(duration.count()) / playback_->pace)));
}

core::Result<RenderEndpoint> AudioSystem::default_render_endpoint() const {
  std::lock_guard lock(mu_);
  if (options_.default_render_error) return core::fail(core::ErrorKind::Io, *options_.default_render_error);
  // The id may be unset or name a device that does not exist; both end in the not-found failure
  // below. An injected error comes before either.
  if (default_render_id_) {
    for (const auto& r : renders_) {
      std::lock_guard rlock(r->mu);
      if (r->spec.id == *default_render_id_) return RenderEndpoint(r, playback_);
    }
  }
  return core::fail(core::ErrorKind::NotFound, "Element not found. (0x80070490)");
}

void AudioSystem::add_render_device(AudioDevice device) {
  std::lock_guard lock(mu_);
  auto sim = std::make_shared<detail::SimRender>();
  sim->spec = std::move(device);
  // The first device becomes the default even without the flag; later ones take over when flagged.
  // Render changes do not call the device listeners.
  if (!default_render_id_ || sim->spec.is_default) default_render_id_ = sim->spec.id;
  renders_.push_back(std::move(sim));
}

void AudioSystem::update_render_device(AudioDevice device) {
  std::lock_guard lock(mu_);
  for (const auto& r : renders_) {
    std::lock_guard rlock(r->mu);
    // Replaces the whole spec but keeps the generation, so captures already open carry on. An
    // unknown id changes nothing.
    if (r->spec.id == device.id) r->spec = device;
  }
}

void AudioSystem::set_default_render_device(std::optional<std::string> id) {
  std::lock_guard lock(mu_);
  default_render_id_ = std::move(id);
}

void AudioSystem::set_default_render_error(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  options_.default_render_error = std::move(error);
}

void AudioSystem::invalidate_render_device(std::string_view id) {
  std::lock_guard lock(mu_);
  for (const auto& r : renders_) {
    std::lock_guard rlock(r->mu);
    if (r->spec.id == id) ++r->generation;
  }
}

void AudioSystem::set_process_loopback_faults(ProcessLoopbackFaults faults) {
  std::lock_guard lock(mu_);
  options_.process_loopback_faults = std::move(faults);
}

AudioSystemOptions audio_system_options_from_environment() {
  AudioSystemOptions options;
  AudioDevice mic;
  mic.id = "mic-0";
  mic.name = "Microphone";
  mic.is_default = true;
  mic.config = StreamConfig{2, 48000, SampleFormat::F32};
  mic.block_frames = 480;
  // QUELBY_SIM_AUDIO is the name the dictation how-to uses; QUELBY_MIC_WAV
  // the older one. Either makes the default microphone play the file.
  const char* sim = core::env_value("QUELBY_SIM_AUDIO");
  // An empty QUELBY_SIM_AUDIO counts as unset, so the second variable is looked at; `variable`
  // follows the same choice so that the warning names the right one.
  const char* wav = sim && *sim ? sim : core::env_value("QUELBY_MIC_WAV");
  const char* variable = sim && *sim ? "QUELBY_SIM_AUDIO" : "QUELBY_MIC_WAV";
  if (wav && *wav) {
    auto read = read_wav_first_channel(wav);
    if (read) {
      mic.name = "WAV file microphone";
      // The microphone takes on the file's own rate and channel count, so no resampling is needed
      // when a stream is built. The file's first channel is then played on all channels.
      mic.config = StreamConfig{read->channels, read->sample_rate, SampleFormat::F32};
      mic.block_frames = std::max<std::uint32_t>(1, read->sample_rate / 100);
      mic.signal = AudioSignal::wav(wav);
      const char* loop = core::env_value("QUELBY_SIM_AUDIO_LOOP");
      mic.signal.loop = loop && std::string_view(loop) == "1";
    } else {
      // An unusable file does not stop the start: the plain microphone set up above is kept.
      core::log::warn(kAudioLog, "{} ignored: {}", variable, read.error().message);
    }
  }
  options.capture_devices.push_back(std::move(mic));
  if (const char* pace = core::env_value("QUELBY_SIM_AUDIO_PACE"); pace && *pace) {
    char* end = nullptr;
    const double value = std::strtod(pace, &end);
    // The whole text must be a number, so "2x" is refused because parsing stops at the x. A NaN
    // fails both comparisons and is refused as well.
    if (end && *end == '\0' && value >= 0.1 && value <= 100.0) {
      options.pace = value;
    } else {
      core::log::warn(kAudioLog, "QUELBY_SIM_AUDIO_PACE ignored: {} is no number from 0.1 to 100", pace);
    }
  }
  return options;
}

}  // namespace quelby::host
