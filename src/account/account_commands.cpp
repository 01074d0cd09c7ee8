/*
 * Hands one arm registry to the four account command groups in turn, so a single call by the owner
 * of the registry covers them all.
 */
#include "account/account_commands.h"

#include "account/announcement_commands.h"
#include "account/lifecycle.h"
#include "account/loopback_signin.h"
#include "account/session_commands.h"

namespace quelby::account {

void register_account_commands(commands::ArmRegistry& registry) {
  register_announcement_commands(registry);
  register_loopback_signin_commands(registry);
  register_session_commands(registry);
  register_lifecycle_commands(registry);
}

}  // namespace quelby::account
