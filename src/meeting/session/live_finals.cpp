/*
 * Turns the JSON payload of a final into a segment and files it in the shared meeting state. The
 * payload is parsed, given times and a sequence number, and, for the microphone, checked against
 * the recorded tracks. An accepted final goes into the line list and the ordered segment list,
 * then out as events. Each list has its own mutex, and events are sent with neither held.
 */
#include "meeting/session/live_finals.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "commands/events.h"
#include "core/json_io.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "host/shell.h"
#include "meeting/live/live_events.h"
#include "meeting/session/mic_final_check.h"
#include "meeting/session/transcript_events.h"
#include "settings/current_settings.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kLiveFinalsLog = "quelby_lib::meeting::realtime";

struct ParsedFinal {
  std::string text;
  std::string channel;
  std::optional<std::uint64_t> start_ms;
  std::optional<std::uint64_t> end_ms;
};

// The text and channel must be strings, or the payload is refused. A missing or null time leaves
// its slot empty for the caller to fill from the audio clock.
std::optional<ParsedFinal> parse_final(std::string_view payload) {
  const auto j = core::parse_plain_or_discarded(payload);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto text = j.find("text");
  const auto channel = j.find("channel");
  if (text == j.end() || !text->is_string() || channel == j.end() || !channel->is_string()) return std::nullopt;
  ParsedFinal out{text->get<std::string>(), channel->get<std::string>(), std::nullopt, std::nullopt};
  for (auto [key, slot] : {std::pair{"start_ms", &out.start_ms}, std::pair{"end_ms", &out.end_ms}}) {
    const auto v = j.find(key);
    if (v == j.end() || v->is_null()) continue;
    // One time that is negative, fractional or not a number refuses the whole payload, not just
    // that field.
    if (!v->is_number_unsigned()) return std::nullopt;
    *slot = v->get<std::uint64_t>();
  }
  return out;
}

// Rewrites a closing "Z" as "+00:00", so 10:00:00.000000Z ends as 10:00:00.000000+00:00; other
// endings are left alone.
std::string utc_offset_text(std::chrono::system_clock::time_point now) {
  std::string text = core::format_rfc3339_micros(now);
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

}  // namespace

void listen_meeting_realtime_final(const host::AppHandle& app) {
  // Once for the process: a second listener would commit every final twice.
  app.listen(std::string(kRealtimeFinalEvent), [app](const host::Event& event) {
    // State and language are looked up for each event, so a changed language setting applies from
    // the next final on.
    auto state = app.state<MeetingState>();
    if (!state) return;
    on_meeting_realtime_final(*state, commands::app_emit(app), event.payload, settings::current_settings(app).language);
  });
}

// With (1000, 3) and (2000, 5) in the list, (2000, 4) goes to index 1 and (2000, 6) to the end. A
// segment without a sequence id goes after those of equal start that have one.
std::size_t live_segment_insert_position(const std::vector<TranscriptSegment>& segments, const TranscriptSegment& segment) {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    if (s.start_ms > segment.start_ms) return i;
    if (s.start_ms == segment.start_ms && (!s.sequence_id || (segment.sequence_id && *s.sequence_id > *segment.sequence_id)))
      return i;
  }
  return segments.size();
}

void on_meeting_realtime_final(MeetingState& state, const commands::EventEmit& emit, std::string_view payload_json,
                               std::string_view language) {
  auto final = parse_final(payload_json);
  if (!final) return;
  const std::string text(core::text::trim(final->text));
  if (text.empty()) return;

  const std::string meeting_id = state.current_meeting_id.get().value_or("");
  const std::uint64_t clock = state.meeting_audio_clock_ms.get();
  const bool mic = final->channel == "mic";
  TranscriptSegment segment;
  segment.text = text;
  segment.speaker = mic ? "You" : "Others";
  // Without its own times a final is taken as the last two seconds: a clock of 5000 gives 3000 to
  // 5000. Below 2000 the start is 0, as the unsigned subtraction would wrap.
  segment.start_ms = final->start_ms.value_or(clock >= 2000 ? clock - 2000 : 0);
  segment.end_ms = final->end_ms.value_or(clock);
  segment.channel = mic ? "mic" : "system";
  // Drawn before the microphone check, so a suppressed final uses up a number too and reports it
  // in its event.
  const std::uint64_t sequence = state.segment_sequence.get()->fetch_add(1);
  segment.sequence_id = sequence;
  segment.wall_clock_iso = utc_offset_text(std::chrono::system_clock::now());

  if (mic) {
    const auto cause =
        realtime_mic_final_check_read(meeting_track_reader(state), segment.start_ms, segment.end_ms, text, language);
    if (cause) {
      core::log::info(kLiveFinalsLog,
                      "[realtime] suppressing Live mic final (cause={}, start_ms={}, end_ms={}, text_len={} chars)",
                      *cause, segment.start_ms, segment.end_ms, core::text::char_count_lossy(text));
      nlohmann::json empty;  // keys in byte order
      empty["cause"] = std::string(*cause);
      empty["channel"] = "mic";
      empty["end_ms"] = segment.end_ms;
      empty["meeting_id"] = meeting_id;
      empty["reason"] = "live_mic_bleed_suppressed";
      empty["sequence_id"] = sequence;
      empty["start_ms"] = segment.start_ms;
      (void)emit(kMeetingSegmentEmptyEvent, empty.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      return;
    }
  }

  {
    // This list keeps the order of arrival, while the segment list below is sorted by start.
    std::lock_guard lock(state.meeting_transcript_lines.mutex);
    state.meeting_transcript_lines.value.push_back(text);
  }
  {
    std::lock_guard lock(state.meeting_segments.mutex);
    // Position and insertion share one lock; a final from the other channel in between could make
    // the index wrong.
    auto& list = state.meeting_segments.value;
    list.insert(list.begin() + std::ptrdiff_t(live_segment_insert_position(list, segment)), segment);
  }
  MeetingTranscriptUpdate update;
  update.text = text;
  update.source = segment.channel;
  update.sequence_id = sequence;
  update.audio_start_ms = segment.start_ms;
  update.audio_end_ms = segment.end_ms;
  update.wall_clock_iso = *segment.wall_clock_iso;
  (void)emit_meeting_transcript_update(emit, update);
  emit_meeting_segment(emit, meeting_id, segment);
}

}  // namespace quelby::meeting
