#include "meeting/session/meeting_suggestion.h"

#include "host/shell.h"
#include "meeting/meeting_state.h"

namespace quelby::meeting {

std::shared_ptr<AppSuggestion> emit_meeting_app_suggestion_clear(const host::AppHandle& app, MeetingState& state) {
  auto taken = state.meeting_app_suggestion.take();
  if (taken) (void)app.emit("meeting-app-suggestion-cleared", "null");
  return taken;
}

}  // namespace quelby::meeting
