#include "app/command_registry.h"

namespace quelby::app {

void register_all_commands(commands::ArmRegistry& registry) {
  // Each subsystem adds its arms here as it is built.
  commands::register_shell_arms(registry);
}

}  // namespace quelby::app
