#include "settings/lifetime_stats.h"

#include "core/log.h"

namespace quelby::settings {

bool lifetime_stats_backfill(SettingsStore&) {
  core::log::debug("quelby::settings", "[stats] lifetime back-fill: nothing to count on this build");
  return false;
}

bool lifetime_stats_log_repair(SettingsStore&) {
  core::log::debug("quelby::settings", "[stats] lifetime repair: nothing to repair on this build");
  return false;
}

}  // namespace quelby::settings
