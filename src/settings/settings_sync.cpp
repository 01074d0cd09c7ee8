#include "settings/settings_sync.h"

#include "core/log.h"

namespace quelby::settings {

core::Status settings_sync_pass(const host::AppHandle& /*app*/) {
  core::log::debug("quelby_lib::settings::sync", "[Quelby] settings sync: no cloud client yet, nothing to send");
  return {};
}

}  // namespace quelby::settings
