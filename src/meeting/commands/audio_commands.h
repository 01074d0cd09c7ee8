#pragma once
// The meeting-audio arms: the health report and the two probes, the
// backend of the last start, the fixed answers of the tap-permission flow
// that only another system has, and the browser audio bridge.
namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::meeting {

void register_meeting_audio_commands(commands::ArmRegistry& registry);

}  // namespace quelby::meeting
