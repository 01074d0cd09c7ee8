#pragma once
// The text subsystem's commands: the installed applications (from the
// managed text::TextState).
namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::text {

void register_text_commands(commands::ArmRegistry& registry);

}  // namespace quelby::text
