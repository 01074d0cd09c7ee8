#include "meeting/session/transcript_events.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "commands/events.h"
#include "commands/reply.h"
#include "host/shell.h"
#include "meeting/record/meeting_json.h"

namespace quelby::meeting {

core::Result<std::string> meeting_transcript_update_json(const MeetingTranscriptUpdate& u) {
  nlohmann::ordered_json j;
  j["text"] = u.text;
  j["source"] = u.source;
  j["sequence_id"] = u.sequence_id;
  j["audio_start_ms"] = u.audio_start_ms;
  j["audio_end_ms"] = u.audio_end_ms;
  j["wall_clock_iso"] = u.wall_clock_iso;
  j["is_partial"] = u.is_partial;
  if (u.confidence && std::isfinite(*u.confidence)) {
    j["confidence"] = *u.confidence;
  } else {
    j["confidence"] = nullptr;
  }
  return commands::encode_json(j);
}

core::Result<std::string> meeting_segment_json(std::string_view meeting_id, const TranscriptSegment& segment) {
  // A plain json object keeps its keys sorted by byte.
  nlohmann::json j = transcript_segment_to_json(segment);
  if (j.is_object()) j["meeting_id"] = std::string(meeting_id);
  return commands::encode_json(j);
}

core::Status emit_meeting_transcript_update(const commands::EventEmit& emit, const MeetingTranscriptUpdate& update) {
  auto text = meeting_transcript_update_json(update);
  if (!text) return core::fail(std::move(text.error()));
  return emit(kMeetingTranscriptUpdateEvent, *text);
}

void emit_meeting_segment(const commands::EventEmit& emit, std::string_view meeting_id, const TranscriptSegment& segment) {
  if (auto text = meeting_segment_json(meeting_id, segment)) (void)emit(kMeetingSegmentEvent, *text);
}

}  // namespace quelby::meeting
