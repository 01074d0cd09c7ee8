#pragma once
// insights.json: words and dictations per local day, per application
// category and per local hour, and the voice profile with its share token.
// Every load-change-save holds the one lock of `Insights`.
//
// A file whose content cannot be read as the store is moved aside
// ("insights.json.corrupt-<UTC time>") before the next save replaces it, so
// a bad file never silently costs the history, the profile and the token.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/record.h"
#include "core/result.h"

namespace quelby::telemetry {

struct DayBucket {
  std::string ymd;
  std::uint64_t words = 0;
  std::uint32_t dictations = 0;
  bool operator==(const DayBucket&) const = default;
};
inline auto record_fields(core::RecordTag<DayBucket>) {
  return core::record_table<DayBucket>("DayBucket", core::field("ymd", &DayBucket::ymd).required(),
                                       core::field("words", &DayBucket::words).required(),
                                       core::field("dictations", &DayBucket::dictations).required())
      .array_form();
}

struct CatBucket {
  std::string key;
  std::uint64_t words = 0;
  std::uint32_t dictations = 0;
  bool operator==(const CatBucket&) const = default;
};
inline auto record_fields(core::RecordTag<CatBucket>) {
  return core::record_table<CatBucket>("CatBucket", core::field("key", &CatBucket::key).required(),
                                       core::field("words", &CatBucket::words).required(),
                                       core::field("dictations", &CatBucket::dictations).required())
      .array_form();
}

struct VoiceProfile {
  std::string profile;
  std::string catchphrase;
  std::string peak_time;
  std::string peak_app;
  std::uint64_t generated_at = 0;
  std::uint64_t words_at_gen = 0;
  std::uint8_t version = 0;
  bool operator==(const VoiceProfile&) const = default;
};
inline auto record_fields(core::RecordTag<VoiceProfile>) {
  using V = VoiceProfile;
  return core::record_table<V>("VoiceProfile", core::field("profile", &V::profile).required(),
                               core::field("catchphrase", &V::catchphrase).required(),
                               core::field("peak_time", &V::peak_time).required(),
                               core::field("peak_app", &V::peak_app).required(),
                               core::field("generated_at", &V::generated_at).required(),
                               core::field("words_at_gen", &V::words_at_gen).required(),
                               core::field("version", &V::version).required())
      .array_form();
}

inline constexpr std::size_t kHourCount = 24;

// The store as kept in the file, keys in this order.
struct InsightsData {
  std::vector<DayBucket> daily;
  std::vector<CatBucket> categories;
  std::vector<std::uint64_t> hours = std::vector<std::uint64_t>(kHourCount, 0);  // exactly 24 after loading
  std::optional<VoiceProfile> profile;
  std::optional<std::string> share_token;
  std::uint8_t synced_version = 0;
  bool operator==(const InsightsData&) const = default;
};
inline auto record_fields(core::RecordTag<InsightsData>) {
  using D = InsightsData;
  return core::record_table<D>("Store", core::field("daily", &D::daily), core::field("categories", &D::categories),
                               core::field("hours", &D::hours), core::field("profile", &D::profile),
                               core::field("share_token", &D::share_token),
                               core::field("synced_version", &D::synced_version))
      .array_form();
}

inline constexpr std::size_t kMaxDayBuckets = 420;
inline constexpr std::size_t kMaxCategoryBuckets = 40;

// The store from the file's text: strict JSON (a repeated key, trailing text
// or a wrong kind anywhere refuses the whole text), hours brought to 24.
core::Result<InsightsData> insights_from_text(std::string_view text);
// Pretty-printed, 2-space indent, no final line feed.
std::string insights_to_text(const InsightsData& data);

// The local day key (YYYY-MM-DD) and local hour of a Unix time, with the
// machine's offset in force at that instant.
std::pair<std::string, int> insights_local_day(std::int64_t unix_seconds);

// Adds one dictation to a loaded store (the day, category and hour rules).
void insights_add_dictation(InsightsData& data, std::uint64_t words, std::string_view category,
                            const std::string& day_key, int hour);

std::string_view insights_category_label(std::string_view key);
// 32 lower-case hexadecimal digits from the system's random source.
std::string insights_new_share_token();

class Insights {
public:
  // The configuration folder; unset: app_config_dir().
  explicit Insights(std::function<std::optional<std::filesystem::path>()> config_dir = {});

  // Call with lock() held. Missing or unreadable: the default store.
  InsightsData load_locked() const;
  // Call with lock() held. Refused when there is no folder, when the file on
  // disk could not be read at all, or when unreadable content could not be
  // moved aside.
  core::Status save_locked(const InsightsData& data) const;
  // The lock every load-change-save and every read holds (not re-entrant).
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  // Under the lock: load, add, save. `unix_seconds` gives the day and hour.
  core::Status record_dictation(std::uint64_t words, std::string_view category, std::int64_t unix_seconds);
  std::uint8_t synced_version();
  // A copy of the whole store, read under the lock.
  InsightsData snapshot();
  // The configuration folder the store (and the history beside it) lives in.
  std::optional<std::filesystem::path> folder() const { return config_dir_(); }

private:
  std::function<std::optional<std::filesystem::path>()> config_dir_;
  std::mutex mutex_;
  // Content that was read but is not a store: kept aside before a save.
  mutable bool unusable_ = false;
  // The last load could not read the file at all.
  mutable std::optional<core::Error> read_failure_;
};

// ---- the profile members (each takes the lock) ----
std::optional<VoiceProfile> insights_get_profile(Insights& insights);
// Stores the profile, keeps or makes the share token, raises synced_version
// to at least its version; answers the token, or the save's error.
core::Result<std::string> insights_store_profile(Insights& insights, const VoiceProfile& profile);
// Adopts a profile of a higher version than the stored one (with the given
// share token when it is not blank); answers whether it was taken. Nothing
// is written otherwise.
core::Result<bool> insights_adopt_cloud_profile(Insights& insights, const VoiceProfile& profile,
                                                const std::optional<std::string>& share_token);

}  // namespace quelby::telemetry
