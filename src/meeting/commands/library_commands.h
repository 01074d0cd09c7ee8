#pragma once
// The meeting library's arms: list_meetings, meeting_exists, rename_meeting,
// delete_meeting and prepare_meeting_replay.
namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::meeting {

void register_meeting_library_commands(commands::ArmRegistry& registry);

}  // namespace quelby::meeting
