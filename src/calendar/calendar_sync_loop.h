#pragma once
// The background sync of the next 24 hours of events: one loop at a time
// (a start while one runs starts nothing), a jittered first delay, the
// pause after a success, the doubling pause after a failure, and the
// token-invalid notice.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "calendar/calendar_events.h"
#include "calendar/calendar_services.h"
#include "core/result.h"
#include "core/thread_group.h"

namespace quelby::calendar {

class CalendarSyncState;

inline constexpr std::string_view kCalendarSyncThread = "calendar-sync";

// The loop body; `loop` is the number claim_loop handed out. Returns when
// the flag drops, a newer loop took over, the tokens are gone or `stop`.
void google_calendar_sync_loop(CalendarSyncState& state, const CalendarServices& services, std::uint64_t loop,
                               std::stop_token stop);

// Starts a loop thread unless one is running. `start` runs the thread
// (unset: the state's own thread group).
using CalendarThreadStarter = std::function<core::Status(std::string name, core::ThreadBody body)>;
core::Status calendar_sync_spawn(CalendarSyncState& state, std::shared_ptr<const CalendarServices> services,
                                 const CalendarThreadStarter& start = {});

// The first cached event starting between 60 s ago and 300 s ahead.
std::optional<CalendarEvent> google_calendar_find_imminent(const CalendarSyncState& state, std::int64_t now);
std::vector<CalendarEvent> google_calendar_get_events(const CalendarSyncState& state);

}  // namespace quelby::calendar
