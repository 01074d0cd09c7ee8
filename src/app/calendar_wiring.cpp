/*
 * Assembles the calendar services, leaving the token store unset when there is no keyring;
 * calendar_services_resolved comes last because it works on the filled-in struct.
 */
#include "app/calendar_wiring.h"

#include "app/http_clients.h"
#include "host/keyring.h"

namespace quelby::app {

std::shared_ptr<calendar::CalendarServices> calendar_services_wiring(std::shared_ptr<host::Keyring> keyring) {
  calendar::CalendarServices s;
  if (keyring) s.tokens = std::make_shared<calendar::GoogleTokenStore>(std::move(keyring));
  s.http = http_client_cloud_api();
  s.endpoints = calendar::google_endpoints_from_environment();
  return std::make_shared<calendar::CalendarServices>(calendar::calendar_services_resolved(std::move(s)));
}

}  // namespace quelby::app
