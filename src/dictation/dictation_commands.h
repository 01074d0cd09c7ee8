#pragma once
// The dictation pipeline's command arms.
namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::dictation {

void register_dictation_commands(commands::ArmRegistry& registry);

}  // namespace quelby::dictation
