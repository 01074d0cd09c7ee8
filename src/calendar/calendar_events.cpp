#include "calendar/calendar_events.h"

#include <utility>

namespace quelby::calendar {

void CalendarEventCache::replace(std::vector<CalendarEvent> events) {
  std::lock_guard lock(mutex_);
  events_ = std::move(events);
}

std::vector<CalendarEvent> CalendarEventCache::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<CalendarEvent> google_calendar_get_events(const CalendarEventCache& cache) { return cache.events(); }

}  // namespace quelby::calendar
