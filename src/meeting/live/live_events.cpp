/*
 * Writes session payloads as JSON for the UI, holds recent reference samples and supplies time,
 * text and log-tag helpers. A record goes either to a LiveEmit sink, which reports nothing back,
 * or to the application handle, whose status is returned. One mutex guards the reference samples,
 * so appending and taking may happen on different threads.
 */
#include "meeting/live/live_events.h"

#include <fmt/format.h>

#include "core/hash.h"
#include "core/text.h"
#include "host/shell.h"
#include "stt_cloud/streaming_link.h"

namespace quelby::meeting {

std::string_view live_channel_name(LiveChannel channel) { return channel == LiveChannel::Mic ? "mic" : "system"; }

LiveEmit live_emit_to(const host::AppHandle& app) {
  return [app](std::string_view event, const std::string& payload) { (void)app.emit(event, payload); };
}

// Keeps the newest kKeep samples: a block at least that long replaces the content with its own
// tail, a shorter one pushes out the oldest. If kKeep were 5, four held and three added would
// leave two old and three new.
void ReferenceBuffer::append(std::span<const float> samples) {
  std::lock_guard lock(mu_);
  if (samples.size() >= kKeep) {
    samples_.assign(samples.end() - static_cast<std::ptrdiff_t>(kKeep), samples.end());
    return;
  }
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  while (samples_.size() > kKeep) samples_.pop_front();
}

std::vector<float> ReferenceBuffer::take_all() {
  std::lock_guard lock(mu_);
  std::vector<float> out(samples_.begin(), samples_.end());
  samples_.clear();
  return out;
}

// The two waits count once, by the longer: poll 20 ms, receive 100 ms and send 5000 ms give 7100
// ms.
std::chrono::milliseconds live_join_bound(const LiveTimings& timings) {
  return std::max(timings.poll, timings.receive_timeout) + timings.send_timeout + std::chrono::milliseconds(2000);
}

std::string stt_partial_result_json(const SttPartialResult& payload) { return core::write_record(payload).dump(); }
std::string realtime_final_json(const RealtimeFinal& payload) { return core::write_record(payload).dump(); }

// An unset sink drops the event.
void emit_stt_partial_result(const LiveEmit& emit, const SttPartialResult& payload) {
  if (emit) emit(kSttPartialResultEvent, stt_partial_result_json(payload));
}

core::Status emit_stt_partial_result(const host::AppHandle& app, const SttPartialResult& payload) {
  return app.emit(kSttPartialResultEvent, stt_partial_result_json(payload));
}

void emit_realtime_final(const LiveEmit& emit, const RealtimeFinal& payload) {
  if (emit) emit(kRealtimeFinalEvent, realtime_final_json(payload));
}

void emit_realtime_error(const LiveEmit& emit, const RealtimeError& payload) {
  if (emit) emit(kRealtimeErrorEvent, core::write_record(payload).dump());
}

std::string session_log_tag(std::string_view session_id) {
  return fmt::format("sid:{:016x}", core::fnv1a_64(session_id));
}

std::string voxtral_log_tag(std::string_view session_id) {
  return stt_cloud::id_log_tag(std::string(session_id));
}

bool live_has_alphanumeric(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (core::text::is_alphanumeric(core::text::next_char(text, pos))) return true;
  }
  return false;
}

std::uint64_t live_ms_since(std::chrono::steady_clock::time_point origin, std::chrono::steady_clock::time_point now) {
  // Without this test a negative difference would become a huge unsigned value.
  if (now <= origin) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - origin).count());
}

}  // namespace quelby::meeting
