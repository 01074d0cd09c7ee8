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

#include "core/result.h"
#include "host/shell.h"

namespace quelby::meeting {

// The pill's kinds a meeting shows; the mode is always the meeting's and its
// label names the running meeting's capture mode.
enum class MeetingPillKind : std::uint8_t { Idle, Recording, Processing, Success, Error };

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

  // The transcript handed over like a dictation's text: terminal mode, this
  // program's own name, an application's paste category, the paste
  // (text, shortcut style, focus_aware_paste, auto_paste), the clipboard,
  // the correction watch on the recording's target, the record of the last
  // delivery (foreground window, text, not inserted), and the pill's result
  // shown for a while.
  std::function<bool(App)> terminal_mode;
  std::function<bool(App, std::string_view)> is_self_app;
  std::function<std::optional<std::string>(App, std::string_view)> app_category;
  std::function<core::Status(App, std::string_view text, std::optional<std::string_view> shortcut, bool focus_aware,
                             bool auto_paste)>
      paste_text;
  std::function<core::Status(App, std::string_view text)> copy_to_clipboard;
  std::function<void(App, const std::string& text)> watch_for_corrections;
  std::function<void(App, const std::string& text, bool not_inserted)> record_last_delivery;
  std::function<void(App, MeetingPillKind, const std::string& label, std::uint64_t duration_ms)> overlay_result;

  // Other applications' media paused for the meeting, then resumed.
  std::function<void(App, bool enabled)> media_auto_pause;
  std::function<void(App)> media_auto_pause_release;
};

// The hooks as code below the arms and thread entries calls them: bound to
// the handle of the call or thread that began the work. An unset hook does
// nothing and answers its fallback (a claim succeeds, a lookup finds
// nothing, a paste or copy fails with "no text injector is available").
class BoundHooks {
public:
  BoundHooks() = default;
  BoundHooks(const MeetingHooks& hooks, host::AppHandle app) : hooks_(&hooks), app_(std::move(app)) {}

  bool claim_meeting_mode() const;
  void meeting_mode_recording() const;
  void release_meeting_mode() const;
  std::optional<std::string> take_last_external_app() const;
  std::optional<std::string> focused_app() const;
  bool is_meeting_app(std::string_view name) const;
  void overlay_reset_and_show() const;
  void set_overlay(MeetingPillKind kind, const std::string& label) const;
  void schedule_overlay_reset(std::uint64_t delay_ms) const;
  void hide_overlay() const;
  bool terminal_mode() const;
  bool is_self_app(std::string_view name) const;
  std::optional<std::string> app_category(std::string_view name) const;
  core::Status paste_text(std::string_view text, std::optional<std::string_view> shortcut, bool focus_aware,
                          bool auto_paste) const;
  core::Status copy_to_clipboard(std::string_view text) const;
  void watch_for_corrections(const std::string& text) const;
  void record_last_delivery(const std::string& text, bool not_inserted) const;
  void overlay_result(MeetingPillKind kind, const std::string& label, std::uint64_t duration_ms) const;
  void media_auto_pause(bool enabled) const;
  void media_auto_pause_release() const;

private:
  const MeetingHooks* hooks_ = nullptr;  // none: every hook unset
  std::optional<host::AppHandle> app_;
};

}  // namespace quelby::meeting
