#pragma once
// The detection loop's pass (every 1.5 s: the meeting-app suggestion kept in
// step with the focused application, calendar signals and held-back signals
// reported as "meeting-detected") and the meeting-detected OS notification.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/events.h"
#include "meeting/meeting_hooks.h"

namespace quelby::host {
class AppHandle;
}
namespace quelby::audio {
struct AudioState;
}
namespace quelby::calendar {
class CalendarSyncState;
}

namespace quelby::meeting {

struct MeetingState;

inline constexpr std::chrono::milliseconds kMeetingDetectionInterval{1500};
inline constexpr std::chrono::seconds kMeetingNotificationCooldown{60};

// What detection reaches beyond the session's state, resolved from the
// handle where the loop or the microphone listener begins.
struct DetectionLinks {
  commands::EventEmit emit;
  BoundHooks hooks;
  std::shared_ptr<audio::AudioState> audio;               // none: no recorder runs
  std::shared_ptr<calendar::CalendarSyncState> calendar;  // none: no calendar signals
  // The notice may show now: `notify_meeting_detected` is on and the main
  // window is not focused.
  std::function<bool()> notice_wanted;
  // The OS notice for the application (none: the generic text).
  std::function<void(const std::optional<std::string>& app_name)> show_notice;
};

DetectionLinks detection_links(const host::AppHandle& app, const MeetingState& state);

// What the loop carries from one pass to the next.
struct DetectionPassMemory {
  bool busy = false;  // the last pass saw a recording or a meeting
};

void meeting_detection_pass(MeetingState& state, const DetectionLinks& links, DetectionPassMemory& memory);

// Only when the notice is wanted and none was shown in the last 60 s
// (across all sources).
void show_meeting_detected_notification(MeetingState& state, const DetectionLinks& links,
                                        const std::optional<std::string>& app_name);

}  // namespace quelby::meeting
