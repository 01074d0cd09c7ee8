/*
 * Looks up the managed services on each call and falls back to one shared default set, never null.
 */
#include "account/account_services.h"

namespace quelby::account {

std::shared_ptr<const AccountServices> account_services(const host::AppHandle& app) {
  if (auto services = app.state<AccountServices>()) return services;
  static const auto defaults = std::make_shared<const AccountServices>();
  return defaults;
}

}  // namespace quelby::account
