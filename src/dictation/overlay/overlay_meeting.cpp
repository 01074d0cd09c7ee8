#include "dictation/overlay/overlay_meeting.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "commands/events.h"
#include "host/shell.h"
#include "meeting/record/meeting_history.h"
#include "meeting/meeting_state.h"
#include "meeting/detect/meeting_suggestion.h"

namespace quelby::dictation {

std::string overlay_meeting_label(const host::AppHandle& app) {
  auto meeting = app.state<meeting::MeetingState>();
  if (!meeting) return "Meeting";
  const std::optional<std::string> id = meeting->current_meeting_id.get();
  if (!id) return "Meeting";
  auto record = meeting->store->load(*id);
  if (!record) return "Meeting";
  switch (record->mode) {
    case meeting::MeetingMode::LiveRealtime:
      return "Meeting (Live)";
    case meeting::MeetingMode::RecordProcessAfter:
      return "Meeting (Cloud)";
    case meeting::MeetingMode::LocalOnly:
      return "Meeting (Local)";
  }
  return "Meeting";
}

bool meeting_suggestion_pending(const host::AppHandle& app) {
  auto meeting = app.state<meeting::MeetingState>();
  return meeting && meeting->meeting_app_suggestion.get() != nullptr;
}

void dismiss_meeting_suggestion(const host::AppHandle& app) {
  auto meeting = app.state<meeting::MeetingState>();
  if (!meeting) return;
  {
    std::lock_guard lock(meeting->meeting_app_suggestion.mutex);
    if (const auto& pending = meeting->meeting_app_suggestion.value) {
      std::lock_guard dismissed(meeting->dismissed_meeting_apps.mutex);
      meeting->dismissed_meeting_apps.value[pending->app_key] = std::chrono::steady_clock::now();
    }
  }
  (void)meeting::emit_meeting_app_suggestion_clear(commands::app_emit(app), *meeting);
}

}  // namespace quelby::dictation
