/*
 * Turns history rows and the stored day, category and hour buckets into usage figures: category
 * shares, heatmap, streaks, weekly totals, averages and unlock progress. insights_usage_compute
 * ties them together: with history rows it builds categories and days from those, and otherwise it
 * takes them from the store. The calculations work on values handed in; only the two label
 * functions at the end go through Insights, by way of a snapshot. Days are matched as local
 * YYYY-MM-DD text, so every source must write them the same way.
 */
#include "telemetry/insights_usage.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/numeric.h"
#include "core/text.h"
#include "settings/history_store.h"
#include "settings/lifetime_stats.h"

namespace quelby::telemetry {
namespace {

namespace chr = std::chrono;
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
// Indexed by profile version: version 0 aims at 2000 words and version 4 at 100000. From version 5
// on there is no further target.
constexpr std::array<std::uint64_t, 5> kUnlockTargets = {2000, 10000, 25000, 50000, 100000};

std::uint64_t sat_add64(std::uint64_t a, std::uint64_t b) { return a > kMax64 - b ? kMax64 : a + b; }
std::uint32_t sat_add32(std::uint32_t a, std::uint64_t b) {
  // b is tested alone first, because kMax32 - b would wrap for a larger b and let the sum through.
  return b > kMax32 || a > kMax32 - b ? kMax32 : static_cast<std::uint32_t>(a + b);
}

std::string ymd_text(const chr::year_month_day& d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

// Today's local calendar date.
chr::sys_days local_today(std::int64_t now_unix) {
  std::time_t t = static_cast<std::time_t>(now_unix);
  std::tm local{};
  if (!::localtime_r(&t, &local)) {
    t = std::time(nullptr);
    ::localtime_r(&t, &local);
  }
  return chr::sys_days(chr::year(local.tm_year + 1900) / chr::month(static_cast<unsigned>(local.tm_mon + 1)) /
                       chr::day(static_cast<unsigned>(local.tm_mday)));
}

// "YYYY-MM-DD" with a valid date, else nothing.
std::optional<chr::sys_days> parse_ymd(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto num = [&](std::size_t from, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      // Digits only, so signs and blanks are refused, which a general number parser might accept.
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), m = num(5, 2), d = num(8, 2);
  if (!y || !m || !d) return std::nullopt;
  const chr::year_month_day ymd{chr::year(*y), chr::month(static_cast<unsigned>(*m)),
                                chr::day(static_cast<unsigned>(*d))};
  // Needed before the conversion, which would quietly turn 2023-02-29 into 1 March.
  if (!ymd.ok()) return std::nullopt;
  return chr::sys_days(ymd);
}

// Later buckets of one day win.
std::map<std::string, const DayBucket*, std::less<>> index_days(const std::vector<DayBucket>& days) {
  std::map<std::string, const DayBucket*, std::less<>> out;
  // The map points into the given vector, which must outlive it and not change meanwhile.
  for (const auto& b : days) out[b.ymd] = &b;
  return out;
}

// Upper bounds are inclusive: 50 words give level 1, 51 give 2, 600 give 3 and 601 give 4.
std::uint8_t heat_level(std::uint64_t words) {
  if (words == 0) return 0;
  if (words <= 50) return 1;
  if (words <= 200) return 2;
  if (words <= 600) return 3;
  return 4;
}

std::uint64_t unlock_threshold(unsigned version) { return version < kUnlockTargets.size() ? kUnlockTargets[version] : 0; }

}  // namespace

// Newest first, with today at index 0; a count of 7 means today and the six days before it.
std::vector<std::string> insights_recent_days(std::int64_t now_unix, std::size_t count) {
  const chr::sys_days today = local_today(now_unix);
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(ymd_text(chr::year_month_day(today - chr::days(i))));
  return out;
}

std::vector<HistoryRow> insights_history_rows(const std::vector<settings::HistoryEntry>& history,
                                              const AppCategorizer& categorize) {
  std::vector<HistoryRow> rows;
  for (const auto& e : history) {
    if (!settings::history_entry_counts(e)) continue;
    const std::uint64_t words = settings::history_entry_words(e);
    if (words == 0) continue;
    const auto secs = settings::history_timestamp_secs(e.timestamp);
    // An entry whose time cannot be read belongs to no day and is dropped. If no entry survives
    // the filters, the empty result makes insights_usage_compute use the store instead.
    if (!secs) continue;
    std::string category = "other";
    // Calling an unset std::function would throw, so without a categorizer the entry goes under
    // "other".
    if (e.source_app) category = categorize ? categorize(*e.source_app) : std::string("other");
    rows.push_back({std::move(category), *secs, words});
  }
  return rows;
}

HeatmapAndStreaks insights_heatmap_and_streaks(const std::vector<DayBucket>& days, std::int64_t now_unix) {
  HeatmapAndStreaks out;
  const auto index = index_days(days);
  std::set<chr::sys_days> streak_days;
  for (const auto& [ymd, b] : index) {
    if (b->words == 0) continue;
    ++out.active_days;
    // active_days has already counted this bucket; a key that is not a valid date, such as
    // "2024-1-5", adds to that number but to no streak.
    if (auto d = parse_ymd(ymd)) streak_days.insert(*d);
  }
  const chr::sys_days today = local_today(now_unix);
  out.heatmap.reserve(kHeatmapDays);
  // Oldest day first and today last. A day without a bucket is entered with 0 words, so the number
  // of cells is fixed.
  for (int back = static_cast<int>(kHeatmapDays) - 1; back >= 0; --back) {
    const std::string ymd = ymd_text(chr::year_month_day(today - chr::days(back)));
    const auto it = index.find(ymd);
    const std::uint64_t words = it == index.end() ? 0 : it->second->words;
    out.heatmap.push_back({ymd, words, heat_level(words)});
  }
  if (streak_days.empty()) return out;
  std::uint32_t run = 0;
  std::optional<chr::sys_days> prev;
  for (const auto d : streak_days) {
    // Relies on the set being sorted and free of duplicates. Active days 1, 2, 3 and 5 give runs
    // of 1, 2, 3 and 1, so the longest is 3.
    run = prev && d - *prev == chr::days(1) ? run + 1 : 1;
    out.longest_streak = std::max(out.longest_streak, run);
    prev = d;
  }
  const chr::sys_days latest = *streak_days.rbegin();
  // After the loop, run belongs to the latest active day. Yesterday still counts, so a streak does
  // not drop to 0 before today's first dictation; a latest day two days back leaves it at 0.
  if (latest == today || latest == today - chr::days(1)) out.current_streak = run;
  return out;
}

std::uint32_t insights_week_summary(const std::vector<DayBucket>& days, const std::vector<std::int64_t>& history_times,
                                    std::int64_t now_unix) {
  std::map<std::string, std::uint64_t, std::less<>> from_history;
  for (const auto t : history_times) ++from_history[insights_local_day(t).first];
  const auto index = index_days(days);
  std::uint32_t total = 0;
  for (const auto& day : insights_recent_days(now_unix, 7)) {
    const auto h = from_history.find(day);
    const auto b = index.find(day);
    const std::uint64_t a = h == from_history.end() ? 0 : h->second;
    const std::uint64_t s = b == index.end() ? 0 : b->second->dictations;
    // The larger count is taken, not the sum, because one dictation can appear in both sources. A
    // day with 3 in the history and 5 in the store adds 5, and one with 4 and no bucket adds 4, so
    // 9 in all.
    total = sat_add32(total, std::max(a, s));
  }
  return total;
}

std::uint64_t insights_week_words(const std::vector<DayBucket>& days, std::int64_t now_unix) {
  const auto index = index_days(days);
  std::uint64_t total = 0;
  for (const auto& day : insights_recent_days(now_unix, 7)) {
    if (auto b = index.find(day); b != index.end()) total = sat_add64(total, b->second->words);
  }
  return total;
}

InsightsUsage insights_usage_compute(const settings::LifetimeStats& lifetime, bool voice_profile_enabled,
                                     const std::vector<HistoryRow>& rows, const InsightsData& store,
                                     std::int64_t now_unix) {
  InsightsUsage u;
  u.lifetime_words = lifetime.lifetime_words;
  u.lifetime_dictations = lifetime.lifetime_dictations;
  u.best_session_words = lifetime.best_session_words;
  u.voice_profile_enabled = voice_profile_enabled;

  // Categories, in first-seen order before sorting.
  std::vector<CategoryUsage> cats;
  // The reference holds only until the next push_back, so callers finish with it before asking for
  // another key.
  auto bucket = [&](const std::string& key) -> CategoryUsage& {
    for (auto& c : cats)
      if (c.key == key) return c;
    cats.push_back({key, std::string(insights_category_label(key)), 0, 0, 0});
    return cats.back();
  };
  if (!rows.empty()) {
    for (const auto& r : rows) {
      // Trimmed and defaulted the same way as in insights_add_dictation, so both sources lead to
      // the same keys.
      std::string key(core::text::trim(r.category));
      if (key.empty()) key = "other";
      auto& c = bucket(key);
      c.words = sat_add64(c.words, r.words);
      c.dictations = sat_add32(c.dictations, 1);
    }
  } else {
    for (const auto& b : store.categories) {
      if (b.words == 0) continue;
      auto& c = bucket(b.key);
      c.words = b.words;
      c.dictations = b.dictations;
    }
  }
  std::uint64_t total = 0;
  for (const auto& c : cats) total = sat_add64(total, c.words);
  // Narrowed once at the end: a third is 33.333332, as the page expects.
  for (auto& c : cats) {
    // A total of 0 would divide zero by zero and give NaN, so the share is set to 0.
    c.pct = total == 0 ? 0.0f : static_cast<float>(static_cast<double>(c.words) / static_cast<double>(total) * 100.0);
  }
  // Stable, so categories with equal words keep their first-seen order.
  std::stable_sort(cats.begin(), cats.end(), [](const CategoryUsage& a, const CategoryUsage& b) { return a.words > b.words; });
  u.categories = std::move(cats);

  // Day buckets.
  std::vector<DayBucket> days;
  std::vector<std::int64_t> times;
  if (!rows.empty()) {
    std::map<std::string, std::size_t, std::less<>> at;
    for (const auto& r : rows) {
      times.push_back(r.time);
      const std::string ymd = insights_local_day(r.time).first;
      // days.size() is read before the push, so it is the index the new bucket will get. An index
      // is kept rather than a pointer because growth moves the buckets.
      auto [it, fresh] = at.try_emplace(ymd, days.size());
      if (fresh) days.push_back({ymd, 0, 0});
      auto& d = days[it->second];
      d.words = sat_add64(d.words, r.words);
      d.dictations = sat_add32(d.dictations, 1);
    }
  } else {
    days = store.daily;
  }
  auto heat = insights_heatmap_and_streaks(days, now_unix);
  u.heatmap = std::move(heat.heatmap);
  u.current_streak = heat.current_streak;
  u.longest_streak = heat.longest_streak;
  u.active_days = heat.active_days;
  // Takes the store's days, not the ones built above: the history is already there as times, and
  // the two counts are compared day by day. Without rows, times is empty and the store alone
  // decides.
  u.week_dictations = insights_week_summary(store.daily, times, now_unix);

  // Averages.
  if (u.lifetime_dictations > 0) {
    // Halves round away from zero: 5 words in 2 dictations average 3.
    const double avg = std::round(static_cast<double>(u.lifetime_words) / static_cast<double>(u.lifetime_dictations));
    u.avg_words_per_dictation = core::saturating_cast<std::uint32_t>(avg);
  }
  // Worked out in float, so large totals keep only about seven significant digits. 2000 words give
  // 2000 / 40 * 60000 = 3000000 ms.
  const float saved = static_cast<float>(u.lifetime_words) / 40.0f * 60000.0f;
  u.time_saved_ms = saved > 0 ? core::saturating_cast<std::uint64_t>(saved) : 0;

  // Voice-profile progress.
  u.profile = store.profile;
  // The profile itself is passed on even when the feature is off; this flag tells whether it may
  // be shown.
  u.profile_available = store.profile.has_value() && voice_profile_enabled;
  unsigned version = store.synced_version;
  // The higher version counts, so progress does not fall back when the stored profile is missing
  // or older than the synced one.
  if (store.profile) version = std::max<unsigned>(version, store.profile->version);
  u.unlock_target = unlock_threshold(version);
  // Progress is measured from the last target reached, not from 0. With version 1 and 6000 words
  // the target is 10000 and the previous one 2000: 4000 words remain and progress is 4000 / 8000 =
  // 0.5.
  const std::uint64_t previous = version >= 1 && version <= 5 ? kUnlockTargets[version - 1] : 0;
  u.words_to_unlock = u.unlock_target > u.lifetime_words ? u.unlock_target - u.lifetime_words : 0;
  if (u.unlock_target == 0) {
    u.unlock_progress = 1.0f;
  } else {
    const std::int64_t span_signed =
        static_cast<std::int64_t>(u.unlock_target) - static_cast<std::int64_t>(previous);
    // The floor of 1 keeps the division below defined if a table change ever made two neighbouring
    // targets equal.
    const std::uint64_t span = span_signed > 0 ? static_cast<std::uint64_t>(span_signed) : 1;
    const std::uint64_t done = u.lifetime_words > previous ? u.lifetime_words - previous : 0;
    u.unlock_progress = std::min(1.0f, static_cast<float>(std::min(done, span)) / static_cast<float>(span));
  }
  return u;
}

std::string insights_usage_to_json(const InsightsUsage& usage) { return core::write_record(usage).dump(); }

std::string insights_peak_time_of(const InsightsData& store) {
  struct Bucket {
    std::string_view label;
    std::vector<int> hours;
  };
  // The groups cover each of the 24 hours once, the first running across midnight. They differ in
  // length, and their sums are compared, not their hourly averages.
  static const std::array<Bucket, 5> kBuckets = {{{"Late nights", {22, 23, 0, 1, 2, 3, 4}},
                                                  {"Early mornings", {5, 6, 7, 8}},
                                                  {"Mornings", {9, 10, 11}},
                                                  {"Afternoons", {12, 13, 14, 15, 16}},
                                                  {"Evenings", {17, 18, 19, 20, 21}}}};
  // A store that was not loaded from the file may hold fewer hours; the missing ones count as 0.
  const auto hour = [&](int h) { return static_cast<std::size_t>(h) < store.hours.size() ? store.hours[static_cast<std::size_t>(h)] : 0; };
  bool any = false;
  for (auto h : store.hours) any = any || h != 0;
  if (!any) return {};
  std::string_view best;
  std::uint64_t best_sum = 0;
  for (const auto& b : kBuckets) {
    std::uint64_t sum = 0;
    for (int h : b.hours) sum = sat_add64(sum, hour(h));
    // The first group is taken even with a sum of 0. After that only a larger sum wins, so on a
    // tie the earlier group stays: 300 words each in "Mornings" and "Evenings" give "Mornings".
    if (best.empty() || sum > best_sum) {
      best = b.label;
      best_sum = sum;
    }
  }
  return std::string(best);
}

std::string insights_top_category_of(const InsightsData& store) {
  const CatBucket* best = nullptr;
  for (const auto& c : store.categories) {
    // Here a tie goes to the later bucket, unlike in the peak time. "other" is left out, so a
    // named category wins even with fewer words.
    if (c.key != "other" && (!best || c.words >= best->words)) best = &c;
  }
  // Reached only when there are no categories or all of them are "other"; an empty list gives an
  // empty label.
  if (!best) {
    for (const auto& c : store.categories) {
      if (!best || c.words >= best->words) best = &c;
    }
  }
  return best ? std::string(insights_category_label(best->key)) : std::string();
}

// The snapshot takes the lock, which is not re-entrant, so the caller must not already hold it;
// the same goes for the function below.
std::string insights_peak_time_label(Insights& insights) { return insights_peak_time_of(insights.snapshot()); }

std::string insights_top_category_label(Insights& insights) { return insights_top_category_of(insights.snapshot()); }

}  // namespace quelby::telemetry
