#pragma once
// A live session's final transcript ("meeting-realtime-final") made a
// segment of the running meeting: ordered into the live segment list, its
// line appended, and both announced. A microphone final the bleed and
// silence check rejects is announced as "meeting-segment-empty" instead.
// Safe to call from both channels' event pumps at once.
#include <string_view>

#include "commands/events.h"
#include "meeting/meeting_state.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::meeting {

inline constexpr std::string_view kMeetingSegmentEmptyEvent = "meeting-segment-empty";

// Registers the one process-wide listener of "meeting-realtime-final", which
// commits the finals to the running meeting.
void listen_meeting_realtime_final(const host::AppHandle& app);

// `payload_json`: {text, channel, start_ms?, end_ms?}; anything else, or a
// blank text, is ignored. `language` is the dictation language setting.
void on_meeting_realtime_final(MeetingState& state, const commands::EventEmit& emit, std::string_view payload_json,
                               std::string_view language);

// Where `segment` goes in a list kept by (start_ms, sequence_id): before
// the first later start, or equal start with a later or missing sequence id.
std::size_t live_segment_insert_position(const std::vector<TranscriptSegment>& segments, const TranscriptSegment& segment);

}  // namespace quelby::meeting
