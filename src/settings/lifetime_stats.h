#pragma once
// The lifetime totals of dictation kept in the settings: the flame tiers,
// the statistics reply built from them, and the two one-time start-up steps
// (the back-fill from the dictation history and the repair from earlier
// back-fill log lines).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "core/record_f32.h"
#include "settings/app_settings.h"

namespace quelby::settings {

class SettingsStore;
struct HistoryEntry;

struct FlameTier {
  std::uint8_t tier;
  std::string_view name;
  std::uint64_t threshold;
};
inline constexpr FlameTier kFlameTiers[] = {{1, "Spark", 500},      {2, "Warm", 2000},        {3, "Steady", 5000},
                                            {4, "Roaring", 15000},  {5, "Novelist", 50000},   {6, "Prolific", 150000},
                                            {7, "Voice-native", 500000}};

// Rows of the tier table the words reach (0..7).
std::uint8_t flame_tier_for_words(std::uint64_t words);
// Thresholds 2,000 / 10,000 / 25,000 / 50,000 / 100,000 reached (0..5).
std::uint8_t voice_profile_version_for_words(std::uint64_t words);
// Unix seconds of a history timestamp: decimal seconds (below 10^10) or
// milliseconds, else RFC 3339; nothing before 1970 or for other text.
std::optional<std::int64_t> history_timestamp_secs(std::string_view text);

// The statistics reply.
struct LifetimeStats {
  std::uint64_t lifetime_words = 0;
  std::uint64_t lifetime_dictations = 0;
  std::uint64_t lifetime_speaking_ms = 0;
  std::uint32_t best_session_words = 0;
  float best_wpm = 0;
  std::uint8_t flame_tier_reached = 0;
  std::uint8_t flame_tier_count = 7;
  std::string current_tier_name;
  std::uint64_t next_threshold = 0;
  std::uint64_t current_threshold = 0;
  float progress_to_next = 0;
  std::vector<std::uint64_t> unlocked_at;
  std::uint32_t week_dictations = 0;
  std::uint64_t week_words = 0;
  std::uint8_t pending_celebration_tier = 0;
  bool gamification_enabled = false;
};
inline auto record_fields(core::RecordTag<LifetimeStats>) {
  using L = LifetimeStats;
  return core::record_table<L>(
      "LifetimeStats", core::field("lifetime_words", &L::lifetime_words),
      core::field("lifetime_dictations", &L::lifetime_dictations),
      core::field("lifetime_speaking_ms", &L::lifetime_speaking_ms),
      core::field("best_session_words", &L::best_session_words),
      core::field<core::NullableF32>("best_wpm", &L::best_wpm),
      core::field("flame_tier_reached", &L::flame_tier_reached), core::field("flame_tier_count", &L::flame_tier_count),
      core::field("current_tier_name", &L::current_tier_name), core::field("next_threshold", &L::next_threshold),
      core::field("current_threshold", &L::current_threshold), core::field<core::ShortestF32>("progress_to_next", &L::progress_to_next),
      core::field("unlocked_at", &L::unlocked_at), core::field("week_dictations", &L::week_dictations),
      core::field("week_words", &L::week_words),
      core::field("pending_celebration_tier", &L::pending_celebration_tier),
      core::field("gamification_enabled", &L::gamification_enabled));
}
// The reply from the settings and the week's figures. Nothing is written back.
LifetimeStats lifetime_stats_from(const AppSettings& settings, std::uint32_t week_dictations,
                                  std::uint64_t week_words);
std::string lifetime_stats_to_json(const LifetimeStats& stats);

// The insights pull's reply body. `best_wpm` is kept as read (double) so
// that a value beyond single precision can be told apart from one within it.
struct CloudInsights {
  std::uint64_t lifetime_words = 0;
  std::uint64_t lifetime_dictations = 0;
  std::uint64_t lifetime_speaking_ms = 0;
  std::uint32_t best_session_words = 0;
  double best_wpm = 0;
  std::uint8_t flame_tier_reached = 0;
};
inline auto record_fields(core::RecordTag<CloudInsights>) {
  using C = CloudInsights;
  return core::record_table<C>("CloudInsights", core::field("lifetime_words", &C::lifetime_words),
                               core::field("lifetime_dictations", &C::lifetime_dictations),
                               core::field("lifetime_speaking_ms", &C::lifetime_speaking_ms),
                               core::field("best_session_words", &C::best_session_words),
                               core::field("best_wpm", &C::best_wpm),
                               core::field("flame_tier_reached", &C::flame_tier_reached));
}
// The body as one strict JSON object (repeated keys, wrong kinds and
// out-of-range integers refused; missing members 0).
core::Result<CloudInsights> cloud_insights_from_response(std::string_view body);
// Raises the six lifetime fields of the stored settings to the cloud's where
// those are larger (a cloud best_wpm that is not finite in single precision
// never wins), in one load-change-save under the settings lock. True when it
// saved a change; a failed save is logged and answers false.
bool insights_sync_merge(SettingsStore& store, const CloudInsights& cloud);

// Whether a history entry counts (not deleted, not a meeting) and its words.
bool history_entry_counts(const HistoryEntry& entry);
std::uint64_t history_entry_words(const HistoryEntry& entry);

// The back-fill's log line, and what the repair reads back from one.
inline constexpr std::string_view kBackfillLinePrefix = "[Quelby] Backfilled lifetime stats from history: ";
struct BackfillRecord {
  bool has_time = false;
  std::int64_t time = 0;
  std::uint64_t words = 0;
  std::uint64_t dictations = 0;
};
// The records of the program's own back-fill lines in one log file's text.
void scan_backfill_lines(std::string_view text, std::vector<BackfillRecord>& out);

struct LifetimeStatsPaths {
  std::filesystem::path config_dir;  // history.json and logs/
};

// Answers whether it saved the settings.
bool lifetime_stats_backfill(SettingsStore& store);
bool lifetime_stats_backfill(SettingsStore& store, const LifetimeStatsPaths& paths);
// Runs at most once per store; answers whether it saved the settings.
bool lifetime_stats_log_repair(SettingsStore& store);
// The repair itself, without the once-guard.
bool lifetime_stats_log_repair_run(SettingsStore& store, const LifetimeStatsPaths& paths);

}  // namespace quelby::settings
