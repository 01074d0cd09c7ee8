#include "meeting/session/meeting_detection.h"

#include <string>

#include "commands/events.h"
#include "host/shell.h"
#include "meeting/live/live_events.h"
#include "meeting/meeting_state.h"
#include "meeting/session/live_finals.h"
#include "settings/current_settings.h"

namespace quelby::meeting {

void listen_meeting_realtime_final(const host::AppHandle& app) {
  // Once for the process: a second listener would commit every final twice.
  app.listen(std::string(kRealtimeFinalEvent), [app](const host::Event& event) {
    auto state = app.state<MeetingState>();
    if (!state) return;
    on_meeting_realtime_final(*state, commands::app_emit(app), event.payload, settings::current_settings(app).language);
  });
}

}  // namespace quelby::meeting
