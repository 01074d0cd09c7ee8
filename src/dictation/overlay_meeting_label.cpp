#include "dictation/overlay_meeting_label.h"

#include <optional>

#include "host/shell.h"
#include "meeting/record/meeting_history.h"
#include "meeting/meeting_state.h"

namespace quelby::dictation {

std::string overlay_meeting_label(const host::AppHandle& app) {
  std::optional<std::string> id;
  if (auto meeting = app.state<meeting::MeetingState>()) id = meeting->active_meeting_id.get();
  if (!id) return "Meeting";
  auto record = meeting::meeting_history_load(*id);
  if (!record || !record->mode) return "Meeting";
  switch (*record->mode) {
    case meeting::MeetingMode::LiveRealtime:
      return "Meeting (Live)";
    case meeting::MeetingMode::RecordProcessAfter:
      return "Meeting (Cloud)";
    case meeting::MeetingMode::LocalOnly:
      return "Meeting (Local)";
  }
  return "Meeting";
}

}  // namespace quelby::dictation
