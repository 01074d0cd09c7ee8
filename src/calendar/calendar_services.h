#pragma once
// What the calendar integration is given from outside, wired by app and
// managed by type in the shell: the token store, the HTTP client, Google's
// addresses, and the clock, sleep and process id the sync loop reads (tests
// inject their own). Anything unset takes the default named beside it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "calendar/calendar_export.h"
#include "calendar/google_api.h"
#include "calendar/google_calendar_tokens.h"
#include "core/http.h"
#include "core/thread.h"
#include "host/shell.h"

namespace quelby::calendar {

struct CalendarServices {
  // Unset: no tokens are ever found (not connected).
  std::shared_ptr<GoogleTokenStore> tokens;
  // Unset: a client with the shared client's limits, made on first use.
  std::optional<core::HttpClient> http;
  GoogleEndpoints endpoints;
  // Unix seconds. Unset: the system clock.
  std::function<std::int64_t()> now;
  // Unset: core::sleep_or_stop.
  core::SleepOrStop sleep;
  // Unset: the process's own id.
  std::function<std::uint32_t()> pid;
  // The crash reporter's breadcrumbs. Unset: none.
  core::BreadcrumbSink breadcrumb;
  // How long one sign-in listener waits for the browser.
  std::chrono::milliseconds auth_lifetime{300'000};
  // Where the iCalendar export lives.
  CalendarExportOptions export_options;
};

// Every default filled in.
CalendarServices calendar_services_resolved(CalendarServices services);
// The managed services (resolved), or resolved defaults over the managed
// credential store.
std::shared_ptr<const CalendarServices> calendar_services(const host::AppHandle& app);

std::int64_t calendar_now(const CalendarServices& services);
GoogleOAuthContext oauth_context(const CalendarServices& services);

}  // namespace quelby::calendar
