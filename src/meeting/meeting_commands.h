#pragma once
// The meeting command arms.
namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::meeting {

void register_meeting_commands(commands::ArmRegistry& registry);

}  // namespace quelby::meeting
