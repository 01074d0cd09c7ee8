#include "telemetry/insights_store.h"

#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/text.h"
#include "settings/config_dir.h"

namespace quelby::telemetry {
namespace {

using Json = nlohmann::ordered_json;

template <class T>
void sat_add(T& a, std::uint64_t b) {
  constexpr auto max = std::numeric_limits<T>::max();
  a = (b > max || a > max - static_cast<T>(b)) ? max : static_cast<T>(a + b);
}

template <class T>
T uint_of(const Json& v) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<long long>() >= 0)) throw std::runtime_error("kind");
  const auto u = v.get<std::uint64_t>();
  if (u > std::numeric_limits<T>::max()) throw std::runtime_error("range");
  return static_cast<T>(u);
}

InsightsData parse_store(const std::string& text) {
  InsightsData d;
  const Json j = Json::parse(text);
  if (!j.is_object()) throw std::runtime_error("shape");
  if (auto it = j.find("daily"); it != j.end()) {
    for (const auto& b : *it) {
      d.daily.push_back({b.at("ymd").get<std::string>(), uint_of<std::uint64_t>(b.at("words")),
                         uint_of<std::uint32_t>(b.at("dictations"))});
    }
  }
  if (auto it = j.find("categories"); it != j.end()) {
    for (const auto& b : *it) {
      d.categories.push_back({b.at("key").get<std::string>(), uint_of<std::uint64_t>(b.at("words")),
                              uint_of<std::uint32_t>(b.at("dictations"))});
    }
  }
  if (auto it = j.find("hours"); it != j.end()) {
    std::size_t i = 0;
    for (const auto& h : *it) {
      if (i < 24) d.hours[i] = uint_of<std::uint64_t>(h);
      ++i;
    }
  }
  if (auto it = j.find("profile"); it != j.end()) d.profile_json = it->dump();
  if (auto it = j.find("share_token"); it != j.end()) d.share_token_json = it->dump();
  if (auto it = j.find("synced_version"); it != j.end()) d.synced_version = uint_of<std::uint8_t>(*it);
  return d;
}

}  // namespace

std::pair<std::string, int> insights_local_day(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (!::localtime_r(&t, &local)) {
    t = std::time(nullptr);
    ::localtime_r(&t, &local);
  }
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
    d.categories.push_back({key, words, 1});
  }
  if (hour >= 0 && hour < 24) sat_add(d.hours[static_cast<std::size_t>(hour)], words);
}

Insights::Insights(std::function<std::optional<std::filesystem::path>()> config_dir)
    : config_dir_(std::move(config_dir)) {
  if (!config_dir_) config_dir_ = [] { return settings::app_config_dir(); };
}

InsightsData Insights::load_locked() const {
  const auto dir = config_dir_();
  if (!dir) return {};
  std::ifstream in(*dir / "insights.json", std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string text = std::move(ss).str();
  if (!core::text::is_valid_utf8(text)) return {};
  try {
    return parse_store(text);
  } catch (const std::exception&) {
    return {};
  }
}

void Insights::save_locked(const InsightsData& d) const {
  const auto dir = config_dir_();
  if (!dir) return;
  Json j;
  j["daily"] = Json::array();
  for (const auto& b : d.daily) j["daily"].push_back(Json{{"ymd", b.ymd}, {"words", b.words}, {"dictations", b.dictations}});
  j["categories"] = Json::array();
  for (const auto& b : d.categories) {
    j["categories"].push_back(Json{{"key", b.key}, {"words", b.words}, {"dictations", b.dictations}});
  }
  j["hours"] = d.hours;
  j["profile"] = Json::parse(d.profile_json);
  j["share_token"] = Json::parse(d.share_token_json);
  j["synced_version"] = d.synced_version;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  (void)core::write_file_atomic(*dir / "insights.json", j.dump(2));
}

void Insights::record_dictation(std::uint64_t words, std::string_view category, std::int64_t unix_seconds) {
  const auto [day, hour] = insights_local_day(unix_seconds);
  auto held = lock();
  InsightsData d = load_locked();
  insights_add_dictation(d, words, category, day, hour);
  save_locked(d);
}

std::uint8_t Insights::synced_version() {
  auto held = lock();
  return load_locked().synced_version;
}

}  // namespace quelby::telemetry
