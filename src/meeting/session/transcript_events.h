#pragma once
// The events that tell the front end the running meeting's transcript grew:
// the line ("meeting-transcript-update") and the committed segment
// ("meeting-segment"); whoever commits a segment sends both, line first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/events.h"
#include "core/result.h"
#include "meeting/meeting_types.h"

namespace quelby::meeting {

inline constexpr std::string_view kMeetingTranscriptUpdateEvent = "meeting-transcript-update";
inline constexpr std::string_view kMeetingSegmentEvent = "meeting-segment";

struct MeetingTranscriptUpdate {
  std::string text;
  std::string source;  // "mic" or "system"
  std::uint64_t sequence_id = 0;
  std::uint64_t audio_start_ms = 0;
  std::uint64_t audio_end_ms = 0;
  std::string wall_clock_iso;
  bool is_partial = false;
  std::optional<double> confidence;
};

// The eight keys in this order; confidence null unless finite. An error
// when a text is no UTF-8.
core::Result<std::string> meeting_transcript_update_json(const MeetingTranscriptUpdate& update);
// The segment's meeting.json keys and meeting_id, in ascending byte order.
core::Result<std::string> meeting_segment_json(std::string_view meeting_id, const TranscriptSegment& segment);

// Errors (a refused name, a text that cannot be written) are for the caller
// to drop; nothing is sent then.
core::Status emit_meeting_transcript_update(const commands::EventEmit& emit, const MeetingTranscriptUpdate& update);
void emit_meeting_segment(const commands::EventEmit& emit, std::string_view meeting_id, const TranscriptSegment& segment);

}  // namespace quelby::meeting
