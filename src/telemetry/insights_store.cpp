/*
 * Keeps the usage store in one JSON file as a cycle of load, change in memory and whole-file save.
 * The file's validation step also decodes the record, which load_locked returns. Each load leaves
 * two marks behind that tell save_locked whether the content on disk may be replaced, so a save
 * relies on a load made just before it under the same lock. Recording a dictation and both profile
 * writers follow that order, while the counting rules themselves touch neither file nor lock.
 */
#include "telemetry/insights_store.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "core/json_file.h"
#include "core/fs.h"
#include "core/json_strict.h"
#include "core/random.h"
#include "core/text.h"
#include "settings/config_dir.h"

namespace quelby::telemetry {
namespace {

constexpr std::string_view kInsightsFile = "insights.json";

// Clamps at the type's maximum instead of wrapping. b is compared with max first, because the cast
// in the second test would cut off its high bits when T has 32 bits. A uint32_t count already at
// 4294967295 stays there when 1 is added.
template <class T>
void sat_add(T& a, std::uint64_t b) {
  constexpr auto max = std::numeric_limits<T>::max();
  a = (b > max || a > max - static_cast<T>(b)) ? max : static_cast<T>(a + b);
}

core::Result<InsightsData> insights_from_json(const core::Json& value) {
  if (!value.is_object() && !value.is_array()) return core::fail(core::ErrorKind::Parse, "insights.json holds no store");
  auto data = core::read_record<InsightsData>(value);
  if (!data) return data;
  // A shorter list is padded with zeros and a longer one is cut, so later code can index by any
  // hour from 0 to 23.
  data->hours.resize(kHourCount, 0);
  return data;
}

// `read`, when given, takes the store read while the file is checked, so
// the file is read as a record once; a store that cannot be read as one is
// unusable like invalid JSON, kept aside and told by the load that finds it.
core::JsonFile insights_file(const std::filesystem::path& dir, InsightsData* read = nullptr) {
  core::JsonFileOptions o;
  o.mode = core::JsonReadMode::Strict;
  o.kind = core::JsonKind::Any;  // the store may also be an array of its values
  o.set_aside_on_load = true;
  // The lambda holds the bare pointer, so its target must outlive the JsonFile. The target is
  // written only after a successful decode and otherwise keeps its default value.
  o.validate = [read](const core::Json& value) -> core::Status {
    auto data = insights_from_json(value);
    if (!data) return std::unexpected(data.error());
    if (read) *read = std::move(*data);
    return {};
  };
  return core::JsonFile(dir / kInsightsFile, o);
}

// The file's text straight from the record's table (no tree: the codec's
// tree costs more than the parse on every dictation); ill-formed text is
// mended by subpart, as the file has always been written.
std::string write_store_text(const InsightsData& d) {
  std::string out;
  // Only a size estimate: a full store of 420 days and 40 categories reserves 96 * 460 + 1024 =
  // 45184 bytes, and the string still grows if that is too little.
  out.reserve(96 * (d.daily.size() + d.categories.size()) + 1024);
  (void)core::write_json_text(out, d, {.pretty = true, .mend = core::Utf8Mend::Subpart});  // no floats
  return out;
}

}  // namespace

core::Result<InsightsData> insights_from_text(std::string_view text) {
  auto parsed = core::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  return insights_from_json(*parsed);
}

std::string insights_to_text(const InsightsData& data) { return write_store_text(data); }

std::pair<std::string, int> insights_local_day(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  // The conversion fails when the year does not fit the tm fields; such a time is then counted
  // under the current day and hour.
  if (!::localtime_r(&t, &local)) {
    t = std::time(nullptr);
    ::localtime_r(&t, &local);
  }
  // tm_year counts from 1900 and tm_mon from 0. The zero padding makes text order equal date order
  // for four-digit years, which the trimming of old days relies on.
  return {fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday), local.tm_hour};
}

void insights_add_dictation(InsightsData& d, std::uint64_t words, std::string_view category,
                            const std::string& day_key, int hour) {
  auto day = std::find_if(d.daily.begin(), d.daily.end(), [&](const DayBucket& b) { return b.ymd == day_key; });
  if (day != d.daily.end()) {
    sat_add(day->words, words);
    sat_add(day->dictations, 1);
  } else {
    d.daily.push_back({day_key, words, 1});
    if (d.daily.size() > kMaxDayBuckets) {
      // Buckets stand in order of arrival, so they are sorted before the front is cut. With 421
      // buckets one goes, the oldest date, and that may be the day just added if it lies before
      // all the others.
      std::stable_sort(d.daily.begin(), d.daily.end(), [](const DayBucket& a, const DayBucket& b) { return a.ymd < b.ymd; });
      d.daily.erase(d.daily.begin(), d.daily.begin() + static_cast<std::ptrdiff_t>(d.daily.size() - kMaxDayBuckets));
    }
  }
  std::string key(core::text::trim(category));
  if (key.empty()) key = "other";
  auto cat = std::find_if(d.categories.begin(), d.categories.end(), [&](const CatBucket& b) { return b.key == key; });
  if (cat != d.categories.end()) {
    sat_add(cat->words, words);
    sat_add(cat->dictations, 1);
  } else if (d.categories.size() < kMaxCategoryBuckets) {
    // Once 40 categories are held, a new key gets no bucket; its words still count for the day and
    // the hour.
    d.categories.push_back({key, words, 1});
  }
  // The data need not come from a load, so the length is set again before indexing. An hour
  // outside 0 to 23 leaves the hours alone, though day and category have already been counted.
  d.hours.resize(kHourCount, 0);
  if (hour >= 0 && hour < static_cast<int>(kHourCount)) sat_add(d.hours[static_cast<std::size_t>(hour)], words);
}

// Unknown keys share the label "Other" with the key "other", so a label cannot be turned back into
// its key.
std::string_view insights_category_label(std::string_view key) {
  if (key == "browser") return "Browser";
  if (key == "chat-app") return "Messages";
  if (key == "terminal") return "Terminal";
  if (key == "automation") return "AI & automation";
  if (key == "code-editor") return "Code";
  if (key == "meeting-app") return "Meetings";
  if (key == "email-client") return "Email";
  if (key == "document-editor") return "Documents";
  return "Other";
}

std::string insights_new_share_token() {
  auto hex = core::random_hex(16);
  if (hex) return *hex;
  std::random_device rd;  // the system's source by another road
  // Four draws of eight zero-padded digits give the same 32 digits as the first source, whatever
  // the values drawn.
  return fmt::format("{:08x}{:08x}{:08x}{:08x}", rd(), rd(), rd(), rd());
}

Insights::Insights(std::function<std::optional<std::filesystem::path>()> config_dir)
    : config_dir_(std::move(config_dir)) {
  if (!config_dir_) config_dir_ = [] { return settings::app_config_dir(); };
}

InsightsData Insights::load_locked() const {
  // Both marks are cleared first, so they describe this load alone and an earlier failure does not
  // block a save after a good read.
  unusable_ = false;
  read_failure_.reset();
  const auto dir = config_dir_();
  if (!dir) return {};
  InsightsData data;
  const core::JsonLoad loaded = insights_file(*dir, &data).load();
  if (loaded.failed()) read_failure_ = loaded.error;
  // Kept aside by the load; still in place when that failed, for the save to try again.
  if (loaded.unreadable()) unusable_ = !loaded.set_aside;
  if (!loaded.loaded()) return {};
  return data;
}

core::Status Insights::save_locked(const InsightsData& data) const {
  const auto dir = config_dir_();
  if (!dir) return core::fail(core::ErrorKind::NotFound, "no config dir available");
  std::error_code ec;
  core::create_private_dirs(*dir, ec);
  // What the file holds is unknown: it is not written over.
  if (read_failure_) return std::unexpected(*read_failure_);
  const core::JsonFile file = insights_file(*dir);
  if (unusable_) {
    auto aside = file.keep_aside();
    // NotFound means there is no content left to preserve, so the save goes on; any other failure
    // stops it before the old content is lost.
    if (!aside && aside.error().kind != core::ErrorKind::NotFound) return std::unexpected(aside.error());
    // Cleared so that a second save without a new load does not move aside the file written below.
    unusable_ = false;
  }
  return core::write_file_atomic(*dir / kInsightsFile, write_store_text(data));
}

core::Status Insights::record_dictation(std::uint64_t words, std::string_view category, std::int64_t unix_seconds) {
  const auto [day, hour] = insights_local_day(unix_seconds);
  auto held = lock();
  // After a failed read this is an empty store, but save_locked then refuses to write. The
  // dictation goes uncounted and the error is returned, and the history on disk stays.
  InsightsData d = load_locked();
  insights_add_dictation(d, words, category, day, hour);
  return save_locked(d);
}

std::uint8_t Insights::synced_version() {
  auto held = lock();
  return load_locked().synced_version;
}

InsightsData Insights::snapshot() {
  auto held = lock();
  return load_locked();
}

std::optional<VoiceProfile> insights_get_profile(Insights& insights) {
  auto held = insights.lock();
  return insights.load_locked().profile;
}

// The version is not compared here: a lower one still replaces the stored profile, while
// synced_version keeps the higher value. Storing version 2 over a synced 3 leaves profile 2 and
// synced_version 3.
core::Result<std::string> insights_store_profile(Insights& insights, const VoiceProfile& profile) {
  auto held = insights.lock();
  InsightsData d = insights.load_locked();
  std::string token = d.share_token.value_or("");
  if (token.empty()) token = insights_new_share_token();
  d.synced_version = std::max(d.synced_version, profile.version);
  d.profile = profile;
  d.share_token = token;
  if (auto saved = insights.save_locked(d); !saved) return std::unexpected(saved.error());
  return token;
}

core::Result<bool> insights_adopt_cloud_profile(Insights& insights, const VoiceProfile& profile,
                                                const std::optional<std::string>& share_token) {
  auto held = insights.lock();
  InsightsData d = insights.load_locked();
  const std::uint8_t stored = d.profile ? d.profile->version : 0;
  // Equal versions are refused too, and so is version 0 when no profile is stored, since that
  // counts as 0. synced_version plays no part in the test.
  if (profile.version <= stored) return false;
  d.synced_version = std::max(d.synced_version, profile.version);
  if (share_token && !share_token->empty()) d.share_token = *share_token;
  // The token is chosen in order: the given one, the one already stored, then a new one.
  if (!d.share_token || d.share_token->empty()) d.share_token = insights_new_share_token();
  d.profile = profile;
  if (auto saved = insights.save_locked(d); !saved) return std::unexpected(saved.error());
  return true;
}

}  // namespace quelby::telemetry
