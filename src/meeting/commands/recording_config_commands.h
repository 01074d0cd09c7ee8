#pragma once
// The meeting-recording provider list for the front end:
// get_meeting_recording_config (the cached list while fresh) and
// refresh_meeting_recording_config (asked afresh and announced to every
// window as "meeting-recording-config-updated").
namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::meeting {

void register_meeting_recording_config_commands(commands::ArmRegistry& registry);

}  // namespace quelby::meeting
