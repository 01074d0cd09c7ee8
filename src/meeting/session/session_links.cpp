/*
 * Collects what session control needs from the rest of the program into one SessionLinks value,
 * looked up through the application handle.
 */
#include "meeting/session/session_links.h"

#include "audio/audio_state.h"
#include "audio/capture.h"
#include "calendar/calendar_sync_state.h"
#include "commands/events.h"
#include "host/keyring.h"
#include "host/shell.h"
#include "llm/llm_services.h"
#include "meeting/meeting_state.h"
#include "meeting/session/meeting_finalize.h"

namespace quelby::meeting {

SessionLinks session_links(const host::AppHandle& app, const MeetingState& state) {
  SessionLinks links;
  links.audio = app.state<audio::AudioState>();
  links.emit = commands::app_emit(app);
  links.hooks = BoundHooks(state.hooks, app);
  links.calendar = app.state<calendar::CalendarSyncState>();
  links.llm = app.state<llm::LlmServices>();
  links.keyring = app.state<host::Keyring>();
  // Both callbacks hold their own copy of the handle, so they can run after this call has
  // returned. The audio state is looked up anew when a level thread is wanted; without one the
  // callback does nothing.
  links.start_level_thread = [app](audio::MeetingLevelSource source) {
    if (auto audio = app.state<audio::AudioState>()) audio::spawn_meeting_level_thread(*audio, app, std::move(source));
  };
  links.finalize = [app](const std::string& meeting_id, std::stop_token stop) {
    meeting_finalize(app, meeting_id, std::move(stop));
  };
  return links;
}

}  // namespace quelby::meeting
