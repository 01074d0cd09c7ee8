// What the calendar integration reads of the settings.
#include "calendar/calendar_options.h"

#include <gtest/gtest.h>

#include "settings/settings_state.h"

namespace quelby::calendar {
namespace {

// Checks that default settings give default options, that the export switch is carried over, and
// that the client id and secret lose surrounding whitespace, including U+00A0 and U+2003, which an
// ASCII-only trim would leave in place.
TEST(CalendarOptions, TheDefaultsAreTheSettingsDefaultsAndTheClientIsTrimmed) {
  EXPECT_EQ(calendar_options_from_settings(settings::app_settings_default()), CalendarOptions{});
  settings::SettingsState working;
  working.value.calendar_export_enabled = false;
  working.value.google_calendar_client_id = " \u00a0id.apps \t";
  working.value.google_calendar_client_secret = "\u2003secret\n";
  const CalendarOptions o = calendar_options_from_settings(working);
  EXPECT_FALSE(o.export_enabled);
  EXPECT_EQ(o.client_id, "id.apps");
  EXPECT_EQ(o.client_secret, "secret");
}

}  // namespace
}  // namespace quelby::calendar
