#pragma once
// The scratch pad's small always-on-top window ("scratchpad"): shown
// (restored, shown and focused when it exists, built on a thread of its own
// when not) and closed. Both only post requests to the shell and never fail.
#include <string_view>

#include "host/shell.h"

namespace quelby::notes {

inline constexpr std::string_view kScratchpadWindowLabel = "scratchpad";

// The window's build: "index.html", "Scratchpad", 360 x 440 (at least
// 280 x 240), no frame, always on top, resizable.
host::WindowConfig scratchpad_window_config();

void scratchpad_show_window(const host::AppHandle& app);
// A close request, as the user's: the window goes (it is not hidden).
void scratchpad_close_window(const host::AppHandle& app);
// Sent once the window has closed. The scratch pad opens no microphone of
// its own, so there is nothing to stop; only the window is looked at.
void scratchpad_stop_mic(const host::AppHandle& app);

}  // namespace quelby::notes
