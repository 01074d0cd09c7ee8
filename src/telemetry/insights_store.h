#pragma once
// insights.json: words and dictations per local day, per application
// category and per local hour, and the voice profile's bookkeeping (kept as
// stored). Every load-change-save holds the one lock of `Insights`.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelby::telemetry {

struct DayBucket {
  std::string ymd;
  std::uint64_t words = 0;
  std::uint32_t dictations = 0;
  bool operator==(const DayBucket&) const = default;
};
struct CatBucket {
  std::string key;
  std::uint64_t words = 0;
  std::uint32_t dictations = 0;
  bool operator==(const CatBucket&) const = default;
};
struct InsightsData {
  std::vector<DayBucket> daily;
  std::vector<CatBucket> categories;
  std::array<std::uint64_t, 24> hours{};
  // The voice profile's members, as JSON text ("null" when absent).
  std::string profile_json = "null";
  std::string share_token_json = "null";
  std::uint8_t synced_version = 0;
};

inline constexpr std::size_t kMaxDayBuckets = 420;
inline constexpr std::size_t kMaxCategoryBuckets = 40;

// The local day key (YYYY-MM-DD) and local hour of a Unix time.
std::pair<std::string, int> insights_local_day(std::int64_t unix_seconds);

// Adds one dictation to a loaded store (the day, category and hour rules).
void insights_add_dictation(InsightsData& data, std::uint64_t words, std::string_view category,
                            const std::string& day_key, int hour);

class Insights {
public:
  // The configuration folder; unset: app_config_dir().
  explicit Insights(std::function<std::optional<std::filesystem::path>()> config_dir = {});

  // Missing or unreadable: the default store.
  InsightsData load_locked() const;
  void save_locked(const InsightsData& data) const;
  // The lock every load-change-save and every read holds (not re-entrant).
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  // Under the lock: load, add, save. `unix_seconds` gives the day and hour.
  void record_dictation(std::uint64_t words, std::string_view category, std::int64_t unix_seconds);
  std::uint8_t synced_version();
  // The configuration folder the store (and the history beside it) lives in.
  std::optional<std::filesystem::path> folder() const { return config_dir_(); }

private:
  std::function<std::optional<std::filesystem::path>()> config_dir_;
  std::mutex mutex_;
};

}  // namespace quelby::telemetry
