#pragma once
// The detection loop's pass (every 1.5 s: the meeting-app suggestion kept in
// step with the focused application, calendar signals and held-back signals
// reported as "meeting-detected") and the meeting-detected OS notification.
#include <chrono>
#include <optional>
#include <string>

namespace quelby::host {
class AppHandle;
}

namespace quelby::meeting {

struct MeetingState;

inline constexpr std::chrono::milliseconds kMeetingDetectionInterval{1500};
inline constexpr std::chrono::seconds kMeetingNotificationCooldown{60};

// What the loop carries from one pass to the next.
struct DetectionPassMemory {
  bool busy = false;  // the last pass saw a recording or a meeting
};

void meeting_detection_pass(const host::AppHandle& app, MeetingState& state, DetectionPassMemory& memory);

// Only with `notify_meeting_detected` on, the main window not focused and
// none shown in the last 60 s (across all sources).
void show_meeting_detected_notification(const host::AppHandle& app, MeetingState& state,
                                        const std::optional<std::string>& app_name);

}  // namespace quelby::meeting
