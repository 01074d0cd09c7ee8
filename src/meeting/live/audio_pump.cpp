/*
 * Moves captured audio from a sample source to a speech service over a socket, on one pump per
 * channel. Each turn polls a block, cancels echo on the microphone, drops silence, evens out the
 * gain and collects the rest in `pending`, which is then cut into chunks and sent as 16-bit PCM at
 * 16 kHz. One pump wraps chunks in JSON and requests commits itself, the other sends raw binary.
 * The shared `audio_stop` flag ends a loop from either side, and `uncommitted_ms` counts the audio
 * sent. After the loop, what is left in `pending` is flushed.
 */
#include "meeting/live/audio_pump.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "audio/sinc_resampler.h"
#include "core/base64.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/record.h"
#include "core/text.h"
#include "meeting/capture/aec_helper.h"
#include "meeting/live/live_events.h"

namespace quelby::meeting {

namespace {

// How long quiet blocks are still sent after the last active one, so word endings and short pauses
// survive.
constexpr std::uint64_t kHangoverMs = 1800;
constexpr std::uint64_t kCommitAtMs = 28'000;
constexpr std::uint64_t kBoundaryCommitAtMs = 20'000;
// One below the boundary threshold: a requested commit counts as done once the uncommitted count
// has dropped under the level at which a boundary could ask for the next.
constexpr std::uint64_t kCommitClearedAtMs = 19'999;

struct ScribeAudioMessage {
  std::string audio_base_64;
  bool commit = false;
  std::string message_type = "input_audio_chunk";
  std::optional<std::string> previous_text;
  std::uint32_t sample_rate = 16000;
};

// Keys in byte order, as the service's JSON writer sorts them.
[[maybe_unused]] auto record_fields(core::RecordTag<ScribeAudioMessage>) {
  return core::record_table<ScribeAudioMessage>(
      "ScribeAudioMessage", core::field("audio_base_64", &ScribeAudioMessage::audio_base_64),
      core::field("commit", &ScribeAudioMessage::commit),
      core::field("message_type", &ScribeAudioMessage::message_type),
      core::field("previous_text", &ScribeAudioMessage::previous_text).omit_empty(),
      core::field("sample_rate", &ScribeAudioMessage::sample_rate));
}

// A sleep supplied in the timings replaces the real one, so the loop can run without waiting.
bool sleep_poll(const LiveTimings& t, std::stop_token stop) {
  if (t.sleep) return t.sleep(t.poll, stop);
  return core::sleep_or_stop(t.poll, stop);
}

// Closes 5% of the gap down to 3 per call, so 50 becomes 47.65. A gain at or below 3 is left
// alone.
void decay_gain(LiveConditioner& c) {
  if (c.agc_gain > 3.0f) c.agc_gain += (3.0f - c.agc_gain) * 0.05f;
}

// What both pumps share around the loop: the poll count and the keepalive.
struct PollCounter {
  // Turns since the last successful send or ping.
  std::uint32_t polls = 0;
};

// The ping after `keepalive_polls` polls without a send; false when it
// failed (the pump then ends).
bool keepalive_due(PollCounter& counter, const LiveTimings& t, stt_cloud::StreamSocket& socket,
                   std::string_view channel, LiveShared& shared) {
  // Asked only on turns that brought no audio; sending a chunk resets the count, so a busy channel
  // needs no pings.
  if (counter.polls < t.keepalive_polls) return true;
  if (!voxtral_realtime_keepalive(socket, channel, shared)) return false;
  counter.polls = 0;
  return true;
}

// Polls once: the block conditioned into `pending`. None when nothing new
// arrived or the block was dropped.
bool poll_block(const SampleSource& source, const std::optional<LiveEchoCancel>& echo, LiveConditioner& c,
                LiveChannel channel, std::uint32_t rate, std::vector<float>& pending) {
  if (!source) return false;
  auto block = source();
  if (block.empty()) return false;
  // Done before conditioning, so activity and gain are judged on the cleaned voice and not on the
  // echo.
  if (echo && channel == LiveChannel::Mic) live_echo_cancel(*echo, block);
  return live_condition_block(c, block, channel == LiveChannel::System, rate, pending);
}

// A tenth of a second up to one second of samples: 4800 to 48000 at 48 kHz. The floor of 1 keeps
// the cutting loop from taking empty chunks forever at a very low rate.
std::size_t chunk_min(std::uint32_t rate) { return std::max<std::size_t>(rate / 10, 1); }
std::size_t chunk_max(std::uint32_t rate) { return std::max<std::size_t>(rate, chunk_min(rate)); }

// A pump's body under one catch: an escaping exception ends the pump, never
// the process.
template <class Fn>
void guarded_pump(std::string_view what, LiveShared& shared, Fn&& fn) {
  // Raises the shared stop flag as well as logging, so whatever else watches it learns that this
  // channel is over.
  try {
    fn();
  } catch (const std::exception& e) {
    core::log::error(kLiveLog, "[realtime] {} failed: {} - stopping pump", what, core::redact_for_log(e.what()));
    shared.audio_stop.store(true);
  } catch (...) {
    core::log::error(kLiveLog, "[realtime] {} failed - stopping pump", what);
    shared.audio_stop.store(true);
  }
}

}  // namespace

BlockLevels block_levels(std::span<const float> block) {
  BlockLevels l;
  if (block.empty()) return l;
  // Summed in double, since adding many tiny squares in float would lose the later ones.
  double sum = 0.0;
  for (float x : block) {
    const float a = std::fabs(x);
    if (a > l.peak) l.peak = a;
    sum += static_cast<double>(x) * static_cast<double>(x);
  }
  l.rms = static_cast<float>(std::sqrt(sum / static_cast<double>(block.size())));
  return l;
}

// Rounds down, so 4801 samples at 48 kHz are 100 ms. A rate of zero is taken as 1 to keep the
// division defined.
std::uint64_t live_samples_ms(std::size_t samples, std::uint32_t sample_rate) {
  const std::uint64_t rate = sample_rate == 0 ? 1 : sample_rate;
  return static_cast<std::uint64_t>(samples) * 1000 / rate;
}

// Returns whether the block was appended to `pending`. The levels stored for the log are measured
// before the gain changes the samples.
bool live_condition_block(LiveConditioner& c, std::vector<float>& block, bool system_channel,
                          std::uint32_t sample_rate, std::vector<float>& pending) {
  const auto levels = block_levels(block);
  c.last_peak = levels.peak;
  c.last_rms = levels.rms;
  // Either measure is enough: the average catches steady speech, the peak catches short sounds.
  // The system channel needs twice the average level to count.
  const bool active = levels.rms >= (system_channel ? 0.004f : 0.002f) || levels.peak >= 0.012f;
  c.last_active = active;
  if (active) {
    c.hangover_ms = kHangoverMs;
    if (levels.peak > 0.0005f) {
      // A peak of 0.05 asks for a gain of 6, and from 1 the gain moves 60% of the way, to 4. A
      // peak of 0.2 would ask for 1.5 and gets the minimum of 3; a very faint one is held to 50.
      const float target = std::min(50.0f, std::max(3.0f, 0.3f / levels.peak));
      c.agc_gain += (target - c.agc_gain) * 0.6f;
    } else {
      decay_gain(c);
    }
    if (std::fabs(c.agc_gain - 1.0f) >= std::numeric_limits<float>::epsilon()) {
      // The gain aims at a peak of 0.3 but never beyond full scale.
      const float applied = levels.peak > 0.0f ? std::min(c.agc_gain, 1.0f / levels.peak) : c.agc_gain;
      // With a peak of 0.5 and a gain of 3, the applied gain is 2, which brings the peak exactly
      // to full scale. The clamp catches what rounding leaves over.
      for (float& x : block) x = std::clamp(x * applied, -1.0f, 1.0f);
    }
    pending.insert(pending.end(), block.begin(), block.end());
    return true;
  }
  if (c.hangover_ms > 0) {
    const std::uint64_t ms = live_samples_ms(block.size(), sample_rate);
    // Stops at zero because the count is unsigned. With blocks of 200 ms, nine quiet ones still
    // pass after speech and the tenth is dropped. They are appended without gain.
    c.hangover_ms = ms >= c.hangover_ms ? 0 : c.hangover_ms - ms;
    decay_gain(c);
    pending.insert(pending.end(), block.begin(), block.end());
    return true;
  }
  return false;
}

void live_echo_cancel(const LiveEchoCancel& echo, std::vector<float>& block) {
  // When switched off, the block stays as it came and the reference is left untouched.
  if (!echo.enabled || !echo.enabled->load() || !echo.canceller) return;
  // The two locks one after the other, never nested.
  std::vector<float> reference = echo.reference ? echo.reference->take_all() : std::vector<float>();
  std::lock_guard lock(echo.canceller->mutex);
  const auto& aec = echo.canceller->value;
  // The reference was already taken above, so with a missing or broken canceller it is discarded
  // and doesn't pile up.
  if (!aec || aec->broken) return;
  // Goes in before the microphone block, so the canceller knows what was played when it looks for
  // the echo.
  if (!reference.empty()) meeting_aec_push_reference(*aec, reference);
  auto cleaned = meeting_aec_process_batch(*aec, block);
  block = aec_cleaned_or_raw(block, cleaned);
}

// Gives mono 16-bit samples, low byte first whatever the host's byte order: a sample of -2 is
// 0xFFFE and becomes FE FF. `samples` may end up viewing the local `resampled`, which lives until
// the return.
std::string live_pcm16(std::span<const float> samples, std::uint32_t sample_rate) {
  std::vector<float> resampled;
  if (sample_rate != 16000) {
    audio::resample_linear_to_16k(samples, sample_rate, resampled);
    samples = resampled;
  }
  std::string bytes(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(aec_sample_to_i16(samples[i]));
    bytes[2 * i] = static_cast<char>(v & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(v >> 8);
  }
  return bytes;
}

core::Result<std::string> scribe_audio_message(std::string_view audio_base_64,
                                               const std::optional<std::string>& previous_text) {
  ScribeAudioMessage m;
  m.audio_base_64 = std::string(audio_base_64);
  m.previous_text = previous_text;
  // A failure to write the JSON becomes an error value, so the caller can skip one chunk instead
  // of ending the pump.
  try {
    return core::write_record(m).dump();
  } catch (const std::exception& e) {
    return core::fail(core::ErrorKind::Invalid, e.what());
  }
}

// Carries no audio, only the commit flag. It is the same each time, so it is built once, and
// initialising a local static is thread-safe when several pumps ask at once.
const std::string& scribe_commit_message() {
  static const std::string text = [] {
    ScribeAudioMessage m;
    m.commit = true;
    return core::write_record(m).dump();
  }();
  return text;
}

bool voxtral_realtime_keepalive(stt_cloud::StreamSocket& socket, std::string_view channel, LiveShared& shared) {
  if (auto sent = socket.send_ping(); !sent) {
    core::log::warn(kLiveLog, "[realtime] audio-pump {}: keepalive ping failed: {} - stopping pump", channel,
                    core::redact_error_display(sent.error()));
    shared.audio_stop.store(true);
    return false;
  }
  return true;
}

namespace {

// Works directly on the pump's own state through a reference, so the pump must outlive it.
class ScribeSender {
public:
  explicit ScribeSender(LiveAudioPump& s) : s_(s), channel_(live_channel_name(s.channel)) {}

  // The audio message of `chunk`; none when it cannot be serialised.
  std::optional<std::string> build(std::span<const float> chunk) {
    const auto b64 = core::base64_encode(live_pcm16(chunk, s_.sample_rate));
    std::optional<std::string> text;
    if (!s_.previous_text_sent) {
      // Marked as sent before the message is built, so the earlier text goes with the first chunk
      // or not at all, even if it is blank or the message fails.
      s_.previous_text_sent = true;
      if (s_.previous_text && !core::text::is_blank(*s_.previous_text)) text = s_.previous_text;
    }
    auto msg = scribe_audio_message(b64, text);
    if (!msg) {
      core::log::warn(kLiveLog, "[realtime] audio-pump {}: serialize error: {}", channel_,
                      core::redact_for_log(msg.error().message));
      return std::nullopt;
    }
    return std::move(*msg);
  }

  // False when the pump must stop.
  bool send_chunk(std::span<const float> chunk, PollCounter& counter) {
    auto msg = build(chunk);
    // A chunk that can't be serialised is lost, but the pump carries on.
    if (!msg) return true;
    if (auto sent = s_.socket->send_text(*msg); !sent) {
      core::log::warn(kLiveLog, "[realtime] audio-pump {}: send error: {} - stopping pump", channel_,
                      core::redact_error_display(sent.error()));
      s_.shared->audio_stop.store(true);
      return false;
    }
    const auto ms = live_samples_ms(chunk.size(), s_.sample_rate);
    // `fetch_add` returns the old value, so the chunk is added again to get the total: 27,900 plus
    // 200 gives 28,100, enough for a commit.
    const std::uint64_t u = s_.shared->uncommitted_ms.fetch_add(ms) + ms;
    ++chunks_;
    counter.polls = 0;
    if (chunks_ == 1 || chunks_ % 50 == 0) {
      const auto post = block_levels(chunk);
      const auto& c = s_.conditioner;
      core::log::info(kLiveLog,
                      "[realtime] audio-pump {} send #{} ({} pcm bytes, {} samples, raw_peak={:.4f}, raw_rms={:.4f}, "
                      "post_peak={:.4f}, rms={:.4f}, agc_gain={:.2f}x, activity={})",
                      channel_, chunks_, chunk_pcm_bytes(chunk.size()), chunk.size(), c.last_peak, c.last_rms,
                      post.peak, post.rms, c.agc_gain, c.last_active);
    }
    // Decided after the audio is out, so the commit covers this chunk too.
    return commit_rule(u);
  }

  bool commit_rule(std::uint64_t u) {
    // The hint is consumed whatever follows. One that arrives during a pending commit or too early
    // is dropped and not kept for later.
    const bool hint = s_.shared->boundary_hint.exchange(false);
    if (s_.commit_pending) return true;
    // A hint at 21,000 ms commits and one at 15,000 ms doesn't; without a hint the commit waits
    // for 28,000 ms.
    const bool boundary = hint && u >= kBoundaryCommitAtMs;
    if (!boundary && u < kCommitAtMs) return true;
    if (auto sent = s_.socket->send_text(scribe_commit_message()); !sent) {
      core::log::warn(kLiveLog, "[realtime] audio-pump {}: manual commit send failed: {} - stopping pump", channel_,
                      "failed to send realtime manual commit");
      s_.shared->audio_stop.store(true);
      return false;
    }
    // Blocks further commits until the uncommitted count has fallen, as each following chunk would
    // otherwise ask again.
    s_.commit_pending = true;
    core::log::info(kLiveLog, "[realtime] audio-pump {} requested manual commit (buffered_ms={}, reason={})", channel_,
                    u, boundary ? "logical_boundary" : "max_segment_window");
    return true;
  }

  // Sends the rest however short it is. A failure ends it quietly, since no turn follows that
  // could react.
  void final_flush() {
    if (s_.pending.empty()) return;
    const std::size_t n = s_.pending.size();
    auto msg = build(s_.pending);
    s_.pending.clear();
    if (!msg || !s_.socket->send_text(*msg)) return;
    const auto ms = live_samples_ms(n, s_.sample_rate);
    s_.shared->uncommitted_ms.fetch_add(ms);
    core::log::debug(kLiveLog, "[realtime] audio-pump {} flushed {} trailing samples (~{} ms) on stop", channel_, n, ms);
  }

private:
  // The size for the log, worked out from the rates instead of resampling again: 4800 samples at
  // 48 kHz give 1600 and so 3200 bytes.
  std::size_t chunk_pcm_bytes(std::size_t samples) const {
    if (s_.sample_rate == 16000) return samples * 2;
    return static_cast<std::size_t>(std::floor(static_cast<double>(samples) * 16000.0 / s_.sample_rate)) * 2;
  }

  LiveAudioPump& s_;
  std::string_view channel_;
  std::uint64_t chunks_ = 0;
};

}  // namespace

namespace {

// The loop both pumps share: poll, condition, keepalive, then every chunk
// of 100 ms to 1 s to `send_chunk` (false: the pump stops). `top` runs at
// the start of each turn.
template <class Top, class SendChunk>
void poll_loop(LiveAudioPumpBase& s, std::stop_token stop, PollCounter& counter, Top&& top, SendChunk&& send_chunk) {
  const auto channel = live_channel_name(s.channel);
  auto& shared = *s.shared;
  const auto min = chunk_min(s.sample_rate);
  const auto max = chunk_max(s.sample_rate);
  while (!shared.audio_stop.load()) {
    top();
    sleep_poll(s.timings, stop);
    // Checked again because the stop may have come during the sleep; no new block is then polled.
    if (shared.audio_stop.load()) break;
    ++counter.polls;
    if (!poll_block(s.sample_source, s.echo_cancel, s.conditioner, s.channel, s.sample_rate, s.pending)) {
      if (!keepalive_due(counter, s.timings, *s.socket, channel, shared)) break;
      continue;
    }
    std::size_t taken = 0;
    bool ok = true;
    // At 48 kHz, 100,000 pending samples go out as two chunks of 48,000, and the last 4000 wait
    // for more because they are under the minimum.
    while (ok && s.pending.size() - taken >= min) {
      const auto n = std::min(max, s.pending.size() - taken);
      ok = send_chunk(std::span<const float>(s.pending).subspan(taken, n));
      taken += n;
    }
    // Erased once after all chunks, so the rest is moved only one time. A chunk whose send failed
    // is removed too, so the final flush doesn't repeat it.
    s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(taken));
    if (!ok) break;
  }
}

}  // namespace

void realtime_audio_pump(LiveAudioPump s, std::stop_token stop) {
  const auto channel = live_channel_name(s.channel);
  const auto tag = session_log_tag(s.session_id);
  auto& shared = *s.shared;
  ScribeSender sender(s);
  PollCounter counter;
  guarded_pump("audio-pump", shared, [&] {
    core::log::info(kLiveLog, "[realtime] audio-pump started for {} session {}", channel, tag);
    poll_loop(
        s, stop, counter,
        [&] {
          // Looked at on each turn, even without new audio, so the next commit is allowed as soon
          // as the count is down.
          if (s.commit_pending && shared.uncommitted_ms.load() <= kCommitClearedAtMs) s.commit_pending = false;
        },
        [&](std::span<const float> chunk) { return sender.send_chunk(chunk, counter); });
  });
  // Under its own catch, so the flush is attempted even when the loop ended with an exception.
  guarded_pump("audio-pump flush", shared, [&] { sender.final_flush(); });
  s.pending.clear();
  core::log::debug(kLiveLog, "[realtime] audio-pump {} session {} exited", channel, tag);
}

void voxtral_realtime_audio_pump(VoxtralAudioPump s, std::stop_token stop) {
  const auto channel = live_channel_name(s.channel);
  const auto tag = voxtral_log_tag(s.session_id);
  auto& shared = *s.shared;
  std::uint64_t chunks = 0;
  PollCounter counter;
  // False when the pump must stop.
  auto send_chunk = [&](std::span<const float> chunk) {
    const auto pcm = live_pcm16(chunk, s.sample_rate);
    // A very short chunk can resample to nothing; it is skipped without a send and without
    // touching the counts.
    if (pcm.empty()) return true;
    if (auto sent = s.socket->send_binary(pcm); !sent) {
      core::log::warn(kLiveLog, "[realtime] audio-pump {}: send error: {} - stopping pump", channel,
                      core::redact_error_display(sent.error()));
      shared.audio_stop.store(true);
      return false;
    }
    // Counted only after the send succeeded. This pump keeps the count but requests no commits
    // from it.
    shared.uncommitted_ms.fetch_add(live_samples_ms(chunk.size(), s.sample_rate));
    ++chunks;
    counter.polls = 0;
    if (chunks == 1 || chunks % 50 == 0) {
      const auto& c = s.conditioner;
      core::log::info(kLiveLog,
                      "[realtime] audio-pump {} send #{} ({} pcm bytes, {} samples, raw_peak={:.4f}, raw_rms={:.4f}, "
                      "agc_gain={:.2f}x, activity={})",
                      channel, chunks, pcm.size(), chunk.size(), c.last_peak, c.last_rms, c.agc_gain, c.last_active);
    }
    return true;
  };
  guarded_pump("audio-pump", shared, [&] {
    core::log::info(kLiveLog, "[realtime] audio-pump started for {} session {}", channel, tag);
    // Nothing to do at the start of a turn, as there is no pending commit to clear.
    poll_loop(s, stop, counter, [] {}, send_chunk);
  });
  guarded_pump("audio-pump flush", shared, [&] {
    if (s.pending.empty()) return;
    const auto n = s.pending.size();
    const auto pcm = live_pcm16(s.pending, s.sample_rate);
    // The count below grows only if the rest really went out.
    if (pcm.empty() || !s.socket->send_binary(pcm)) return;
    const auto ms = live_samples_ms(n, s.sample_rate);
    shared.uncommitted_ms.fetch_add(ms);
    core::log::debug(kLiveLog, "[realtime] audio-pump {} flushed {} trailing samples (~{} ms) on stop", channel, n, ms);
  });
  s.pending.clear();
  core::log::debug(kLiveLog, "[realtime] audio-pump {} session {} exited", channel, tag);
}

}  // namespace quelby::meeting
