#pragma once
// Microphone capture into the shared recording buffer: capture start, the
// session and plain data callbacks, stop, and the two level-event threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_state.h"
#include "core/result.h"
#include "host/audio.h"
#include "host/shell.h"

namespace quelby::audio {

inline constexpr std::string_view kAudioLevelEvent = "audio-level";

// Starts a capture session on `microphone` (the `mic_device` setting; none,
// blank or "default" for the system default) into `audio.capture.buffer`.
// Blocks until the stream runs; the session then lives on the device's
// capture thread and its own session thread, and ends when the recording
// flag is cleared or a newer session starts. A failed start leaves the
// recording flag clear (unless a newer session already owns it) and the
// auto-stop slot empty.
core::Status audio_capture_start(AudioState& audio, std::optional<std::string_view> microphone);

// A stop request: clears the recording flag; the session thread releases the
// stream within one tick. The buffer keeps the samples.
void audio_capture_stop(CaptureState& capture);

// What one session's data callback holds.
struct SessionSink {
  std::shared_ptr<std::atomic<bool>> recording;
  std::shared_ptr<std::atomic<std::uint64_t>> session_counter;
  std::uint64_t session = 0;
  std::shared_ptr<std::atomic<bool>> chain_active;
  std::shared_ptr<RecordingBuffer> buffer;
  std::uint16_t channels = 1;
};

// The session data callbacks for one interleaved block (frames x channels):
// the first channel of every frame (a trailing partial frame counts), 16-bit
// samples divided by 32767, through the chain when it is active, appended to
// the buffer; dropped when the flag is clear or the session was replaced.
void input_stream_data_callback(const SessionSink& sink, std::span<const float> block);
void input_stream_data_callback_i16(const SessionSink& sink, std::span<const std::int16_t> block);
void input_stream_error_callback(const std::string& error);

// The microphone test's callbacks: the first channel of every frame into
// `target`, nothing else consulted.
struct PlainCaptureTarget {
  std::shared_ptr<core::Guarded<std::vector<float>>> target;
  std::uint16_t channels = 1;
};
void plain_capture_callback(const PlainCaptureTarget& sink, std::span<const float> block);
void plain_capture_callback_i16(const PlainCaptureTarget& sink, std::span<const std::int16_t> block);
void plain_capture_error_callback(const std::string& error);

// The first sample of every frame: ceil(n / c) values.
void first_channel_into(std::span<const float> block, std::uint16_t channels, std::vector<float>& out);
void first_channel_into(std::span<const std::int16_t> block, std::uint16_t channels, std::vector<float>& out);

// The level events' change filter: emit when exactly one of the two is 0 or
// they differ by at least 0.02. `previous` starts at -1.
bool level_should_emit(float previous, float value);

// "audio-level" with the bare value (a non-finite one as null); a failed
// emit is ignored.
void emit_audio_level(const host::AppHandle& app, float value);

// The capture level-event thread: every 100 ms min(10 x level, 1); 0 and
// the end once the recording flag is clear. It fetches the audio state from
// `app` at every tick.
void spawn_audio_level_thread(AudioState& audio, host::AppHandle app);

// What the meeting level-event thread reads of the running meeting; the
// meeting subsystem supplies it.
struct MeetingLevelSource {
  std::function<bool()> active;
  std::function<bool()> paused;
  std::function<bool()> mic_muted;
  // The system channel's level over its last 50 ms (under the meeting
  // capture lock); 0 without a system channel.
  std::function<float()> system_level;
};

// The meeting level-event thread: max(mic, system) every 100 ms while the
// meeting is active (0 while paused), 0 and the end when it is over.
void spawn_meeting_level_thread(AudioState& audio, host::AppHandle app, MeetingLevelSource source);

// The level of the last max(1, rate / 20) samples of `samples` (all of them
// when fewer); 0 for fewer than 2 samples.
float tail_level(std::span<const float> samples, std::uint32_t rate);

}  // namespace quelby::audio
