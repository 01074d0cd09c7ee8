#pragma once
// What the calendar integration reads of the settings, with the settings'
// own defaults: built by calendar_options_from_settings at the arms and the
// export's starters; the functions below take the options.
#include <string>

namespace quelby::settings {
struct AppSettings;
struct SettingsState;
}  // namespace quelby::settings

namespace quelby::calendar {

struct CalendarOptions {
  bool export_enabled = true;  // calendar_export_enabled
  // The Google client, trimmed (Unicode white space) as both the sign-in
  // and the set-up read them.
  std::string client_id;
  std::string client_secret;
  bool operator==(const CalendarOptions&) const = default;
};

CalendarOptions calendar_options_from_settings(const settings::AppSettings& settings);
// The same of the working copy, read under its lock.
CalendarOptions calendar_options_from_settings(const settings::SettingsState& settings);

}  // namespace quelby::calendar
