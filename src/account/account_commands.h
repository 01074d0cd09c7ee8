#pragma once
// Every command arm of the account subsystem: announcements, the loopback
// sign-in, the cloud session and the account's life cycle.
namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::account {

void register_account_commands(commands::ArmRegistry& registry);

}  // namespace quelby::account
