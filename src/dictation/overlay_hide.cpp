#include "dictation/overlay_hide.h"

#include "dictation/overlay.h"
#include "host/shell.h"

namespace quelby::dictation {

void hide_overlay(const host::AppHandle& app) {
  // Window requests from the settings path are fire-and-forget.
  if (auto window = app.window(kOverlayWindowLabel)) (void)window->hide();
}

}  // namespace quelby::dictation
