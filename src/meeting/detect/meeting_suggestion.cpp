/*
 * Empties the suggestion slot and announces it only if something was there, so repeated clears by
 * busy detection passes stay silent.
 */
#include "meeting/detect/meeting_suggestion.h"

#include "commands/events.h"
#include "host/shell.h"
#include "meeting/meeting_state.h"

namespace quelby::meeting {

std::shared_ptr<AppSuggestion> emit_meeting_app_suggestion_clear(const commands::EventEmit& emit, MeetingState& state) {
  auto taken = state.meeting_app_suggestion.take();
  if (taken) (void)emit("meeting-app-suggestion-cleared", "null");
  return taken;
}

}  // namespace quelby::meeting
