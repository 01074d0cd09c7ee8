#pragma once
// The receiving half of a live session: reads the service's messages and
// turns partial transcripts into `stt-partial-result`, committed ones into
// `meeting-realtime-final`, errors into `meeting-realtime-error`, and a
// dropped connection into a reconnect request. Scribe and Voxtral readers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "meeting/live/live_types.h"
#include "stt_cloud/stream_writer.h"

namespace quelby::meeting {

using LiveClock = std::function<std::chrono::steady_clock::time_point()>;

struct ScribeWord {
  std::optional<std::string> text;
  std::optional<double> start;  // seconds
  std::optional<double> end;
};

struct ScribeEvent {
  std::string message_type;  // or the key "type"
  std::optional<std::string> text;
  std::optional<std::vector<ScribeWord>> words;
  std::optional<std::string> error_message;  // `error`.`message` when it is a string
  std::optional<std::string> reason;
};

// Strict: one JSON object, no repeated key, every known key of its JSON
// type (`code` an integer 0 to 65535), `message_type` or `type` present.
core::Result<ScribeEvent> parse_scribe_event(std::string_view text);

struct LiveEventPump {
  LiveEmit emit;
  ReconnectSender reconnect;
  std::string session_id;
  std::string meeting_id;
  std::chrono::steady_clock::time_point clock_origin;
  std::shared_ptr<LiveShared> shared;  // event_stop, uncommitted_ms, boundary_hint, session_stopping, audio_stop
  std::shared_ptr<stt_cloud::StreamSocket> socket;
  std::shared_ptr<std::atomic<std::uint64_t>> partial_sequence;
  LiveChannel channel = LiveChannel::Mic;
  std::chrono::milliseconds receive_timeout{100};
  std::optional<std::uint64_t> segment_start_ms;
  LiveClock now;  // unset: the steady clock
};

void handle_scribe_event(LiveEventPump& state, std::string_view text);
// The Scribe reader's thread body ("realtime-event-{channel}").
void realtime_event_pump(LiveEventPump state, std::stop_token stop = {});

void voxtral_realtime_handle_event(LiveEventPump& state, std::string_view text);
void voxtral_realtime_event_pump(LiveEventPump state, std::stop_token stop = {});

// Sends the channel to the reconnect watcher unless the session is being
// stopped or the pump's own stop flag is set.
void realtime_request_reconnect(const ReconnectSender& reconnect, const std::atomic<bool>& session_stopping,
                                const std::atomic<bool>& pump_stop, LiveChannel channel, std::string_view session_id);

// "empty", "punctuation_only", "non_speech_marker", "punctuation_only_words" or none.
std::optional<std::string_view> final_drop_reason(std::string_view text, const std::vector<ScribeWord>* words);
// (start_ms, end_ms) with end_ms = now.
std::pair<std::uint64_t, std::uint64_t> final_time_span(const std::vector<ScribeWord>* words, std::uint64_t now,
                                                        std::uint64_t uncommitted);
bool is_logical_boundary(std::uint64_t uncommitted, std::string_view text);
// A run of three or more single ASCII letters joined by hyphens ("A-B-C").
bool is_spelled_letter_run(std::string_view text);

}  // namespace quelby::meeting
