#include "app/command_registry.h"

#include "app/settings_commands.h"
#include "app/shell_commands.h"
#include "stt_local/hardware_profile.h"

namespace quelby::app {

void register_all_commands(commands::ArmRegistry& registry) {
  // Each subsystem adds its arms here as it is built.
  commands::register_shell_arms(registry);
  register_shell_commands(registry);
  stt_local::register_hardware_profile_commands(registry);
  register_settings_commands(registry);
}

}  // namespace quelby::app
