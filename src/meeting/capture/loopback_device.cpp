/*
 * Picks an input device that carries the playback mix by its name and records it as a capture
 * whose list gets one mono sample per frame, at the device's own rate. The start function finds
 * the device, checks its format, opens the stream and hands it to a keeper thread. The stream
 * callback, the keeper and the capture's threads object share one running flag: once it is
 * cleared, the callback drops its blocks and the keeper releases the stream.
 */
#include "meeting/capture/loopback_device.h"

#include <array>
#include <string_view>
#include <thread>

#include "audio/sinc_resampler.h"
#include "core/log.h"
#include "core/text.h"
#include "meeting/capture/capture_threads.h"

namespace quelby::meeting {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLoopbackLog = "quelby_lib::meeting::capture";

constexpr std::string_view kNoDevice =
    "No system audio loopback device found. On Windows, enable 'Stereo Mix' in Sound Control Panel → Recording → "
    "right-click → Show Disabled Devices → Stereo Mix → Enable. If your hardware doesn't expose Stereo Mix (most "
    "modern laptops don't), install VB-Audio Cable (free, https://vb-audio.com/Cable/) and select 'CABLE Output' as "
    "the system audio source. Native WASAPI loopback (no third-party tools) is on the roadmap.";

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

std::optional<std::string_view> loopback_marker_rule(std::string_view device_name) {
  const std::string name = core::text::to_lower_or_same(device_name);
  if (name.ends_with(".monitor")) return "monitor";
  // "Virtual Microphone" skips the markers and ends up matching nothing, while "VB-Audio Virtual
  // Cable" gives "virtual". The ".monitor" ending is tested first, so it wins even in a name with
  // "microphone". The views returned point at literals and outlive the lowered name.
  if (!contains(name, "microphone")) {
    for (std::string_view marker : {"blackhole", "soundflower", "loopback", "virtual"})
      if (contains(name, marker)) return "virtual";
  }
  if (contains(name, "stereo mix")) return "loopback";
  return std::nullopt;
}

core::Result<CaptureDeviceInfo> find_loopback_input_device(std::span<const CaptureDeviceInfo> devices) {
  for (const auto& device : devices)
    if (loopback_marker_rule(device.name)) return device;
  return core::fail(core::ErrorKind::NotFound, std::string(kNoDevice));
}

core::Result<host::InputDevice> find_loopback_input_device(const host::AudioSystem& audio) {
  auto devices = audio.input_devices();
  if (!devices) {
    core::Error e(devices.error().kind, "Failed to enumerate audio input devices");
    e.cause = std::make_shared<const core::Error>(devices.error());
    return core::fail(std::move(e));
  }
  for (const auto& device : *devices) {
    auto name = device.name();
    // A device whose name cannot be read is passed over, so that one entry does not end the
    // search.
    if (!name) continue;
    const auto rule = loopback_marker_rule(*name);
    if (!rule) continue;
    core::log::info(kLoopbackLog, "[Quelby] System audio: found {} device '{}'", *rule, *name);
    return device;
  }
  return core::fail(core::ErrorKind::NotFound, std::string(kNoDevice));
}

core::Result<NativeSystemCapture> loopback_device_capture_start(const host::AudioSystem& audio) {
  auto device = find_loopback_input_device(audio);
  if (!device) return core::fail(device.error());
  auto config = device->default_input_config();
  if (!config) {
    core::Error e(config.error().kind, "Failed to get loopback device config");
    e.cause = std::make_shared<const core::Error>(config.error());
    return core::fail(std::move(e));
  }
  NativeSystemCapture capture;
  capture.backend = SystemAudioBackend::InputDevice;
  capture.sample_rate = config->sample_rate;
  capture.resampler = std::make_shared<audio::ResamplerCache>();
  // The callback treats whatever is not I16 as float, so other formats have to be refused before
  // the stream is built.
  if (config->format != host::SampleFormat::I16 && config->format != host::SampleFormat::F32) {
    return core::fail(core::ErrorKind::Invalid,
                      "Unsupported system audio sample format: " + std::string(host::sample_format_name(config->format)));
  }
  // No channels would never advance the frame loop.
  if (config->channels == 0) return core::fail(core::ErrorKind::Invalid, "Unsupported system audio channel count: 0");
  const std::uint16_t channels = config->channels;
  // The callback runs after this function has returned, so it holds its own shared pointers and
  // not the local capture.
  auto running = capture.running;
  auto samples = capture.samples;
  auto on_data = [running, samples, channels](const host::InputBlock& block) {
    if (!running->load()) return;
    std::lock_guard lock(samples->mutex);
    // A stereo I16 block of 960 values gives 480 samples, and the pair 32767, 0 gives 0.5. A
    // cut-off last frame is still divided by the full channel count, so its absent channels count
    // as silence.
    auto mix = [&](auto values, float scale) {
      for (std::size_t at = 0; at < values.size(); at += channels) {
        const std::size_t end = std::min(values.size(), at + channels);
        float sum = 0.0f;
        for (std::size_t i = at; i < end; ++i) sum += float(values[i]) / scale;
        samples->value.push_back(sum / float(channels));
      }
    };
    if (block.format == host::SampleFormat::I16) mix(block.as<std::int16_t>(), 32767.0f);
    else mix(block.as<float>(), 1.0f);
  };
  auto on_error = [](const std::string& error) {
    core::log::error(kLoopbackLog, "[Quelby] System audio stream error: {}", error);
  };
  auto stream = device->build_input_stream(*config, on_data, on_error);
  if (!stream) return core::fail(stream.error());
  if (auto played = (*stream)->play(); !played) {
    core::Error e(played.error().kind, "Failed to start system audio stream");
    e.cause = std::make_shared<const core::Error>(played.error());
    return core::fail(std::move(e));
  }
  // The stream has a single owner; the shared holder lets the keeper's lambda be copied and still
  // reset that one stream.
  auto kept = std::make_shared<std::unique_ptr<host::InputStream>>(std::move(*stream));
  // The flag is polled, so the stream is released up to about 100 ms after a stop.
  core::Worker keeper("loopback-keeper", [running, kept](std::stop_token stop) {
    while (running->load() && !stop.stop_requested()) std::this_thread::sleep_for(100ms);
    kept->reset();  // dropping the stream stops the device
  });
  capture.threads = std::make_shared<CaptureThreads>(capture.running, std::move(keeper));
  return capture;
}

}  // namespace quelby::meeting
