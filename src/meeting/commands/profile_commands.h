#pragma once
// The speaker-profile arms: list_speaker_profiles, save_speaker_profile and
// delete_speaker_profile_cmd.
namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::meeting {

void register_meeting_profile_commands(commands::ArmRegistry& registry);

}  // namespace quelby::meeting
