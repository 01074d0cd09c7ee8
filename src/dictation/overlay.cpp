#include "dictation/overlay.h"

#include "core/log.h"
#include "host/shell.h"

namespace quelby::dictation {
namespace {
constexpr std::string_view kTarget = "quelby_lib::dictation::overlay";
}

void show_overlay(const host::AppHandle& app, bool force) {
  (void)force;
  auto window = app.window(kOverlayWindowLabel);
  if (!window) {
    core::log::warn(kTarget, "[Quelby] overlay window not found; not shown");
    return;
  }
  // The overlay is configured never to take the focus, so showing it leaves
  // the keyboard with the window the user is typing into.
  if (auto st = window->show(); !st) {
    core::log::warn(kTarget, "[Quelby] failed to show overlay: {}", st.error().message);
  }
}

}  // namespace quelby::dictation
