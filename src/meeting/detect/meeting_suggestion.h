#pragma once
// The pending meeting-app suggestion (kept by meeting detection) as far as
// the capture starts use it: a start drops it and keeps it from coming back.
#include <memory>
#include <string>

#include "commands/events.h"

namespace quelby::meeting {

struct MeetingState;

struct AppSuggestion {
  std::string app_key;  // the suggested application
};

// Takes the pending suggestion away and, when there was one, emits
// "meeting-app-suggestion-cleared" with a null payload. Answers what it took.
std::shared_ptr<AppSuggestion> emit_meeting_app_suggestion_clear(const commands::EventEmit& emit, MeetingState& state);

}  // namespace quelby::meeting
