#pragma once
// Settings cloud synchronisation as far as the settings sync thread calls it.
// The cloud client is not built yet: a pass has nothing to send.
#include "core/result.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::settings {

// One settings sync pass, run by the settings sync thread after a wake.
core::Status settings_sync_pass(const host::AppHandle& app);

}  // namespace quelby::settings
