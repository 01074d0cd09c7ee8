/*
 * Turns transcript lines and committed segments into JSON text and sends them as events. Encoding
 * always comes first, so a text that can't be encoded results in no event. The line's emitter
 * hands errors back to its caller, while the segment's emitter drops them.
 */
#include "meeting/session/transcript_events.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "commands/events.h"
#include "commands/reply.h"
#include "core/record.h"
#include "host/shell.h"
#include "meeting/record/meeting_json.h"

namespace quelby::meeting {

namespace {

// A confidence that is not finite goes out as null, like an absent one.
struct FiniteConfidence {
  // JSON has no spelling for NaN or infinity, so they are mapped to null before the encoder sees
  // them.
  static core::Json write(const std::optional<double>& v) {
    return v && std::isfinite(*v) ? core::Json(*v) : core::Json(nullptr);
  }
  static core::Expected expected() { return core::Codec<std::optional<double>>::expected(); }
  template <core::JsonValue J>
  static core::Status read(const J& v, std::optional<double>& out, const core::FieldContext& c) {
    // Reading and the expected type are left to the standard codec; only writing differs.
    return core::Codec<std::optional<double>>::read(v, out, c);
  }
};

}  // namespace

// Ties each member to its key. `write_record` depends on this table, so a new member is not sent
// until it is listed here.
inline auto record_fields(core::RecordTag<MeetingTranscriptUpdate>) {
  using U = MeetingTranscriptUpdate;
  return core::record_table<U>("MeetingTranscriptUpdate", core::field("text", &U::text),
                               core::field("source", &U::source), core::field("sequence_id", &U::sequence_id),
                               core::field("audio_start_ms", &U::audio_start_ms),
                               core::field("audio_end_ms", &U::audio_end_ms),
                               core::field("wall_clock_iso", &U::wall_clock_iso),
                               core::field("is_partial", &U::is_partial),
                               core::field<FiniteConfidence>("confidence", &U::confidence));
}

core::Result<std::string> meeting_transcript_update_json(const MeetingTranscriptUpdate& u) {
  return commands::encode_json(core::write_record(u));
}

core::Result<std::string> meeting_segment_json(std::string_view meeting_id, const TranscriptSegment& segment) {
  // A plain json object keeps its keys sorted by byte.
  nlohmann::json j = transcript_segment_to_json(segment);
  // The check is needed because indexing a json array or scalar by key throws.
  if (j.is_object()) j["meeting_id"] = std::string(meeting_id);
  return commands::encode_json(j);
}

core::Status emit_meeting_transcript_update(const commands::EventEmit& emit, const MeetingTranscriptUpdate& update) {
  auto text = meeting_transcript_update_json(update);
  // Returns before `emit`, passing on the encoder's own error.
  if (!text) return core::fail(std::move(text.error()));
  return emit(kMeetingTranscriptUpdateEvent, *text);
}

void emit_meeting_segment(const commands::EventEmit& emit, std::string_view meeting_id, const TranscriptSegment& segment) {
  if (auto text = meeting_segment_json(meeting_id, segment)) (void)emit(kMeetingSegmentEvent, *text);
}

}  // namespace quelby::meeting
