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
}  // namespace detail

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
  // The stream's config must be one the device supports.
  core::Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, InputDataCallback data,
                                                                InputErrorCallback error) const;

private:
  std::shared_ptr<detail::SimDevice> device_;
};

// A process-loopback capture client; releasing the last reference frees it.
class LoopbackClient {
public:
  explicit LoopbackClient(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }

private:
  pid_t pid_;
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
  // Activations started so far.
  std::uint64_t activations() const;

private:
  void notify_changes();

  mutable std::mutex mu_;
  AudioSystemOptions options_;
  std::vector<std::shared_ptr<detail::SimDevice>> devices_;
  std::optional<std::string> default_id_;
  std::uint64_t activations_ = 0;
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
// that plays the file once and then hears silence.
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
