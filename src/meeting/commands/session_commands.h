#pragma once
// The arms of the meeting session: start, pause and mute, stop, and the
// processing of a stored recording.
namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::meeting {

void register_meeting_session_commands(commands::ArmRegistry& registry);

}  // namespace quelby::meeting
