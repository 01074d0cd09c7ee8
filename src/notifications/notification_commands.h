#pragma once
// The inbox commands (list, add, mark read, clear, delete), running a
// notification's action, the front end's notification texts and the update
// notice.
namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::notifications {

void register_notification_commands(commands::ArmRegistry& registry);

}  // namespace quelby::notifications
