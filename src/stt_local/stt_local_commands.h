#pragma once
// Every command arm of the local recognition subsystem: models and their
// downloads, the GPU server and its runtime, Parakeet, hardware and set-up
// status, diarization and local language-model files.
namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::stt_local {

void register_stt_local_commands(commands::ArmRegistry& registry);

}  // namespace quelby::stt_local
