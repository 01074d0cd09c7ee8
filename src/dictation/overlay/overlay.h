#pragma once
// The overlay pill: what it shows (OverlayState, sent to the front end as
// "overlay-state"), the timers that return it to idle or hide it, and the
// window itself (shown without taking the focus, placed on the monitor of
// the application the user works in, kept visible and on top).
//
// Every capture mode, the hotkey handlers and the meeting code change the
// pill only through these operations. None of them fails: emits and window
// requests that fail are ignored. Delayed work is cancelled by generation:
// a timer does nothing when the counter it read has moved on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/dictation_state.h"

namespace quelby::host {
class AppHandle;
class Window;
struct WindowEvent;
}  // namespace quelby::host

namespace quelby::dictation {

inline constexpr std::string_view kOverlayWindowLabel = "overlay";
inline constexpr std::string_view kOverlayStateEvent = "overlay-state";
inline constexpr std::string_view kOverlayResetEvent = "overlay-reset";
inline constexpr std::string_view kInstructionHintEvent = "instruction-hint";

std::string_view overlay_kind_wire(OverlayKind kind);
std::string_view overlay_mode_wire(OverlayMode mode);
// The pill mode a capture shows as (by name; Idle for none).
OverlayMode overlay_mode_for(CaptureMode mode);

// Kind idle, mode idle, no mode label, "Click to record".
OverlayState overlay_idle_state();
// The event payload: kind, mode, mode_label, label, then detail, action
// (kind, label) and transcript only when present.
std::string overlay_state_json(const OverlayState& state);

// "Speech", "Command", "Agent", "Instruction"; "Meeting", refined by the
// running meeting's mode ("Meeting (Live)", "Meeting (Cloud)",
// "Meeting (Local)") when its record can be read; empty for idle.
std::string capture_mode_label(OverlayMode mode, const host::AppHandle& app);

// Advances overlay_state_generation, then emits "overlay-state".
void set_overlay_state(const host::AppHandle& app, const OverlayState& state);
// The reset at every capture's start: the idle state, "overlay-reset"
// (null), then "instruction-hint" (false).
void emit_overlay_reset(const host::AppHandle& app);
// After delay_ms, unless a newer state was set or a recording runs: the
// idle pill (show_overlay on) or the window hidden (off).
void schedule_overlay_reset(const host::AppHandle& app, std::uint64_t delay_ms);
// After delay_ms, hide_overlay unless a show came in between.
void schedule_overlay_hide(const host::AppHandle& app, std::uint64_t delay_ms);
// Hides the overlay window unless the setting show_overlay is on (then the
// pill stays, idle or not). A missing window or a failed request is ignored.
// Leaves overlay_show_generation alone.
void hide_overlay(const host::AppHandle& app);
// A short message: the state, then its reset after reset_after_ms.
void show_overlay_status(const host::AppHandle& app, OverlayKind kind, OverlayMode mode, std::string label,
                         std::uint64_t reset_after_ms);
// Kind error, mode instruction, reset after 3.5 s.
void show_instruction_overlay_error(const host::AppHandle& app, std::string label);

// ---- the window ----

// Shows the overlay and places it when it was hidden (or when forced);
// `force` false does nothing while the setting show_overlay is off. Three
// follow-ups (80, 300 and 780 ms later) apply the pill attributes again;
// the first also places again. A later show supersedes them.
void show_overlay(const host::AppHandle& app, bool force);
// Not focusable, always on top, no shadow, no taskbar entry, on every
// workspace, then raised to the top-most order without activation.
void overlay_update_window(host::Window& window);
// The overlay window's event handler: moves (ignoring those below -9999,
// as a minimised window reports) are remembered; a lost focus repairs the
// attributes 50 ms later.
void overlay_window_event_handler(const host::AppHandle& app, const host::WindowEvent& event);
// The start-up step: when the overlay window exists, applies the pill
// attributes and installs the event handler. False without the window.
bool overlay_window_setup(const host::AppHandle& app);

}  // namespace quelby::dictation
