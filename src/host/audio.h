#pragma once
// The audio stand-in: the capture devices the system lists and the
// process-loopback capture of the simulated playback mix. Activation of a
// loopback client completes asynchronously, as the real one does, so its
// caller waits with a bound.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/result.h"

namespace quelby::host {

struct AudioDevice {
  std::string id;
  std::string name;
  bool is_default = false;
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
  AudioSystem(const AudioSystem&) = delete;
  AudioSystem& operator=(const AudioSystem&) = delete;

  std::vector<AudioDevice> capture_devices() const;
  std::vector<AudioDevice> render_devices() const;

  // Starts activating a loopback client for the process `pid`; `done` is
  // called once, possibly on another thread, or never (LoopbackActivation::Never).
  void activate_process_loopback(pid_t pid, LoopbackCompletion done);

  void set_process_loopback(LoopbackActivation mode);
  // Activations started so far.
  std::uint64_t activations() const;

private:
  mutable std::mutex mu_;
  AudioSystemOptions options_;
  std::uint64_t activations_ = 0;
  // Completions that never come are kept so their waiters' state lives on.
  std::vector<LoopbackCompletion> stuck_;
};

inline constexpr std::chrono::milliseconds kLoopbackActivationTimeout{3000};

// True when a process-loopback capture client for this process could be had
// within `timeout` (the client is released at once); false on an error or a
// time-out. Never fails and keeps no state.
bool process_loopback_available(AudioSystem& audio, std::chrono::milliseconds timeout = kLoopbackActivationTimeout);

}  // namespace quelby::host
