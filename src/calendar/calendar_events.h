#pragma once
// One upcoming Google Calendar event as the program keeps it, its one JSON
// form, and the cache the sync replaces whole (readers take a copy).
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json_io.h"
#include "core/record.h"

namespace quelby::calendar {

struct CalendarAttendee {
  std::string email;
  std::optional<std::string> display_name;
  bool is_organizer = false;
  std::string response_status;
  bool operator==(const CalendarAttendee&) const = default;
};

inline auto record_fields(core::RecordTag<CalendarAttendee>) {
  return core::record_table<CalendarAttendee>("CalendarAttendee",
                                              core::field("email", &CalendarAttendee::email).required(),
                                              core::field("display_name", &CalendarAttendee::display_name),
                                              core::field("is_organizer", &CalendarAttendee::is_organizer),
                                              core::field("response_status", &CalendarAttendee::response_status));
}

struct CalendarEvent {
  std::string id;
  std::string summary;
  std::int64_t start = 0;  // seconds since 1970 UTC
  std::int64_t end = 0;
  std::optional<std::string> organizer;
  std::vector<CalendarAttendee> attendees;
  std::optional<std::string> conference_link;
  std::string calendar_id;
  std::optional<std::string> description;
  bool operator==(const CalendarEvent&) const = default;
};

inline auto record_fields(core::RecordTag<CalendarEvent>) {
  return core::record_table<CalendarEvent>("CalendarEvent", core::field("id", &CalendarEvent::id),
                                           core::field("summary", &CalendarEvent::summary),
                                           core::field("start", &CalendarEvent::start),
                                           core::field("end", &CalendarEvent::end),
                                           core::field("organizer", &CalendarEvent::organizer),
                                           core::field("attendees", &CalendarEvent::attendees),
                                           core::field("conference_link", &CalendarEvent::conference_link),
                                           core::field("calendar_id", &CalendarEvent::calendar_id),
                                           core::field("description", &CalendarEvent::description));
}

// The one writer of an event: every key in field order, absent optionals as
// null, attendees through calendar_attendee_to_json.
core::Json calendar_event_to_json(const CalendarEvent& event);
// The one writer of attendees: an array, one object per attendee in order.
core::Json calendar_attendee_to_json(const std::vector<CalendarAttendee>& attendees);
// A list of events as compact JSON text, in list order.
std::string calendar_events_json_text(const std::vector<CalendarEvent>& events);

class CalendarEventCache {
public:
  void replace(std::vector<CalendarEvent> events);
  // A copy, in cached order; empty when nothing was cached.
  std::vector<CalendarEvent> events() const;
  // A copy of the first cached event that `pick` accepts.
  template <class Pick>
  std::optional<CalendarEvent> first(Pick pick) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : events_) {
      if (pick(e)) return e;
    }
    return std::nullopt;
  }

private:
  mutable std::mutex mutex_;
  std::vector<CalendarEvent> events_;
};

// The cached events, under the cache's lock.
std::vector<CalendarEvent> google_calendar_get_events(const CalendarEventCache& cache);

}  // namespace quelby::calendar
