#include "host/audio.h"

#include <unistd.h>

#include <condition_variable>
#include <optional>
#include <utility>

namespace quelby::host {

AudioSystem::AudioSystem(AudioSystemOptions options) : options_(std::move(options)) {}

std::vector<AudioDevice> AudioSystem::capture_devices() const {
  std::lock_guard lock(mu_);
  return options_.capture_devices;
}

std::vector<AudioDevice> AudioSystem::render_devices() const {
  std::lock_guard lock(mu_);
  return options_.render_devices;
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
      stuck_.push_back(std::move(done));
      return;
    }
  }
  if (mode == LoopbackActivation::Succeed) {
    done(std::make_shared<LoopbackClient>(pid));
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
      if (!wait->obtained) wait->obtained = ok;
    }
    wait->cv.notify_all();
  });
  std::unique_lock lock(wait->mu);
  if (!wait->cv.wait_for(lock, timeout, [&] { return wait->obtained.has_value(); })) return false;
  return *wait->obtained;
}

}  // namespace quelby::host
