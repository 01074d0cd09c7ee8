/*
 * Writes events and attendees as JSON and keeps the cached list behind a mutex. The list writer
 * builds on the event writer, which builds on the attendee writer, so the shape is set in one
 * place.
 */
#include "calendar/calendar_events.h"

#include <utility>

namespace quelby::calendar {

core::Json calendar_attendee_to_json(const std::vector<CalendarAttendee>& attendees) {
  core::Json out = core::Json::array();
  for (const auto& a : attendees) out.push_back(core::write_record(a));
  return out;
}

core::Json calendar_event_to_json(const CalendarEvent& event) {
  core::Json out = core::write_record(event);
  // Assigning to the existing key keeps its position in the ordered object.
  out["attendees"] = calendar_attendee_to_json(event.attendees);
  return out;
}

std::string calendar_events_json_text(const std::vector<CalendarEvent>& events) {
  core::Json out = core::Json::array();
  for (const auto& e : events) out.push_back(calendar_event_to_json(e));
  return out.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

void CalendarEventCache::replace(std::vector<CalendarEvent> events) {
  std::lock_guard lock(mutex_);
  events_ = std::move(events);
}

std::vector<CalendarEvent> CalendarEventCache::events() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the lock is released, so a replace cannot change it midway.
  return events_;
}

std::vector<CalendarEvent> google_calendar_get_events(const CalendarEventCache& cache) { return cache.events(); }

}  // namespace quelby::calendar
