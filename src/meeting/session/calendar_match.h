#pragma once
// The calendar event that is about to begin (or just began) when a meeting
// starts: its attendees into the session, its context into the record, and
// "meeting-calendar-match" for the front end. Nothing without a match.
#include <cstdint>
#include <optional>
#include <string_view>

#include "calendar/calendar_events.h"
#include "commands/events.h"
#include "meeting/record/meeting_record.h"

namespace quelby::calendar {
class CalendarSyncState;
}

namespace quelby::meeting {

struct MeetingState;

inline constexpr std::string_view kMeetingCalendarMatchEvent = "meeting-calendar-match";
inline constexpr std::size_t kCalendarDescriptionChars = 1024;

// Writes the event's context into the record; true when something changed
// (attendees are compared by their number only).
bool apply_calendar_event(Meeting& meeting, const calendar::CalendarEvent& event);

// The event's payload: event_id, summary (as in the event), attendees,
// conference_link, organizer.
std::string meeting_calendar_match_json(const calendar::CalendarEvent& event);

// `now`: seconds since 1970.
void meeting_calendar_match(MeetingState& state, const commands::EventEmit& emit,
                            const calendar::CalendarSyncState* calendar, std::int64_t now);

}  // namespace quelby::meeting
