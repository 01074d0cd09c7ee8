#pragma once
// A copy of the working settings for code that reaches them through the
// application handle (command arms and thread entry points).
#include "settings/app_settings.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::settings {

// Taken under the settings lock; the defaults when the handle holds no
// settings state.
AppSettings current_settings(const host::AppHandle& app);

}  // namespace quelby::settings
