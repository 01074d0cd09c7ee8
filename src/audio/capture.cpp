/*
 * Runs microphone capture: a start opens the device, its data callbacks reduce each block to one
 * channel and append it to the shared buffer, and a session thread takes over the running stream.
 * The threads share their state through atomics and mutex-guarded values. Each start takes a new
 * session number, which callbacks compare with the counter so that a replaced session can no
 * longer write. Stopping only clears the recording flag; the samples stay in the buffer for a
 * later copy at 16 kHz. Separate threads poll the measured level every 100 ms and send it to the
 * app as filtered events.
 */
#include "audio/capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "audio/devices.h"
#include "audio/samples.h"
#include "audio/session_thread.h"
#include "core/log.h"
#include "core/thread.h"

namespace quelby::audio {

namespace {
constexpr std::string_view kCaptureLog = "quelby_lib::audio";
constexpr std::chrono::milliseconds kLevelTick{100};

long long ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// Both tests are needed: after a stop and a quick restart the flag is true again, and only the
// number tells the old stream from the new one.
bool sink_accepts(const SessionSink& sink) {
  return sink.recording->load() && sink.session_counter->load() == sink.session;
}

// The session number is checked again under the buffer lock: a block that
// passed the first check just before a newer start would otherwise land in
// the newer session's freshly emptied buffer.
void append_block(const SessionSink& sink, std::span<const float> mono) {
  if (mono.empty()) return;
  std::lock_guard lock(sink.buffer->mutex);
  if (sink.session_counter->load() != sink.session) return;
  sink.buffer->value.insert(sink.buffer->value.end(), mono.begin(), mono.end());
}
}  // namespace

// A channel count of 0 is treated as 1, which keeps the step and the division valid. A stereo
// block of 7 samples takes indexes 0, 2, 4 and 6, matching the reserved (7 + 1) / 2 = 4. The
// previous content of the output is discarded.
void first_channel_into(std::span<const float> block, std::uint16_t channels, std::vector<float>& out) {
  const std::size_t c = std::max<std::uint16_t>(1, channels);
  out.clear();
  out.reserve((block.size() + c - 1) / c);
  for (std::size_t i = 0; i < block.size(); i += c) out.push_back(block[i]);
}

void first_channel_into(std::span<const std::int16_t> block, std::uint16_t channels, std::vector<float>& out) {
  const std::size_t c = std::max<std::uint16_t>(1, channels);
  out.clear();
  out.reserve((block.size() + c - 1) / c);
  // Dividing by 32767 maps the positive peak to exactly 1.0, while -32768 comes out slightly below
  // -1.0, so readers must not assume a strict [-1, 1] range.
  for (std::size_t i = 0; i < block.size(); i += c) out.push_back(static_cast<float>(block[i] / 32767.0));
}

// The lock is the one audio_capture_start holds while rebuilding the chain, so a block never runs
// through a half-built one. A processing error costs only a warning: the caller still appends the
// block, and no audio is lost.
void run_chain(const SessionSink& sink, std::vector<float>& mono) {
  if (mono.empty() || !sink.chain_active->load() || !sink.mic_dsp) return;
  std::lock_guard lock(sink.mic_dsp->mutex);
  if (auto processed = mic_dsp_process(sink.mic_dsp->value, mono); !processed) {
    core::log::warn(kCaptureLog, "[Quelby] mic DSP process error: {}; passing untouched buffer through",
                    processed.error().message);
  }
}

void input_stream_data_callback(const SessionSink& sink, std::span<const float> block) {
  if (!sink_accepts(sink) || block.empty()) return;
  // The chain flag is read again in run_chain. If it goes off between the two reads, the block is
  // merely copied and appended unprocessed.
  if (sink.channels <= 1 && !sink.chain_active->load()) {
    // Mono without a chain: straight from the device's block.
    append_block(sink, block);
    return;
  }
  std::vector<float> mono;
  first_channel_into(block, sink.channels, mono);
  run_chain(sink, mono);
  append_block(sink, mono);
}

void input_stream_data_callback_i16(const SessionSink& sink, std::span<const std::int16_t> block) {
  if (!sink_accepts(sink) || block.empty()) return;
  std::vector<float> mono;
  first_channel_into(block, sink.channels, mono);
  run_chain(sink, mono);
  append_block(sink, mono);
}

void input_stream_error_callback(const std::string& error) { core::log::error(kCaptureLog, "Audio stream error: {}", error); }

// The channel is picked out before the lock is taken, so readers of the target wait only for the
// append.
void plain_capture_callback(const PlainCaptureTarget& sink, std::span<const float> block) {
  std::vector<float> mono;
  first_channel_into(block, sink.channels, mono);
  std::lock_guard lock(sink.target->mutex);
  sink.target->value.insert(sink.target->value.end(), mono.begin(), mono.end());
}

void plain_capture_callback_i16(const PlainCaptureTarget& sink, std::span<const std::int16_t> block) {
  std::vector<float> mono;
  first_channel_into(block, sink.channels, mono);
  std::lock_guard lock(sink.target->mutex);
  sink.target->value.insert(sink.target->value.end(), mono.begin(), mono.end());
}

void plain_capture_error_callback(const std::string& error) {
  core::log::error(kCaptureLog, "[mic-test] stream error: {}", error);
}

void audio_capture_stop(CaptureState& capture) { capture.recording->store(false); }

// Blocks the caller for at least 100 ms, which gives a callback that had already passed the flag
// check time to append its block. Works on a copy, so the recording stays in the buffer until the
// next start clears it. Audio already at 16 kHz, or an empty buffer, skips the resampler.
std::vector<float> recorder_take_samples_16k(CaptureState& capture) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<float> copy = capture.buffer->get();
  const std::uint32_t rate = capture.sample_rate->load();
  if (rate == 16000 || copy.empty()) return copy;
  return whole_buffer_to_16k(*capture.resampler_cache, rate, copy);
}

core::Status audio_capture_start(AudioState& audio, std::optional<std::string_view> microphone) {
  using clock = std::chrono::steady_clock;
  CaptureState& cap = audio.capture;
  // 1. From here on every older session drops its blocks.
  const std::uint64_t session = cap.session_counter->fetch_add(1) + 1;
  {
    std::lock_guard lock(cap.buffer->mutex);
    // Clearing comes after the counter was raised: an older callback waiting for this lock then
    // fails its second check and cannot refill the buffer.
    cap.buffer->value.clear();
    cap.buffer->dropped = 0;
    // Room for one minute at the rate stored by an earlier start, since this device's rate is not
    // known yet: 48000 gives 2,880,000 samples. Clearing keeps the capacity, so later starts
    // seldom allocate.
    const std::size_t wanted = std::size_t(60) * cap.sample_rate->load();
    if (cap.buffer->value.capacity() < wanted) cap.buffer->value.reserve(wanted);
  }
  // Set before the stream exists, because callbacks drop blocks while it is false and the first
  // audio would be lost. Nothing below sets it again, so a stop that arrives during a slow start
  // is kept.
  cap.recording->store(true);
  cap.speech_detected->store(false);
  cap.no_speech->store(false);
  cap.level->store(0.0f);
  {
    std::lock_guard lock(cap.resampler_cache->mu);
    cap.resampler_cache->resampler.reset();
  }

  // The auto-stop request belongs to this start whatever happens, and a
  // failed start must not leave the flag set for the next caller to trip over.
  std::optional<AutoStopConfig> auto_stop;
  bool started = false;
  // Runs on every way out, including an exception, and does its work unless the last step marked
  // the start as successful. A new early return therefore needs no cleanup of its own.
  struct OnExit {
    std::function<void()> fn;
    ~OnExit() { fn(); }
  } on_exit{[&] {
    if (started) return;
    {
      std::lock_guard lock(cap.auto_stop_request->mutex);
      cap.auto_stop_request->value.reset();
    }
    // Without the comparison, a slow failing start would switch off the recording of a session
    // begun in the meantime.
    if (cap.session_counter->load() == session) cap.recording->store(false);
  }};

  const auto t0 = clock::now();
  auto device = select_input_device(*audio.devices, microphone);
  if (!device) return core::fail(device.error());
  const auto t1 = clock::now();
  auto config = device->default_input_config();
  if (!config) return core::fail(config.error());
  const auto t2 = clock::now();
  // Must hold the device's real rate before samples arrive, as recorder_take_samples_16k uses it
  // to choose the conversion.
  cap.sample_rate->store(config->sample_rate);
  {
    // The switches are fetched before locking, so the supplied function never runs under the
    // chain's mutex. The chain is built before the stream plays, so the first block already finds
    // it in place.
    const MicDspSwitches switches = audio.mic_dsp_switches ? audio.mic_dsp_switches() : MicDspSwitches{};
    std::lock_guard lock(cap.mic_dsp->mutex);
    mic_dsp_build(cap.mic_dsp->value, config->sample_rate, switches, *cap.chain_active);
  }

  // The lambdas below copy this sink, so each callback shares ownership of the state and keeps its
  // own session number, independent of this function's locals.
  SessionSink sink{cap.recording, cap.session_counter, session, cap.chain_active, cap.buffer, config->channels, cap.mic_dsp};
  host::InputDataCallback data;
  switch (config->format) {
    case host::SampleFormat::F32:
      data = [sink](const host::InputBlock& b) { input_stream_data_callback(sink, b.as<float>()); };
      break;
    case host::SampleFormat::I16:
      data = [sink](const host::InputBlock& b) { input_stream_data_callback_i16(sink, b.as<std::int16_t>()); };
      break;
    default:
      return core::fail(core::ErrorKind::Invalid,
                        fmt::format("Unsupported sample format: {}", host::sample_format_name(config->format)));
  }
  auto stream = device->build_input_stream(*config, std::move(data), input_stream_error_callback);
  if (!stream) return core::fail(stream.error());
  const auto t3 = clock::now();
  if (auto played = (*stream)->play(); !played) return core::fail(played.error());
  const auto t4 = clock::now();
  core::log::info(kCaptureLog, "[Quelby] Audio start latency: resolve={}ms config={}ms build={}ms play={}ms total={}ms",
                  ms_between(t0, t1), ms_between(t1, t2), ms_between(t2, t3), ms_between(t3, t4),
                  ms_between(t0, clock::now()));

  {
    // Taking the request empties the slot, so it applies to this session alone and the next start
    // does not inherit it.
    std::lock_guard lock(cap.auto_stop_request->mutex);
    auto_stop = std::exchange(cap.auto_stop_request->value, std::nullopt);
  }
  SessionThreadInputs inputs{std::move(*stream), auto_stop,  cap.recording, cap.session_counter, session,
                             cap.buffer,         cap.speech_detected, cap.no_speech, cap.level, config->sample_rate,
                             cap.chain_active,   cap.mic_dsp};
  // The body owns the stream from here on. It has to be mutable because it moves the inputs out of
  // its own capture when it runs.
  auto spawned = audio.session_threads.try_start(
      "audio-session", [in = std::move(inputs)](std::stop_token stop) mutable { vad_autostop_monitor(std::move(in), stop); });
  // Without its thread the stream was released with the body: no session.
  if (!spawned) return core::fail(spawned.error());
  started = true;
  return core::ok();
}

// ---- level events ----------------------------------------------------------

bool level_should_emit(float previous, float value) {
  // A step to or from silence is reported however small: 0.01 to 0 is below the 0.02 limit, but
  // without this a meter would stay stuck at 0.01.
  if ((previous == 0.0f) != (value == 0.0f)) return true;
  return std::fabs(previous - value) >= 0.02f;
}

void emit_audio_level(const host::AppHandle& app, float value) {
  // The payload is JSON, which has no spelling for NaN or infinity.
  const std::string payload = std::isfinite(value) ? fmt::format("{}", value) : std::string("null");
  (void)app.emit(kAudioLevelEvent, payload);
}

namespace {

// Remembers the last value sent, not the last one offered, so slow drifts still get through: after
// 0.50, an offer of 0.515 is held back and 0.53 is sent. The start value of -1 lets a first offer
// of 0 pass.
struct LevelEmitter {
  host::AppHandle app;
  float last = -1.0f;
  void offer(float v) {
    if (!level_should_emit(last, v)) return;
    emit_audio_level(app, v);
    last = v;
  }
};

}  // namespace

void spawn_audio_level_thread(AudioState& audio, host::AppHandle app) {
  audio.level_threads.start("audio-level", [app](std::stop_token stop) {
    LevelEmitter out{app};
    // Sleeps before the first reading, so nothing is sent for 100 ms. A stop request ends the loop
    // without the closing 0.
    while (core::sleep_or_stop(kLevelTick, stop)) {
      auto state = app.state<AudioState>();
      if (!state || !state->capture.recording->load()) {
        // Bypasses the filter, so listeners get a final 0 even if the last value sent was already
        // 0.
        emit_audio_level(app, 0.0f);
        return;
      }
      // A level of 0.03 is shown as 0.3; from 0.1 upwards the meter is full.
      out.offer(std::min(10.0f * state->capture.level->load(), 1.0f));
    }
  });
}

float tail_level(std::span<const float> samples, std::uint32_t rate) {
  if (samples.size() < 2) return 0.0f;
  // A twentieth of a second: 16000 gives 800 samples. Rates below 20 would round to 0, hence the
  // minimum of 1.
  const std::size_t w = std::max<std::size_t>(1, rate / 20);
  return samples_std_dev(samples.subspan(samples.size() - std::min(w, samples.size())));
}

void spawn_meeting_level_thread(AudioState& audio, host::AppHandle app, MeetingLevelSource source) {
  audio.level_threads.start("meeting-level", [app, source = std::move(source)](std::stop_token stop) {
    LevelEmitter out{app};
    while (core::sleep_or_stop(kLevelTick, stop)) {
      auto state = app.state<AudioState>();
      if (!state || !source.active()) {
        emit_audio_level(app, 0.0f);
        return;
      }
      if (source.paused()) {
        // Sends one 0 on entering a pause and records it, so later paused ticks stay quiet. The
        // first nonzero level after the pause then counts as leaving 0 and is sent at once.
        if (out.last != 0.0f) {
          emit_audio_level(app, 0.0f);
          out.last = 0.0f;
        }
        continue;
      }
      const float mic = source.mic_muted() ? 0.0f : state->capture.level->load();
      const float sys = source.system_level ? source.system_level() : 0.0f;
      // A NaN system level is ignored. Otherwise the louder side drives the meter: microphone 0.03
      // and system 0.06 give 0.6.
      const float loudest = std::isnan(sys) ? mic : std::max(mic, sys);
      out.offer(std::min(10.0f * loudest, 1.0f));
    }
  });
}

}  // namespace quelby::audio
