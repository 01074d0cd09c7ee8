#pragma once
// The dictation overlay window: a small always-on-top pill that never takes
// the keyboard focus from the application the user is typing into.
#include <string_view>

namespace quelby::host {
class AppHandle;
}

namespace quelby::dictation {

inline constexpr std::string_view kOverlayWindowLabel = "overlay";

// Shows the window labelled "overlay" without giving it the focus. A missing
// window or a failed request is logged; nothing is thrown. `force` shows it
// even while the user keeps the overlay switched off; callers that honour the
// setting check it themselves and pass false.
void show_overlay(const host::AppHandle& app, bool force);

}  // namespace quelby::dictation
