#include "calendar/google_calendar_tokens.h"

#include "host/keyring.h"

namespace quelby::calendar {

core::Status google_calendar_revoke_and_forget(host::Keyring& keyring) {
  auto erased = keyring.erase(kCalendarKeyringService, kCalendarTokensEntry);
  if (!erased) return core::fail(std::move(erased.error()));
  return core::ok();
}

}  // namespace quelby::calendar
