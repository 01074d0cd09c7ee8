#pragma once
// One complete read of the user's Google Calendar: the access token
// refreshed (and stored) when it has expired, the calendars listed, each
// calendar's events of the next 24 hours converted and sorted by start.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "calendar/calendar_events.h"
#include "calendar/calendar_services.h"
#include "calendar/google_api.h"
#include "core/result.h"

namespace quelby::calendar {

// Seconds since 1970 of an RFC 3339 date-time as Google sends it; a
// fraction of a second before the offset is skipped, so the offset still
// applies. Nothing for a text that cannot be read.
std::optional<std::int64_t> google_calendar_parse_event_time(std::string_view text);

// Nothing for an event without any readable time (all-day events).
std::optional<CalendarEvent> calendar_event_from_raw(const RawEvent& raw, std::string_view calendar_id);

// Texts of failure: "Not connected to Google Calendar", "No stored tokens to
// refresh", "Failed to refresh token", a GoogleOAuthError text, "Failed to
// parse refresh response", the store's error, "Failed to list calendars",
// "Calendar list request failed: " with the redacted body, or the reader's.
core::Result<std::vector<CalendarEvent>> google_calendar_fetch_events(const CalendarServices& services,
                                                                      std::string_view client_id,
                                                                      std::string_view client_secret,
                                                                      std::stop_token stop = {});

// Whether an error text means Google refused the stored credentials.
bool calendar_error_is_token_invalid(std::string_view text);

}  // namespace quelby::calendar
