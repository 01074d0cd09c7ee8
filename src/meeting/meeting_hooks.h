#pragma once
// What a meeting asks of parts above this folder (the dictation pipeline's
// capture mode, pill, media pause and remembered application; the focused
// application), connected by app. Anything unset does
// nothing (a claim succeeds, lookups find nothing).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quelby::host {
class AppHandle;
}

namespace quelby::meeting {

// The pill's kinds a meeting shows; the mode is always the meeting's and its
// label names the running meeting's capture mode.
enum class MeetingPillKind : std::uint8_t { Idle, Recording, Processing, Error };

struct MeetingHooks {
  using App = const host::AppHandle&;

  // The capture mode becomes meeting (false: another capture holds the
  // recorder), the microphone then runs, and the mode goes back to idle.
  std::function<bool(App)> claim_meeting_mode;
  std::function<void(App)> meeting_mode_recording;
  std::function<void(App)> release_meeting_mode;

  // The last application the user worked in besides this program, taken
  // out of its field; the focused application; whether a name is a meeting
  // application.
  std::function<std::optional<std::string>(App)> take_last_external_app;
  std::function<std::optional<std::string>(App)> focused_app;
  std::function<bool(App, std::string_view)> is_meeting_app;

  // The pill: reset and show, a state (idle shows "Click to record" with no
  // mode label), its return to idle after a delay, hide.
  std::function<void(App)> overlay_reset_and_show;
  std::function<void(App, MeetingPillKind, const std::string& label)> set_overlay;
  std::function<void(App, std::uint64_t delay_ms)> schedule_overlay_reset;
  std::function<void(App)> hide_overlay;

  // Other applications' media paused for the meeting, then resumed.
  std::function<void(App, bool enabled)> media_auto_pause;
  std::function<void(App)> media_auto_pause_release;
};

}  // namespace quelby::meeting
