#include "dictation/overlay_hide.h"

#include <mutex>

#include "dictation/overlay.h"
#include "host/shell.h"
#include "settings/settings_state.h"

namespace quelby::dictation {

void hide_overlay(const host::AppHandle& app) {
  if (auto settings = app.state<settings::SettingsState>()) {
    std::lock_guard lock(settings->mutex);
    if (settings->value.show_overlay) return;
  }
  if (auto window = app.window(kOverlayWindowLabel)) (void)window->hide();
}

}  // namespace quelby::dictation
