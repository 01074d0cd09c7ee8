#pragma once
// The figures of the Insights page: usage by application category, a
// 182-day heat map, day streaks, the last seven days, averages, time saved
// and the progress towards the next voice profile. The dictation history is
// the first source; the insights store stands in when it holds nothing
// countable, and its day buckets also feed the seven-day count.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "core/record_f32.h"
#include "telemetry/insights_store.h"

namespace quelby::settings {
struct HistoryEntry;
struct LifetimeStats;
}  // namespace quelby::settings

namespace quelby::telemetry {

struct CategoryUsage {
  std::string key;
  std::string label;
  std::uint64_t words = 0;
  std::uint32_t dictations = 0;
  float pct = 0;
};
inline auto record_fields(core::RecordTag<CategoryUsage>) {
  using C = CategoryUsage;
  return core::record_table<C>("CategoryUsage", core::field("key", &C::key), core::field("label", &C::label),
                               core::field("words", &C::words), core::field("dictations", &C::dictations),
                               core::field<core::ShortestF32>("pct", &C::pct));
}

struct HeatmapDay {
  std::string ymd;
  std::uint64_t words = 0;
  std::uint8_t level = 0;
  bool operator==(const HeatmapDay&) const = default;
};
inline auto record_fields(core::RecordTag<HeatmapDay>) {
  return core::record_table<HeatmapDay>("HeatmapDay", core::field("ymd", &HeatmapDay::ymd),
                                        core::field("words", &HeatmapDay::words),
                                        core::field("level", &HeatmapDay::level));
}

struct InsightsUsage {
  std::uint64_t lifetime_words = 0;
  std::uint64_t lifetime_dictations = 0;
  std::uint32_t avg_words_per_dictation = 0;
  std::uint32_t best_session_words = 0;
  std::uint32_t week_dictations = 0;
  std::uint64_t time_saved_ms = 0;
  std::vector<CategoryUsage> categories;
  std::vector<HeatmapDay> heatmap;
  std::uint32_t current_streak = 0;
  std::uint32_t longest_streak = 0;
  std::uint32_t active_days = 0;
  bool voice_profile_enabled = false;
  std::optional<VoiceProfile> profile;
  bool profile_available = false;
  std::uint64_t unlock_target = 0;
  std::uint64_t words_to_unlock = 0;
  float unlock_progress = 0;
};
inline auto record_fields(core::RecordTag<InsightsUsage>) {
  using U = InsightsUsage;
  return core::record_table<U>(
      "InsightsUsage", core::field("lifetime_words", &U::lifetime_words),
      core::field("lifetime_dictations", &U::lifetime_dictations),
      core::field("avg_words_per_dictation", &U::avg_words_per_dictation),
      core::field("best_session_words", &U::best_session_words), core::field("week_dictations", &U::week_dictations),
      core::field("time_saved_ms", &U::time_saved_ms), core::field("categories", &U::categories),
      core::field("heatmap", &U::heatmap), core::field("current_streak", &U::current_streak),
      core::field("longest_streak", &U::longest_streak), core::field("active_days", &U::active_days),
      core::field("voice_profile_enabled", &U::voice_profile_enabled), core::field("profile", &U::profile),
      core::field("profile_available", &U::profile_available), core::field("unlock_target", &U::unlock_target),
      core::field("words_to_unlock", &U::words_to_unlock),
      core::field<core::ShortestF32>("unlock_progress", &U::unlock_progress));
}

inline constexpr std::size_t kHeatmapDays = 182;

// One countable dictation of the history.
struct HistoryRow {
  std::string category;
  std::int64_t time = 0;  // Unix seconds
  std::uint64_t words = 0;
};
// Category of an application name (the application context's list).
using AppCategorizer = std::function<std::string(std::string_view app_name)>;
// Not deleted, not "meeting", with words and a readable timestamp.
std::vector<HistoryRow> insights_history_rows(const std::vector<settings::HistoryEntry>& history,
                                              const AppCategorizer& categorize);

struct HeatmapAndStreaks {
  std::vector<HeatmapDay> heatmap;  // 182 local days, oldest first
  std::uint32_t current_streak = 0;
  std::uint32_t longest_streak = 0;
  std::uint32_t active_days = 0;
};
// `now_unix` gives today's local date.
HeatmapAndStreaks insights_heatmap_and_streaks(const std::vector<DayBucket>& days, std::int64_t now_unix);
// Dictations of the last seven local days: per day the larger of the
// history's count and the store bucket's.
std::uint32_t insights_week_summary(const std::vector<DayBucket>& days, const std::vector<std::int64_t>& history_times,
                                    std::int64_t now_unix);
// Words of the store's buckets of the last seven local days.
std::uint64_t insights_week_words(const std::vector<DayBucket>& days, std::int64_t now_unix);
// The local day keys of today, today − 1, …, today − (count − 1).
std::vector<std::string> insights_recent_days(std::int64_t now_unix, std::size_t count);

// The whole reply from its sources (no file is read).
InsightsUsage insights_usage_compute(const settings::LifetimeStats& lifetime, bool voice_profile_enabled,
                                     const std::vector<HistoryRow>& rows, const InsightsData& store,
                                     std::int64_t now_unix);
std::string insights_usage_to_json(const InsightsUsage& usage);

// The time of day with the most words ("Late nights" … "Evenings"; ties to
// the earlier one), or "" when every hour is 0.
std::string insights_peak_time_of(const InsightsData& store);
// The label of the category with the most words, "other" only when nothing
// else is there (ties to the later bucket), or "".
std::string insights_top_category_of(const InsightsData& store);
// The same, reading the store under its lock.
std::string insights_peak_time_label(Insights& insights);
std::string insights_top_category_label(Insights& insights);

}  // namespace quelby::telemetry
