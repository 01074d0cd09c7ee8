#pragma once
// The sending half of a live session: every poll takes the channel's new
// samples, cleans the microphone against the system channel, gates and
// levels them, and sends pending audio in chunks of 100 ms to 1 s: JSON
// audio messages with commits (Scribe) or binary PCM frames (Voxtral).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "meeting/live/live_types.h"
#include "stt_cloud/stream_writer.h"

namespace quelby::meeting {

// Gate and gain of one channel, shared by both protocols' pumps.
struct LiveConditioner {
  std::uint64_t hangover_ms = 0;
  float agc_gain = 1.0f;
  // The last block polled (after echo cancellation, before the gain).
  float last_peak = 0.0f;
  float last_rms = 0.0f;
  bool last_active = false;
};

struct BlockLevels {
  float peak = 0.0f;
  float rms = 0.0f;
};
BlockLevels block_levels(std::span<const float> block);

// Gates and levels one non-empty block; true when it was appended to
// `pending`, false when it was dropped as silence. An active block is
// scaled by min(agc_gain, 1 / peak), so no block is clipped by the gain.
bool live_condition_block(LiveConditioner& c, std::vector<float>& block, bool system_channel,
                          std::uint32_t sample_rate, std::vector<float>& pending);

// The microphone block cleaned against the reference when echo cancellation
// is on and a helper runs; otherwise the block as it is.
void live_echo_cancel(const LiveEchoCancel& echo, std::vector<float>& block);

// 16-bit little-endian PCM at 16 kHz (resampled linearly from other rates):
// clamped to [-1, 1], times 32767, truncated; NaN 0.
std::string live_pcm16(std::span<const float> samples, std::uint32_t sample_rate);

// {"audio_base_64":…,"commit":false,"message_type":"input_audio_chunk",
// ["previous_text":…,]"sample_rate":16000}. Fails on text that is not UTF-8.
core::Result<std::string> scribe_audio_message(std::string_view audio_base_64,
                                               const std::optional<std::string>& previous_text);
// The commit message: empty audio, commit true.
const std::string& scribe_commit_message();

// Milliseconds of `samples` at `sample_rate` (a rate of 0 counts as 1).
std::uint64_t live_samples_ms(std::size_t samples, std::uint32_t sample_rate);

// What both protocols' audio pumps hold.
struct LiveAudioPumpBase {
  std::string session_id;
  std::vector<float> pending;
  std::shared_ptr<LiveShared> shared;  // audio_stop, uncommitted_ms (and the Scribe pump's boundary_hint)
  SampleSource sample_source;
  std::shared_ptr<stt_cloud::StreamSocket> socket;
  std::optional<LiveEchoCancel> echo_cancel;
  LiveConditioner conditioner;
  std::uint32_t sample_rate = 16000;
  LiveChannel channel = LiveChannel::Mic;
  LiveTimings timings;
};

struct LiveAudioPump : LiveAudioPumpBase {
  std::optional<std::string> previous_text;
  bool commit_pending = false;
  bool previous_text_sent = false;
};

// The Scribe pump's thread body ("realtime-audio-{channel}").
void realtime_audio_pump(LiveAudioPump state, std::stop_token stop = {});

struct VoxtralAudioPump : LiveAudioPumpBase {};

void voxtral_realtime_audio_pump(VoxtralAudioPump state, std::stop_token stop = {});

// One ping; on failure the warning, audio_stop set and false.
bool voxtral_realtime_keepalive(stt_cloud::StreamSocket& socket, std::string_view channel, LiveShared& shared);

}  // namespace quelby::meeting
