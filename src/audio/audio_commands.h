#pragma once
// The audio subsystem's command arms: the microphone tests, the recording
// pipeline test and the device commands.
namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::audio {

void register_audio_commands(commands::ArmRegistry& registry);

}  // namespace quelby::audio
