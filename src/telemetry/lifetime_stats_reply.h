#pragma once
// The statistics reply: the lifetime totals of the settings with the last
// seven local days of activity from the history and the insights store.
// It takes the insights lock itself: a caller must not hold it.
#include <cstdint>
#include <filesystem>

#include "settings/lifetime_stats.h"

namespace quelby::settings {
class SettingsStore;
}

namespace quelby::telemetry {

class Insights;

settings::LifetimeStats compute_lifetime_stats(settings::SettingsStore& store, Insights& insights,
                                               const std::filesystem::path& history_dir, std::int64_t now_unix);
settings::LifetimeStats compute_lifetime_stats(settings::SettingsStore& store, Insights& insights);


}  // namespace quelby::telemetry
