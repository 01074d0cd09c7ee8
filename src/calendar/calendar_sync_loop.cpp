#include "calendar/calendar_sync_loop.h"

#include <condition_variable>
#include <mutex>

#include "calendar/calendar_sync_state.h"

namespace quelby::calendar {

void google_calendar_sync_loop(std::shared_ptr<CalendarSyncState>, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

}  // namespace quelby::calendar
