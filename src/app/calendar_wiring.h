#pragma once
// The calendar integration's services: the one Google token store over the
// credential store (shared with the account deletion), the shared HTTP
// client, Google's addresses from the environment, and the export.
#include <memory>

#include "calendar/calendar_services.h"

namespace quelby::host {
class Keyring;
}

namespace quelby::app {

std::shared_ptr<calendar::CalendarServices> calendar_services_wiring(std::shared_ptr<host::Keyring> keyring);

}  // namespace quelby::app
