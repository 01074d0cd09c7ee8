#pragma once
// A stopped meeting's session state into its stored record: waits for the
// live sessions and the processor's last window, drops suspect live
// microphone finals, writes mic.wav and system.wav, sets the final status,
// saves, tells the front end, and starts the automatic title and the
// post-processing the meeting's mode and provider call for.
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "commands/events.h"
#include "meeting/meeting_types.h"
#include "meeting/record/meeting_record.h"
#include "meeting/session/meeting_tracks.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::meeting {

inline constexpr std::string_view kMeetingSegmentsUpdatedEvent = "meeting-segments-updated";
inline constexpr std::string_view kMeetingStoppedEvent = "meeting-stopped";

// {"meeting_id", "segments": [each as in meeting.json]}.
void emit_meeting_segments_updated(const commands::EventEmit& emit, std::string_view meeting_id,
                                   std::span<const TranscriptSegment> segments);

// What post-processing starts by itself after the stop.
enum class AutoAction : std::uint8_t { None, Local, Cloud };
std::string_view auto_action_name(AutoAction action);
// By the record's mode, the provider taken at start and whether the audio
// was saved.
AutoAction finalize_auto_action(MeetingMode mode, const std::optional<std::string>& provider, bool audio_saved);

// The microphone segments the final check drops removed, the rest in order;
// the check reads the windows around each final through `tracks`.
std::vector<TranscriptSegment> drop_suspect_mic_finals(std::vector<TranscriptSegment> segments, const TrackReader& tracks,
                                                       std::string_view language);

// The thread body of "meeting-finalize" for the meeting the stop named.
void meeting_finalize(const host::AppHandle& app, const std::string& meeting_id, std::stop_token stop);

}  // namespace quelby::meeting
