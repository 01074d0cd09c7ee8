#pragma once
// The events the last calendar sync cached, as the rest of the program reads
// them. The sync replaces the whole list; readers take a copy.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quelby::calendar {

struct CalendarAttendee {
  std::string email;
  std::optional<std::string> display_name;
  bool is_organizer = false;
  std::string response_status;
  bool operator==(const CalendarAttendee&) const = default;
};

struct CalendarEvent {
  std::string id;
  std::string summary;
  std::optional<std::string> description;
  std::int64_t start = 0;  // seconds since 1970 UTC
  std::int64_t end = 0;
  std::optional<std::string> organizer;
  std::optional<std::string> conference_link;
  std::string calendar_id;
  std::vector<CalendarAttendee> attendees;
  bool operator==(const CalendarEvent&) const = default;
};

class CalendarEventCache {
public:
  void replace(std::vector<CalendarEvent> events);
  // A copy, in cached order; empty when nothing was cached.
  std::vector<CalendarEvent> events() const;

private:
  mutable std::mutex mutex_;
  std::vector<CalendarEvent> events_;
};

// The cached events, under the cache's lock.
std::vector<CalendarEvent> google_calendar_get_events(const CalendarEventCache& cache);

}  // namespace quelby::calendar
