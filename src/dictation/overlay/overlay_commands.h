#pragma once
// The commands the overlay pill invokes: saving its dragged position, its
// action button, its secondary click, the backend status and a short hide;
// and the focus record a pointer-down on the pill leaves for the primary
// click.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quelby::host {
class AppHandle;
}
namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::dictation {

inline constexpr std::string_view kOverlayActionEvent = "overlay-action";
inline constexpr std::string_view kOverlayBackendName = "webview";
inline constexpr std::string_view kOverlayBackendReason =
    "Compositor-native overlay is only available on GNOME Wayland";

// The foreground window when the pointer went down on the pill; the primary
// click gives it the foreground back.
struct OverlayFocusTarget {
  std::uint64_t hwnd = 0;
  std::uint32_t pid = 0;
  bool present = false;  // a process id was read
};

// The position (0, 0 meaning "the remembered one"), clamped onto a monitor
// when the overlay window exists, remembered and saved with the settings.
// The error is the settings save's; memory keeps the new position then.
core::Status save_overlay_position(const host::AppHandle& app, std::int32_t x, std::int32_t y);

// Refreshes pre_recording_app and focus_target from the focused application
// unless it is this program; answers the remembered application name.
std::optional<std::string> refresh_remembered_target(const host::AppHandle& app);

// Gives the foreground back to the window the pointer-down recorded.
void restore_overlay_click_focus(const host::AppHandle& app);

// save_overlay_position, overlay_run_action, overlay_secondary_action,
// get_overlay_backend_status, hide_overlay_temporarily and
// prime_overlay_focus_target (the primary click starts a capture: see the
// hotkeys' capture commands).
void register_overlay_commands(commands::ArmRegistry& registry);

}  // namespace quelby::dictation
