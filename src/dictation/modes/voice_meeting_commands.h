#pragma once
// The voice commands on meetings: start and stop the recording, and the
// protocol or summary of a stored meeting. Each only starts its work on the
// shell's pool and answers at once; failures after that are reported by the
// work itself (events, the log).
#include <optional>
#include <string>
#include <string_view>

#include "dictation/modes/voice_commands.h"

namespace quelby::host {
class AppHandle;
}
namespace quelby::meeting {
class MeetingStore;
}

namespace quelby::dictation {

// The first meeting in listing order whose title holds the trimmed query
// (case folded); none for a blank query.
std::optional<std::string> find_meeting_by_title(const meeting::MeetingStore& store, std::string_view query);
// The first meeting in listing order whose record loads and has transcript
// segments or lines.
std::optional<std::string> find_latest_transcribed_meeting(const meeting::MeetingStore& store);

// start_meeting, stop_meeting, generate_meeting_protocol, summarize_meeting.
CommandOutcome execute_meeting_command(const host::AppHandle& app, const llm::VoiceCommand& command);

}  // namespace quelby::dictation
