#include "dictation/overlay/overlay_placement.h"

#include <algorithm>
#include <cstdint>

#include "host/win32.h"
#include "input/input_state.h"

namespace quelby::dictation {

namespace {

std::int64_t squared_distance(const host::Monitor& m, std::int64_t x, std::int64_t y) {
  const std::int64_t bx = m.position.x;
  const std::int64_t by = m.position.y;
  const std::int64_t dx = x - std::clamp(x, bx, bx + m.size.width);
  const std::int64_t dy = y - std::clamp(y, by, by + m.size.height);
  return dx * dx + dy * dy;
}

// The centre of the foreground window, when its rectangle can be read and is
// not empty.
std::optional<host::Position> foreground_centre(const host::AppHandle& app) {
  auto input = app.state<input::InputState>();
  if (!input || !input->desktop) return std::nullopt;
  const auto hwnd = input->desktop->GetForegroundWindow();
  if (hwnd == 0) return std::nullopt;
  host::win32::RECT r;
  if (!input->desktop->GetWindowRect(hwnd, &r)) return std::nullopt;
  if (r.left >= r.right || r.top >= r.bottom) return std::nullopt;
  // In 64 bits: a rectangle near the edges of the range must not overflow.
  const auto cx = (std::int64_t{r.left} + r.right) / 2;
  const auto cy = (std::int64_t{r.top} + r.bottom) / 2;
  return host::Position{static_cast<int>(cx), static_cast<int>(cy)};
}

// The primary monitor, else the window's current one, else the last listed.
std::optional<host::Monitor> fallback_monitor(const host::AppHandle& app, const host::Window& window) {
  if (auto primary = app.primary_monitor(); primary && *primary) return **primary;
  if (auto current = window.current_monitor(); current && *current) return **current;
  if (auto all = app.available_monitors(); all && !all->empty()) return all->back();
  return std::nullopt;
}

host::Position clamped_or_same(const host::Window& window, host::Position p) {
  return clamp_overlay_position(window, p.x, p.y).value_or(p);
}

}  // namespace

std::optional<host::Monitor> monitor_nearest_point(const host::AppHandle& app, int x, int y) {
  auto monitors = app.available_monitors();
  if (!monitors || monitors->empty()) return std::nullopt;
  const host::Monitor* best = nullptr;
  std::int64_t best_distance = 0;
  for (const auto& m : *monitors) {
    const auto d = squared_distance(m, x, y);
    if (best == nullptr || d < best_distance) {
      best = &m;
      best_distance = d;
    }
  }
  return *best;
}

std::optional<host::Position> clamp_overlay_position(const host::Window& window, int x, int y) {
  const auto size = window.outer_size().value_or(kOverlayFallbackSize);
  auto m = monitor_nearest_point(window.app_handle(), x, y);
  if (!m) return std::nullopt;
  const int bx = m->position.x;
  const int by = m->position.y;
  return host::Position{std::clamp(x, bx, std::max(bx + m->size.width - size.width, bx)),
                        std::clamp(y, by, std::max(by + m->size.height - size.height, by))};
}

host::Position overlay_default_position(const host::Monitor& m, host::Size size, std::string_view start_position) {
  const int aw = m.work_size.width;
  const int ah = m.work_size.height;
  int x = 0;
  if (start_position == "right") {
    x = std::max(aw - size.width - kOverlayEdgeMargin, 0);
  } else if (start_position == "left") {
    x = kOverlayEdgeMargin;
  } else {
    x = std::max((aw - size.width) / 2, 0);
  }
  const int y = std::max(ah - size.height - kOverlayBottomMargin, 0);
  return {m.work_position.x + x, m.work_position.y + y};
}

std::optional<host::Position> place_overlay(const host::AppHandle& app, host::Window& window,
                                            std::optional<host::Position> saved, std::string_view start_position) {
  const auto centre = foreground_centre(app);
  std::optional<host::Monitor> target;
  bool use_saved = false;
  if (centre && saved) {
    const auto at_saved = monitor_nearest_point(app, saved->x, saved->y);
    const auto at_centre = monitor_nearest_point(app, centre->x, centre->y);
    // The saved spot counts only on the monitor the user is working on.
    if (at_saved && at_centre && at_saved->position == at_centre->position) {
      use_saved = true;
    } else {
      target = at_centre;
    }
  } else if (centre) {
    target = monitor_nearest_point(app, centre->x, centre->y);
  } else if (saved) {
    use_saved = true;
  }

  if (use_saved) {
    const auto p = clamped_or_same(window, *saved);
    (void)window.set_position(p);
    return p;
  }
  if (!target) target = fallback_monitor(app, window);
  if (!target) return std::nullopt;
  auto size = window.outer_size();
  if (!size) return std::nullopt;
  const auto p = clamped_or_same(window, overlay_default_position(*target, *size, start_position));
  (void)window.set_position(p);
  return p;
}

}  // namespace quelby::dictation
