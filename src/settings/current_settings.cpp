#include "settings/current_settings.h"

#include <mutex>

#include "host/shell.h"
#include "settings/settings_state.h"

namespace quelby::settings {

AppSettings current_settings(const host::AppHandle& app) {
  auto state = app.state<SettingsState>();
  if (!state) return app_settings_default();
  std::lock_guard lock(state->mutex);
  return state->value;
}

}  // namespace quelby::settings
