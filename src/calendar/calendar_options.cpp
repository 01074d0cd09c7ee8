/*
 * Copies the calendar-related settings into a CalendarOptions, trimming the client id and secret
 * so that white space alone becomes empty.
 */
#include "calendar/calendar_options.h"

#include <mutex>

#include "core/text.h"
#include "settings/settings_state.h"

namespace quelby::calendar {

CalendarOptions calendar_options_from_settings(const settings::AppSettings& s) {
  CalendarOptions o;
  o.export_enabled = s.calendar_export_enabled;
  o.client_id = std::string(core::text::trim(s.google_calendar_client_id));
  o.client_secret = std::string(core::text::trim(s.google_calendar_client_secret));
  return o;
}

CalendarOptions calendar_options_from_settings(const settings::SettingsState& settings) {
  // Held until the copy is complete; the result owns its strings and needs no lock afterwards.
  std::lock_guard lock(settings.mutex);
  return calendar_options_from_settings(settings.value);
}

}  // namespace quelby::calendar
