#include "commands/dispatch.h"

namespace quelby::commands {

void register_shell_arms(ArmRegistry& registry) {
  // One arm for both names; registering it once serves the pair.
  (void)registry.add("is_dev_channel", [](CommandCall call) { call.resolve(false); }, ArmCost::Quick);
}

}  // namespace quelby::commands
