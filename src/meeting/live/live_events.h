#pragma once
// The UI events of the live sessions: `stt-partial-result` (keys in
// declaration order), `meeting-realtime-final` and `meeting-realtime-error`
// (keys sorted), and the log tags that name a session.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/record.h"
#include "core/result.h"
#include "meeting/live/live_types.h"

namespace quelby::meeting {

inline constexpr std::string_view kLiveLog = "quelby_lib::meeting::live";

inline constexpr std::string_view kSttPartialResultEvent = "stt-partial-result";
inline constexpr std::string_view kRealtimeFinalEvent = "meeting-realtime-final";
inline constexpr std::string_view kRealtimeErrorEvent = "meeting-realtime-error";

struct SttPartialResult {
  std::string text;
  bool is_final = false;
  std::string source;
  std::string provider;
  std::optional<std::uint64_t> audio_start_ms;  // null when unknown
  std::optional<std::uint64_t> sequence_id;     // null when unknown
  std::optional<std::string> meeting_id;        // left out when absent
};

inline auto record_fields(core::RecordTag<SttPartialResult>) {
  return core::record_table<SttPartialResult>(
      "SttPartialResult", core::field("text", &SttPartialResult::text),
      core::field("is_final", &SttPartialResult::is_final), core::field("source", &SttPartialResult::source),
      core::field("provider", &SttPartialResult::provider),
      core::field("audio_start_ms", &SttPartialResult::audio_start_ms),
      core::field("sequence_id", &SttPartialResult::sequence_id),
      core::field("meeting_id", &SttPartialResult::meeting_id).omit_empty());
}

struct RealtimeFinal {
  std::string channel;
  std::uint64_t end_ms = 0;
  std::uint64_t start_ms = 0;
  std::string text;
};

inline auto record_fields(core::RecordTag<RealtimeFinal>) {
  return core::record_table<RealtimeFinal>(
      "RealtimeFinal", core::field("channel", &RealtimeFinal::channel),
      core::field("end_ms", &RealtimeFinal::end_ms), core::field("start_ms", &RealtimeFinal::start_ms),
      core::field("text", &RealtimeFinal::text));
}

struct RealtimeError {
  std::string channel;
  std::string code;
  std::string message;
};

inline auto record_fields(core::RecordTag<RealtimeError>) {
  return core::record_table<RealtimeError>("RealtimeError", core::field("channel", &RealtimeError::channel),
                                           core::field("code", &RealtimeError::code),
                                           core::field("message", &RealtimeError::message));
}

std::string stt_partial_result_json(const SttPartialResult& payload);
std::string realtime_final_json(const RealtimeFinal& payload);

// Sends "stt-partial-result"; failures are ignored by the sink.
void emit_stt_partial_result(const LiveEmit& emit, const SttPartialResult& payload);
// The same through the application handle, with its emission result.
core::Status emit_stt_partial_result(const host::AppHandle& app, const SttPartialResult& payload);

void emit_realtime_final(const LiveEmit& emit, const RealtimeFinal& payload);
void emit_realtime_error(const LiveEmit& emit, const RealtimeError& payload);

// "sid:" and the 64-bit FNV-1a hash of the id's bytes (16 lower-case hex digits).
std::string session_log_tag(std::string_view session_id);
// "id-" and the hash of the trimmed id, "id-none" for a blank one.
std::string voxtral_log_tag(std::string_view session_id);

// Whether any character is a Unicode letter or number.
bool live_has_alphanumeric(std::string_view text);

// Milliseconds from `origin` to `now`, 0 before it.
std::uint64_t live_ms_since(std::chrono::steady_clock::time_point origin, std::chrono::steady_clock::time_point now);

}  // namespace quelby::meeting
