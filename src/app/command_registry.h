#pragma once
// Every built subsystem's command arms, registered in one place at start-up.
#include "commands/dispatch.h"

namespace quelby::app {

void register_all_commands(commands::ArmRegistry& registry);

}  // namespace quelby::app
