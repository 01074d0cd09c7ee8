#pragma once
// Hiding the dictation overlay window.

namespace quelby::host {
class AppHandle;
}

namespace quelby::dictation {

// Hides the window labelled "overlay"; a missing window or a failed request
// is ignored. Callers that honour the show_overlay setting check it first.
void hide_overlay(const host::AppHandle& app);

}  // namespace quelby::dictation
