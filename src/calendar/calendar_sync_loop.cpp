#include "calendar/calendar_sync_loop.h"

#include "calendar/calendar_sync_state.h"
#include "core/thread.h"

namespace quelby::calendar {

void google_calendar_sync_loop(std::shared_ptr<CalendarSyncState>, std::stop_token stop) {
  core::wait_for_stop(std::move(stop));
}

}  // namespace quelby::calendar
