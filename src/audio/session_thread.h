#pragma once
// The audio session thread: owns a capture session's stream, meters the
// input level every 50 ms and, on request, ends the recording on its own
// after trailing silence or when no speech comes (an energy detector that
// calibrates on the background noise first).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "audio/audio_state.h"
#include "host/audio.h"

namespace quelby::audio {

inline constexpr std::chrono::milliseconds kSessionTick{50};
inline constexpr std::uint32_t kWarmupTicks = 4;

// A duration in 50 ms ticks, at least 1.
std::uint32_t ticks_of(std::uint32_t ms);

// min(0.5, max(0.003, multiplier x floor)).
float vad_threshold(float multiplier, float floor);

// The energy detector over evaluated tick levels: calibration first, then
// speech and silence counting.
class VadDetector {
public:
  enum class Outcome { Continue, StopAfterSilence, StopNoSpeech };

  explicit VadDetector(const AutoStopConfig& config);

  // One evaluated tick; `speech` is set when the tick counted as speech.
  Outcome on_tick(float level, bool& speech);

  bool calibrated() const { return calibrated_; }
  float floor0() const { return floor0_; }
  float running_floor() const { return running_floor_; }
  float initial_threshold() const { return t0_; }
  float threshold() const { return t_; }
  std::uint32_t speech_ticks() const { return speech_ticks_; }
  std::uint32_t silence_ticks() const { return silence_ticks_; }
  // True once, on the first tick whose threshold fell below 0.9 x the first one.
  bool take_self_correction();

private:
  AutoStopConfig config_;
  std::uint32_t n_cal_, n_sil_, n_speech_, n_none_;
  std::vector<float> calibration_;
  bool calibrated_ = false;
  float floor0_ = 0.0f, running_floor_ = 0.0f, t0_ = 0.0f, t_ = 0.0f;
  std::uint32_t since_calibration_ = 0, speech_ticks_ = 0, silence_ticks_ = 0;
  bool speech_seen_ = false, self_corrected_ = false;
};

// The level of the last `window` samples when the buffer holds at least one
// window and its end (sample_list_end) differs from `last_length` (which it
// then updates); nothing otherwise.
std::optional<float> fresh_window_level(const RecordingBuffer& buffer, std::size_t window, std::size_t& last_length);

// What capture start hands the thread.
struct SessionThreadInputs {
  std::unique_ptr<host::InputStream> stream;
  std::optional<AutoStopConfig> auto_stop;
  std::shared_ptr<std::atomic<bool>> recording;
  std::shared_ptr<std::atomic<std::uint64_t>> session_counter;
  std::uint64_t session = 0;
  std::shared_ptr<RecordingBuffer> buffer;
  std::shared_ptr<std::atomic<bool>> speech_detected;
  std::shared_ptr<std::atomic<bool>> no_speech;
  std::shared_ptr<std::atomic<float>> level;
  std::uint32_t sample_rate = 16000;
  std::shared_ptr<std::atomic<bool>> chain_active;
  std::shared_ptr<core::Guarded<MicDsp>> mic_dsp;
};

// The thread's body; returns when the session ended (stop, auto-stop, a
// newer session or `stop`), after releasing the stream.
void vad_autostop_monitor(SessionThreadInputs in, std::stop_token stop);

}  // namespace quelby::audio
