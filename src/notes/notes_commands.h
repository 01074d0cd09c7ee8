#pragma once
// The notes command arms, registered from one place.
namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::notes {

void register_notes_commands(commands::ArmRegistry& registry);

}  // namespace quelby::notes
