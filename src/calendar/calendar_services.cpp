/*
 * Supplies the calendar code with its HTTP client, clock, sleep and process id, using managed
 * services where the app has them and filling gaps with defaults.
 */
#include "calendar/calendar_services.h"

#include <unistd.h>

#include "core/panic.h"
#include "host/keyring.h"

namespace quelby::calendar {

namespace {

std::int64_t system_now() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 reads as 0.
  return secs.count() < 0 ? std::int64_t{0} : static_cast<std::int64_t>(secs.count());
}

}  // namespace

CalendarServices calendar_services_resolved(CalendarServices s) {
  if (!s.http) {
    auto client = core::HttpClient::create();
    // There is no error return here: failing to build the client panics.
    if (!client) core::panic("failed to build the calendar HTTP client: " + client.error().message);
    s.http.emplace(std::move(*client));
  }
  if (!s.now) s.now = system_now;
  if (!s.sleep) s.sleep = core::sleep_or_stop;
  if (!s.pid) s.pid = [] { return static_cast<std::uint32_t>(::getpid()); };
  return s;
}

std::shared_ptr<const CalendarServices> calendar_services(const host::AppHandle& app) {
  if (auto managed = app.state<CalendarServices>()) {
    // A complete managed object is shared as it is. Otherwise each call resolves a new copy and
    // leaves the managed one unchanged, so a missing client is built anew every time.
    if (managed->http && managed->now && managed->sleep && managed->pid) return managed;
    return std::make_shared<const CalendarServices>(calendar_services_resolved(*managed));
  }
  CalendarServices s;
  if (auto keyring = app.state<host::Keyring>()) s.tokens = std::make_shared<GoogleTokenStore>(keyring);
  s.endpoints = google_endpoints_from_environment();
  return std::make_shared<const CalendarServices>(calendar_services_resolved(std::move(s)));
}

std::int64_t calendar_now(const CalendarServices& services) {
  if (services.now) return services.now();
  return system_now();
}

GoogleOAuthContext oauth_context(const CalendarServices& services) {
  GoogleOAuthContext ctx;
  // This points into `services`, which must outlive the context.
  ctx.http = services.http ? &*services.http : nullptr;
  ctx.endpoints = services.endpoints;
  ctx.now = services.now;
  ctx.breadcrumb = services.breadcrumb;
  return ctx;
}

}  // namespace quelby::calendar
