#pragma once
// Hiding the dictation overlay window.

namespace quelby::host {
class AppHandle;
}

namespace quelby::dictation {

// Hides the window labelled "overlay" unless the setting show_overlay is on
// (then the pill stays, idle or not). A missing window or a failed request is
// ignored. Leaves overlay_show_generation alone.
void hide_overlay(const host::AppHandle& app);

}  // namespace quelby::dictation
