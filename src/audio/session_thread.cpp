/*
 * Meters a capture session and, when asked, decides when it should end. The monitor sleeps a tick,
 * takes the level of the newest window through fresh_window_level and passes it to a VadDetector,
 * whose outcome may clear the shared recording flag. The detector keeps no clock: it counts the
 * levels it is given, so ticks without new samples do not advance its limits. Session state is
 * shared through atomics, and the session counter tells the thread whether that state is still its
 * own. At the end the stream is released first, then the processing chain's remainder is appended.
 */
#include "audio/session_thread.h"

#include <algorithm>

#include "audio/samples.h"
#include "core/log.h"
#include "core/thread.h"

namespace quelby::audio {

namespace {
constexpr std::string_view kSessionThreadLog = "quelby_lib::audio";
}

// 1500 ms make 30 ticks and 120 ms make 2, as the division rounds down; 0 ms still makes 1.
std::uint32_t ticks_of(std::uint32_t ms) { return std::max<std::uint32_t>(1, ms / 50); }

// With a multiplier of 3, a floor of 0.02 gives 0.06. A floor of 0.0005 is lifted to 0.003, so
// that near silence is not taken for speech, and one of 0.3 is held at 0.5, so that speech can
// still exceed it.
float vad_threshold(float multiplier, float floor) { return std::min(0.5f, std::max(0.003f, multiplier * floor)); }

VadDetector::VadDetector(const AutoStopConfig& config)
    : config_(config),
      n_cal_(ticks_of(config.calibration_ms)),
      n_sil_(ticks_of(config.silence_ms)),
      n_speech_(ticks_of(config.min_speech_ms)),
      n_none_(ticks_of(config.no_speech_timeout_ms)) {
  calibration_.reserve(n_cal_);
}

VadDetector::Outcome VadDetector::on_tick(float level, bool& speech) {
  speech = false;
  if (!calibrated_) {
    calibration_.push_back(level);
    if (calibration_.size() < n_cal_) return Outcome::Continue;
    std::vector<float> sorted = calibration_;
    std::sort(sorted.begin(), sorted.end());
    // The median, so a single loud click hardly matters: 0.01, 0.01, 0.02 and 0.3 give 0.02. For
    // an even count it is the upper of the two middle values.
    floor0_ = sorted[sorted.size() / 2];
    t0_ = vad_threshold(config_.threshold_multiplier, floor0_);
    t_ = t0_;
    running_floor_ = floor0_;
    calibrated_ = true;
    // The tick that completes calibration is not classified.
    return Outcome::Continue;
  }
  ++since_calibration_;
  // The floor follows the quietest tick, this one included, before the test.
  running_floor_ = std::min(running_floor_, level);
  // The floor can fall but not rise. With a multiplier of 3, a floor of 0.02 sets 0.06; one tick
  // at 0.005 lowers that to 0.015, and a later 0.05 then counts as speech.
  t_ = vad_threshold(config_.threshold_multiplier, running_floor_);
  if (level > t_) {
    ++speech_ticks_;
    // Speech restarts the silence count, while speech_ticks_ keeps adding up across pauses.
    silence_ticks_ = 0;
    speech_seen_ = true;
    speech = true;
  } else if (speech_seen_) {
    ++silence_ticks_;
    // Silence alone is not enough: after a short noise the recording goes on until later speech
    // has brought the total to n_speech_. Once any speech was seen, the no-speech limit below no
    // longer applies.
    if (silence_ticks_ >= n_sil_ && speech_ticks_ >= n_speech_) return Outcome::StopAfterSilence;
  } else if (since_calibration_ >= n_none_) {
    return Outcome::StopNoSpeech;
  }
  return Outcome::Continue;
}

bool VadDetector::take_self_correction() {
  // A first threshold of 0.06 sets the limit at 0.054, so a drop to 0.015 is reported, and the
  // flag keeps it from being reported again.
  if (self_corrected_ || !calibrated_ || !(0.9f * t0_ > t_)) return false;
  self_corrected_ = true;
  return true;
}

std::optional<float> fresh_window_level(const RecordingBuffer& buffer, std::size_t window, std::size_t& last_length) {
  std::lock_guard lock(buffer.mutex);
  const std::size_t len = buffer.value.size();
  const std::size_t end = sample_list_end(buffer);
  // The end is compared, not the size: if 800 samples are appended and 800 dropped, the size stays
  // the same but the end has moved on by 800.
  if (window == 0 || len < window || end == last_length) return std::nullopt;
  last_length = end;
  return samples_std_dev(std::span<const float>(buffer.value).subspan(len - window));
}

void vad_autostop_monitor(SessionThreadInputs in, std::stop_token stop) {
  const std::uint64_t id = in.session;
  // A twentieth of a second, one tick: 2400 samples at 48000 Hz. The minimum of 1 matters because
  // fresh_window_level answers nothing for a window of 0.
  const std::size_t window = std::max<std::size_t>(1, in.sample_rate / 20);
  // The session is over once someone cleared the flag, a newer session
  // started, or the program stops. Checked on every tick, evaluated or not,
  // so a stalled device never keeps the thread (and the device) alive.
  auto replaced = [&] { return in.session_counter->load() != id || stop.stop_requested(); };
  auto over = [&] { return replaced() || !in.recording->load(); };
  core::log::info(kSessionThreadLog, "[Quelby] Audio session {} started", id);
  std::size_t last_length = 0;
  bool stopped_by_vad = false;
  if (in.auto_stop) {
    const AutoStopConfig& cfg = *in.auto_stop;
    // The first fresh periods carry the device's start-up transients.
    std::uint32_t warm = 0;
    while (warm < kWarmupTicks) {
      if (replaced()) goto ended;
      core::sleep_or_stop(kSessionTick, stop);
      {
        std::lock_guard lock(in.buffer->mutex);
        const std::size_t len = in.buffer->value.size();
        if (len >= window && len != last_length) {
          ++warm;
          last_length = len;
        }
      }
      if (over()) goto ended;
    }
    VadDetector vad(cfg);
    for (;;) {
      if (replaced()) goto ended;
      core::sleep_or_stop(kSessionTick, stop);
      if (auto level = fresh_window_level(*in.buffer, window, last_length)) {
        in.level->store(*level);
        const bool was_calibrated = vad.calibrated();
        bool speech = false;
        const auto outcome = vad.on_tick(*level, speech);
        if (!was_calibrated && vad.calibrated()) {
          core::log::info(kSessionThreadLog, "[Quelby] VAD calibrated: noise floor RMS = {:.6f}, threshold = {:.6f}",
                          vad.floor0(), vad.initial_threshold());
        }
        if (speech) in.speech_detected->store(true);
        if (outcome == VadDetector::Outcome::StopAfterSilence) {
          core::log::info(kSessionThreadLog, "[Quelby] VAD(session {}): auto-stop after {:.1f}s trailing silence ({} speech frames)",
                          id, double(vad.silence_ticks()) * 50.0 / 1000.0, vad.speech_ticks());
          in.recording->store(false);
          stopped_by_vad = true;
          break;
        }
        if (outcome == VadDetector::Outcome::StopNoSpeech) {
          core::log::info(kSessionThreadLog, "[Quelby] VAD(session {}): no speech detected after {}s, auto-stopping", id,
                          cfg.no_speech_timeout_ms / 1000);
          // Set before the recording flag is cleared, so whoever sees the recording end can
          // already read why.
          in.no_speech->store(true);
          in.recording->store(false);
          stopped_by_vad = true;
          break;
        }
        if (vad.take_self_correction()) {
          core::log::info(kSessionThreadLog,
                          "[Quelby] VAD(session {}): noise floor self-corrected {:.6f} → {:.6f} (calibration likely "
                          "caught speech onset); threshold {:.6f} → {:.6f}",
                          id, vad.floor0(), vad.running_floor(), vad.initial_threshold(), vad.threshold());
        }
      }
      if (over()) goto ended;
    }
  }
  // The loop above is left either by an automatic stop or by the jump to the end, so this metering
  // runs for sessions without auto-stop.
  if (!stopped_by_vad) {
    while (!over()) {
      core::sleep_or_stop(kSessionTick, stop);
      if (over()) break;
      if (auto level = fresh_window_level(*in.buffer, window, last_length)) in.level->store(*level);
    }
  }
ended:
  // A newer session's level is its own.
  if (in.session_counter->load() == id) in.level->store(0.0f);
  core::log::info(kSessionThreadLog, "[Quelby] Audio session {} ended", id);
  in.stream.reset();
  // What the chain still holds belongs at the end of this session's take.
  if (in.mic_dsp && in.chain_active && in.chain_active->load() && in.session_counter->load() == id) {
    std::vector<float> tail;
    {
      std::lock_guard lock(in.mic_dsp->mutex);
      tail = mic_dsp_flush(in.mic_dsp->value);
    }
    std::lock_guard lock(in.buffer->mutex);
    // The counter is checked again under the buffer's lock, because a newer session may have
    // started during the flush and must not receive this tail.
    if (in.session_counter->load() == id) in.buffer->value.insert(in.buffer->value.end(), tail.begin(), tail.end());
  }
}

}  // namespace quelby::audio
