/*
 * Builds the lifetime statistics from the history folder, the insights store and the settings
 * store. The history yields the times of its countable dictations and the insights store its day
 * buckets; together they give the week's figures, which are then combined with the settings. The
 * longer form takes folder and time from the caller, while the shorter one supplies the
 * configuration folder and the system clock.
 */
#include "telemetry/lifetime_stats_reply.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "settings/config_dir.h"
#include "settings/history_store.h"
#include "settings/lifetime_stats.h"
#include "settings/settings_store.h"
#include "telemetry/insights_store.h"
#include "telemetry/insights_usage.h"

namespace quelby::telemetry {
namespace {

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

settings::LifetimeStats compute_lifetime_stats(settings::SettingsStore& store, Insights& insights,
                                               const std::filesystem::path& history_dir, std::int64_t now_unix) {
  // The history before the lock: the lock is not re-entrant and the history
  // has its own.
  std::vector<std::int64_t> times;
  for (const auto& e : settings::history_store_load(history_dir)) {
    if (!settings::history_entry_counts(e)) continue;
    // An entry whose timestamp cannot be read is left out, and the others still count.
    if (auto secs = settings::history_timestamp_secs(e.timestamp)) times.push_back(*secs);
  }
  // Both weekly figures come from this one snapshot, so they describe the same state of the store.
  const std::vector<DayBucket> daily = insights.snapshot().daily;
  const std::uint32_t week_dictations = insights_week_summary(daily, times, now_unix);
  const std::uint64_t week_words = insights_week_words(daily, now_unix);
  return store.read(
      [&](const settings::AppSettings& s) { return settings::lifetime_stats_from(s, week_dictations, week_words); });
}

settings::LifetimeStats compute_lifetime_stats(settings::SettingsStore& store, Insights& insights) {
  return compute_lifetime_stats(store, insights, settings::config_dir_or_current(), now_seconds());
}

}  // namespace quelby::telemetry
