#pragma once
// The calendar sync loop the set-up step starts once the credentials are in
// the calendar state. The provider client is not built yet: the loop waits
// for the stop request.
#include <memory>
#include <stop_token>

namespace quelby::calendar {

class CalendarSyncState;

void google_calendar_sync_loop(std::shared_ptr<CalendarSyncState> state, std::stop_token stop);

}  // namespace quelby::calendar
