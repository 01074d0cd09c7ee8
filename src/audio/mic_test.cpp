/*
 * Opens an input stream of its own, measures the incoming samples while they arrive and turns them
 * into levels, a summary and JSON text. mic_test_begin hands out a generation number, and
 * mic_test_run expects that number in its request and compares it with the shared counter on each
 * pass of its loop. The stream's callback and the loop share one guarded sample vector, which is
 * read for the live levels and once more, after the stream is closed, for the summary.
 */
#include "audio/mic_test.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/audio_state.h"
#include "audio/capture.h"
#include "audio/devices.h"
#include "audio/samples.h"
#include "commands/reply.h"
#include "core/guarded.h"
#include "core/log.h"
#include "core/thread.h"
#include "host/audio.h"

namespace quelby::audio {
namespace {

constexpr std::string_view kMicTestLog = "quelby::audio::mic_test";

// A 32-bit float as the front end should read it: its shortest decimal form
// ("0.1", not 0.10000000149011612).
double json_f32(float v) {
  if (!std::isfinite(v)) return v;
  const std::string text = fmt::format("{}", v);
  double out = v;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point t0) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

}  // namespace

std::uint64_t mic_test_duration_ms(std::optional<std::uint64_t> requested) {
  // An absent request gives 2000, a request of 0 gives 500 and one of 60000 gives 5000.
  return std::clamp(requested.value_or(kMicTestDefaultMs), kMicTestMinMs, kMicTestMaxMs);
}

// One twelfth of a second is about 83 ms, close to one 80 ms tick: 4000 samples at 48000 Hz. Rates
// under 1920 Hz get the minimum of 160.
std::size_t mic_test_level_window(std::uint32_t rate) { return std::max<std::size_t>(rate / 12, 160); }

PeakRms mic_test_peak_rms(std::span<const float> samples) {
  PeakRms out;
  for (float s : samples) out.peak = std::max(out.peak, std::fabs(s));
  out.rms = samples_std_dev(samples);
  return out;
}

PeakRms mic_test_window_level(std::span<const float> recorded, std::uint32_t rate) {
  // Early ticks may hold less than a window; without the min, the subtraction below would wrap
  // around. With 1000 samples at 48000 Hz, all 1000 are measured.
  const std::size_t w = std::min(mic_test_level_window(rate), recorded.size());
  return mic_test_peak_rms(recorded.subspan(recorded.size() - w));
}

MicTestResult mic_test_summary(std::span<const float> recorded, std::uint32_t rate, std::uint64_t total_ms,
                               std::string device_label) {
  MicTestResult r;
  const auto pr = mic_test_peak_rms(recorded);
  r.peak = pr.peak;
  r.rms = pr.rms;
  r.samples = recorded.size();
  // The time comes from the samples received, not from the clock: 24000 samples at 16000 Hz give
  // 1500 ms, even if the test ran longer.
  r.duration_ms = rate == 0 ? total_ms : r.samples * 1000 / rate;
  // Both limits must be passed. A constant offset of 0.2 has a peak of 0.2 but a deviation of 0,
  // so it does not count as audio.
  r.has_audio = r.rms > 0.003f && r.peak > 0.005f;
  r.device_label = std::move(device_label);
  return r;
}

std::string mic_test_level_json(const MicTestLevel& level) {
  nlohmann::ordered_json j{{"peak", json_f32(level.peak)},
                           {"rms", json_f32(level.rms)},
                           {"elapsed_ms", level.elapsed_ms},
                           {"total_ms", level.total_ms}};
  auto text = commands::encode_json(j);
  return text ? *text : "null";
}

std::string mic_test_result_json(const MicTestResult& result) {
  nlohmann::ordered_json j{{"peak", json_f32(result.peak)},         {"rms", json_f32(result.rms)},
                           {"samples", result.samples},             {"duration_ms", result.duration_ms},
                           {"has_audio", result.has_audio},         {"device_label", result.device_label}};
  auto text = commands::encode_json(j);
  return text ? *text : "null";
}

core::Result<std::uint64_t> mic_test_begin(AudioState& audio, bool meeting_active) {
  if (audio.capture.recording->load()) {
    return core::fail(core::ErrorKind::Invalid, "A recording is already active — stop it before testing.");
  }
  if (meeting_active) {
    return core::fail(core::ErrorKind::Invalid, "A meeting is active — stop it before testing the mic.");
  }
  // The refusals come first, so a refused start leaves the counter, and with it a running test,
  // alone. fetch_add answers the old value, hence the + 1.
  return audio.mic_test_generation.fetch_add(1) + 1;
}

core::Result<MicTestResult> mic_test_run(AudioState& audio, const MicTestRequest& request,
                                         const std::function<void(const MicTestLevel&)>& on_level,
                                         std::stop_token stop) {
  const std::uint64_t total = mic_test_duration_ms(request.duration_ms);
  const auto current = [&] { return audio.mic_test_generation.load() == request.generation; };

  std::optional<std::string_view> wanted;
  // This view points into `request`, which must outlive the call.
  if (request.device) wanted = *request.device;
  auto device = select_input_device(*audio.devices, wanted);
  if (!device) return core::fail(device.error());
  auto name = device->name();
  std::string label = name ? *name : "<unknown>";

  auto config = device->default_input_config();
  if (!config) return core::fail(core::ErrorKind::Io, "Failed to read default input config for mic test");
  // Rejecting other formats here is what lets the callback below treat everything that is not I16
  // as float.
  if (config->format != host::SampleFormat::I16 && config->format != host::SampleFormat::F32) {
    return core::fail(core::ErrorKind::Invalid, fmt::format("Unsupported sample format for mic test: {}",
                                                            host::sample_format_name(config->format)));
  }

  // The callback captures a copy of `sink`, but both copies point to the same vector through the
  // shared pointer.
  PlainCaptureTarget sink{std::make_shared<core::Guarded<std::vector<float>>>(), config->channels};
  auto stream = device->build_input_stream(
      *config,
      [sink](const host::InputBlock& block) {
        if (block.format == host::SampleFormat::I16) {
          plain_capture_callback_i16(sink, block.as<std::int16_t>());
        } else {
          plain_capture_callback(sink, block.as<float>());
        }
      },
      plain_capture_error_callback);
  if (!stream) return core::fail(stream.error());
  if (auto played = (*stream)->play(); !played) {
    return core::fail(core::ErrorKind::Io, "Failed to start mic test stream");
  }

  const auto t0 = std::chrono::steady_clock::now();
  const auto rate = config->sample_rate;
  // The time is checked before the sleep, so the last level can lie past the total: with 500 ms
  // and exact ticks, the pass begun at 480 reports 560.
  while (whole_ms_since(t0) < total && current()) {
    if (!core::sleep_or_stop(kMicTestTick, stop)) break;
    const auto recorded = sink.target->get();
    const auto pr = mic_test_window_level(recorded, rate);
    const MicTestLevel level{pr.peak, pr.rms, whole_ms_since(t0), total};
    // The generation may have moved on during the sleep. A worker then stays silent, while another
    // caller still gets this one level before the loop ends.
    if (request.worker && !current()) continue;
    on_level(level);
  }
  // A test that was cancelled or stopped also comes through here and answers a summary of what it
  // has, not an error.
  stream->reset();
  const auto recorded = sink.target->get();
  return mic_test_summary(recorded, rate, total, std::move(label));
}

}  // namespace quelby::audio
