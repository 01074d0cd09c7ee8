#pragma once
// The command arms that drive the hotkey backend: the permission query, the
// mouse-button capture switch and the hotkey capture flag.
namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::input {

void register_input_commands(commands::ArmRegistry& registry);

}  // namespace quelby::input
