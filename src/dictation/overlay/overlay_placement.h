#pragma once
// Where the overlay goes: on the monitor of the foreground application, 28
// pixels above the bottom of its work area, centred or 24 pixels from the
// left or right edge; or at the position the user saved, when that lies on
// the same monitor. Positions are physical pixels.
#include <optional>
#include <string_view>

#include "host/shell.h"

namespace quelby::dictation {

inline constexpr int kOverlayEdgeMargin = 24;
inline constexpr int kOverlayBottomMargin = 28;
// The size assumed for clamping when the window's cannot be read.
inline constexpr host::Size kOverlayFallbackSize{64, 64};

// Among the available monitors, the one whose bounds are nearest to the
// point (squared distance, 0 inside; the first listed wins a tie).
std::optional<host::Monitor> monitor_nearest_point(const host::AppHandle& app, int x, int y);

// The position moved so that a window of `window`'s outer size lies inside
// the bounds of the monitor nearest to the point.
std::optional<host::Position> clamp_overlay_position(const host::Window& window, int x, int y);

// The default spot on monitor `m` for a window of size `size`, before clamping.
host::Position overlay_default_position(const host::Monitor& m, host::Size size, std::string_view start_position);

// Computes and applies the position; answers it, or nothing when no monitor
// or no window size could be read (the window then stays where it is).
std::optional<host::Position> place_overlay(const host::AppHandle& app, host::Window& window,
                                            std::optional<host::Position> saved, std::string_view start_position);

}  // namespace quelby::dictation
