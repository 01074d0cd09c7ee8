#pragma once
// The audio stand-in: simulated capture devices (native rate, channel count,
// sample format and block size, fed from a WAV file or a generated signal)
// with input streams whose data and error callbacks run on the stand-in's own
// capture thread, the render devices, and the process-loopback capture of the
// simulated playback mix. Faults are injected per device: at the
// configuration query, at stream build, at start, and mid-stream (a device
// that vanishes). Activation of a loopback client completes asynchronously,
// as the real one does, so its caller waits with a bound.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/result.h"

namespace quelby::host {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...
std::string_view sample_format_name(SampleFormat format);
std::size_t sample_format_bytes(SampleFormat format);

struct StreamConfig {
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 48000;
  SampleFormat format = SampleFormat::F32;
  bool operator==(const StreamConfig&) const = default;
};

// What a simulated microphone hears.
struct AudioSignal {
  enum class Kind {
    Silence,
    Tone,      // a sine of `frequency` Hz at `amplitude`
    Counting,  // frame k of the device's timeline carries the value k (see below)
    Samples,   // `samples` (mono, at the device rate) once, then silence
    WavFile,   // the first channel of `wav_path` once, then silence
  };
  Kind kind = Kind::Silence;
  double frequency = 440.0;
  double amplitude = 0.5;
  std::vector<float> samples;
  std::filesystem::path wav_path;
  bool loop = false;  // Samples, WavFile: over and over rather than once

  static AudioSignal silence() { return {}; }
  static AudioSignal tone(double frequency, double amplitude);
  // Float formats carry k itself, integer formats k modulo their positive
  // range; channel c > 0 carries the negated value, so a caller that mixes
  // channels up shows it.
  static AudioSignal counting();
  static AudioSignal of_samples(std::vector<float> samples);
  static AudioSignal wav(std::filesystem::path path);
};

// Faults a simulated device shows.
struct AudioDeviceFaults {
  bool name_unreadable = false;
  bool configs_unreadable = false;                // then it is no input device
  std::optional<std::string> default_config_error;
  std::optional<std::string> build_error;
  std::optional<std::string> start_error;
  // After this many blocks the device vanishes: the error callback gets
  // `vanish_error` and no block follows.
  std::optional<std::uint64_t> vanish_after_blocks;
  std::string vanish_error = "The audio device has been invalidated (device unplugged)";
};

// A render endpoint's mix format as the audio engine describes it.
struct MixFormat {
  std::uint16_t tag = 0xFFFE;  // 1 PCM, 3 IEEE float, 0xFFFE extensible
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 48000;
  std::uint16_t block_align = 8;  // bytes per frame
  std::uint16_t bits = 32;        // bits per sample
  enum class SubFormat { Float, Pcm, Other };
  SubFormat sub_format = SubFormat::Float;  // what an extensible format names
};

// Faults of a render endpoint, by the step that shows them.
struct RenderEndpointFaults {
  bool id_unreadable = false;
  std::optional<std::string> activate_error;
  std::optional<std::string> mix_format_error;
  std::optional<std::string> initialize_error;
  std::optional<std::string> start_error;
};

struct AudioDevice {
  std::string id;
  std::string name;
  bool is_default = false;  // the system default capture device at start
  // Capture devices: the default input configuration and the block size the
  // device delivers in frames.
  StreamConfig config;
  std::uint32_t block_frames = 480;
  AudioSignal signal;
  AudioDeviceFaults faults;
  // Render devices: the mix format and the loopback faults.
  MixFormat mix_format;
  RenderEndpointFaults render_faults;
};

// One stretch of what the computer plays, as loopback capture hears it.
struct PlaybackSegment {
  enum class Kind {
    Sound,          // `samples` (mono at `sample_rate`) in packets
    Nothing,        // no packets at all: the engine signals nothing
    SilentPackets,  // packets flagged silent
    ZeroPackets,    // packets of zeros not flagged silent (an app that opts out)
  };
  Kind kind = Kind::Nothing;
  std::vector<float> samples;
  std::uint32_t sample_rate = 16000;
  std::chrono::milliseconds duration{0};  // the kinds without samples

  static PlaybackSegment sound(std::vector<float> samples, std::uint32_t sample_rate);
  static PlaybackSegment nothing(std::chrono::milliseconds duration);
  static PlaybackSegment silent_packets(std::chrono::milliseconds duration);
  static PlaybackSegment zero_packets(std::chrono::milliseconds duration);
  std::chrono::nanoseconds length() const;
};

// Faults of the process-loopback client after its activation.
struct ProcessLoopbackFaults {
  std::optional<std::string> initialize_error;
  std::optional<std::string> start_error;
};

// How the simulated system answers a process-loopback activation.
enum class LoopbackActivation {
  Succeed,  // a client is handed over
  Fail,     // the activation completes with an error
  Never,    // the completion never arrives (a stuck audio service)
};

struct AudioSystemOptions {
  std::vector<AudioDevice> capture_devices;
  std::vector<AudioDevice> render_devices;
  LoopbackActivation process_loopback = LoopbackActivation::Succeed;
  ProcessLoopbackFaults process_loopback_faults;
  // The default render endpoint at start (else the first render device);
  // an error here fails every request for it.
  std::optional<std::string> default_render_id;
  std::optional<std::string> default_render_error;
  // Streams deliver at `pace` times real time (block spacing divided by it).
  double pace = 1.0;
  std::optional<std::string> enumeration_error;
};

// One interleaved block of a stream's format: `samples` values (frames x
// channels) in `bytes`.
struct InputBlock {
  SampleFormat format = SampleFormat::F32;
  std::span<const std::byte> bytes;
  std::size_t samples = 0;
  // When the stand-in handed the block over, for latency measurements.
  std::chrono::steady_clock::time_point delivered_at;

  template <class T>
  std::span<const T> as() const {
    return {reinterpret_cast<const T*>(bytes.data()), samples};
  }
};

using InputDataCallback = std::function<void(const InputBlock&)>;
using InputErrorCallback = std::function<void(const std::string&)>;

namespace detail {
struct SimDevice;
struct StreamCore;
struct SimRender;
struct Playback;
}  // namespace detail

// One packet of a loopback capture: `frames` frames in the capture's format.
struct LoopbackPacket {
  std::uint32_t frames = 0;
  bool silent = false;  // flagged silent: the bytes carry nothing
  std::vector<std::byte> bytes;
};

// A loopback capture stream (audio client, capture service and event in
// one). Packets of 10 ms come on the simulated timeline while it runs and
// the playback has something in them; reads after the device was
// invalidated fail with AUDCLNT_E_DEVICE_INVALIDATED.
class LoopbackCapture {
public:
  LoopbackCapture(std::shared_ptr<detail::Playback> playback, std::shared_ptr<detail::SimRender> device,
                  MixFormat format, std::optional<std::string> start_error);
  ~LoopbackCapture();
  LoopbackCapture(const LoopbackCapture&) = delete;
  LoopbackCapture& operator=(const LoopbackCapture&) = delete;

  const MixFormat& format() const { return format_; }
  core::Status start();
  void stop();
  // The event: true as soon as a packet waits (or a read would fail), false
  // after `timeout` of simulated time without one.
  bool wait_for_packet(std::chrono::milliseconds timeout);
  // Frames of the next packet, 0 when none waits.
  core::Result<std::uint32_t> next_packet_frames();
  core::Result<LoopbackPacket> read_packet();

private:
  void produce();
  bool invalidated() const;

  std::shared_ptr<detail::Playback> playback_;
  std::shared_ptr<detail::SimRender> device_;  // null for process loopback
  MixFormat format_;
  std::optional<std::string> start_error_;
  std::uint64_t generation_ = 0;
  bool running_ = false;
  std::chrono::nanoseconds started_at_{0};  // simulated
  std::uint64_t produced_frames_ = 0;
  std::vector<LoopbackPacket> queue_;
};

// The default render endpoint as one request found it.
class RenderEndpoint {
public:
  RenderEndpoint(std::shared_ptr<detail::SimRender> device, std::shared_ptr<detail::Playback> playback);
  core::Result<std::string> id() const;
  core::Status activate() const;
  core::Result<MixFormat> mix_format() const;
  // Shared-mode loopback in `format`.
  core::Result<std::unique_ptr<LoopbackCapture>> initialize_loopback(const MixFormat& format) const;

private:
  std::shared_ptr<detail::SimRender> device_;
  std::shared_ptr<detail::Playback> playback_;
};

// A running (or built) input stream; releasing it stops the device stream
// and ends its capture thread.
class InputStream {
public:
  explicit InputStream(std::shared_ptr<detail::StreamCore> core);
  ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  core::Status play();

private:
  std::shared_ptr<detail::StreamCore> core_;
};

// A handle to a capture device.
class InputDevice {
public:
  explicit InputDevice(std::shared_ptr<detail::SimDevice> device);

  std::string id() const;
  core::Result<std::string> name() const;
  core::Result<std::vector<StreamConfig>> supported_input_configs() const;
  core::Result<StreamConfig> default_input_config() const;
  // The furthest frame any stream of the device has delivered so far.
  std::uint64_t delivered_frames() const;
  // The stream's config must be one the device supports.
  core::Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, InputDataCallback data,
                                                                InputErrorCallback error) const;

private:
  std::shared_ptr<detail::SimDevice> device_;
};

// A process-loopback capture client; releasing the last reference frees it.
class LoopbackClient {
public:
  explicit LoopbackClient(pid_t pid, std::shared_ptr<detail::Playback> playback = nullptr,
                          ProcessLoopbackFaults faults = {})
      : pid_(pid), playback_(std::move(playback)), faults_(std::move(faults)) {}
  pid_t pid() const { return pid_; }
  // Shared-mode loopback in `format` (the playback mix, without this process).
  core::Result<std::unique_ptr<LoopbackCapture>> initialize(const MixFormat& format) const;

private:
  pid_t pid_;
  std::shared_ptr<detail::Playback> playback_;
  ProcessLoopbackFaults faults_;
};

using LoopbackCompletion = std::function<void(core::Result<std::shared_ptr<LoopbackClient>>)>;

class AudioSystem {
public:
  explicit AudioSystem(AudioSystemOptions options = {});
  ~AudioSystem();
  AudioSystem(const AudioSystem&) = delete;
  AudioSystem& operator=(const AudioSystem&) = delete;

  std::vector<AudioDevice> capture_devices() const;
  std::vector<AudioDevice> render_devices() const;

  // The device layer as capture uses it.
  std::optional<InputDevice> default_input_device() const;
  // Capture devices that report at least one configuration, in list order.
  core::Result<std::vector<InputDevice>> input_devices() const;

  // Changes of the simulated system; each notifies the device listeners.
  void add_capture_device(AudioDevice device);
  void remove_capture_device(std::string_view id);  // its running streams vanish
  void set_default_capture_device(std::optional<std::string> id);
  void set_enumeration_error(std::optional<std::string> error);
  using DeviceListener = std::function<void()>;
  std::uint64_t listen_device_changes(DeviceListener listener);
  void unlisten_device_changes(std::uint64_t id);

  // Starts activating a loopback client for the process `pid`; `done` is
  // called once, possibly on another thread, or never (LoopbackActivation::Never).
  void activate_process_loopback(pid_t pid, LoopbackCompletion done);

  void set_process_loopback(LoopbackActivation mode);
  void set_process_loopback_faults(ProcessLoopbackFaults faults);
  // Activations started so far.
  std::uint64_t activations() const;

  // What the computer plays from now on, segment after segment; nothing after.
  void play(std::vector<PlaybackSegment> segments);
  // The simulated clock (real time times the pace) since the system was made,
  // and a sleep on it.
  double pace() const;
  std::chrono::nanoseconds now() const;
  void sleep_for(std::chrono::nanoseconds duration) const;

  // The default render endpoint of the console role.
  core::Result<RenderEndpoint> default_render_endpoint() const;
  void add_render_device(AudioDevice device);
  // Replaces the device of the same id (its format, faults).
  void update_render_device(AudioDevice device);
  void set_default_render_device(std::optional<std::string> id);
  void set_default_render_error(std::optional<std::string> error);
  // Captures opened on the device so far fail their next read.
  void invalidate_render_device(std::string_view id);

private:
  void notify_changes();

  mutable std::mutex mu_;
  AudioSystemOptions options_;
  std::vector<std::shared_ptr<detail::SimDevice>> devices_;
  std::optional<std::string> default_id_;
  std::uint64_t activations_ = 0;
  std::shared_ptr<detail::Playback> playback_;
  std::vector<std::shared_ptr<detail::SimRender>> renders_;
  std::optional<std::string> default_render_id_;
  std::uint64_t next_listener_ = 1;
  std::vector<std::pair<std::uint64_t, DeviceListener>> listeners_;
  // Completions that never come are kept so their waiters' state lives on.
  std::vector<LoopbackCompletion> stuck_;
};

inline constexpr std::chrono::milliseconds kLoopbackActivationTimeout{3000};

// True when a process-loopback capture client for this process could be had
// within `timeout` (the client is released at once); false on an error or a
// time-out. Never fails and keeps no state.
bool process_loopback_available(AudioSystem& audio, std::chrono::milliseconds timeout = kLoopbackActivationTimeout);

// What the running program sees: one default microphone, "Microphone"
// (48 kHz stereo float, 10 ms blocks) that hears silence, or, when
// QUELBY_SIM_AUDIO (or QUELBY_MIC_WAV) names a WAV file, "WAV file microphone" at the file's rate
// that plays the file once and then hears silence (over and over when
// QUELBY_SIM_AUDIO_LOOP is "1"). QUELBY_SIM_AUDIO_PACE (a number from 0.1 to
// 100) runs the simulated clock that many times faster.
AudioSystemOptions audio_system_options_from_environment();

// Mono float samples of a PCM (8/16/24/32-bit) or float WAV file: its first
// channel, and its rate and channel count.
struct WavSamples {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::vector<float> first_channel;
};
core::Result<WavSamples> read_wav_first_channel(const std::filesystem::path& path);

}  // namespace quelby::host
