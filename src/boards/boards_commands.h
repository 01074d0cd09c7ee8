#pragma once
// The board and card command arms, registered from one place.
namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::boards {

void register_boards_commands(commands::ArmRegistry& registry);

}  // namespace quelby::boards
