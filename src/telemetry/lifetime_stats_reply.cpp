#include "telemetry/lifetime_stats_reply.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "settings/config_dir.h"
#include "settings/history_store.h"
#include "settings/lifetime_stats.h"
#include "settings/settings_store.h"
#include "telemetry/insights_store.h"
#include "telemetry/voice_profile.h"

namespace quelby::telemetry {
namespace {

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

settings::LifetimeStats compute_lifetime_stats(settings::SettingsStore& store, Insights& insights,
                                               const std::filesystem::path& history_dir, std::int64_t now_unix) {
  std::vector<std::string> times;
  for (const auto& e : settings::history_store_load(history_dir)) {
    if (!settings::history_entry_counts(e)) continue;
    if (auto secs = settings::history_timestamp_secs(e.timestamp)) times.push_back(insights_local_day(*secs).first);
  }
  std::vector<std::string> week;
  for (int back = 0; back < 7; ++back) week.push_back(insights_local_day(now_unix - back * 86400LL).first);

  std::uint64_t week_dictations = 0;
  {
    auto held = insights.lock();
    const InsightsData d = insights.load_locked();
    for (const auto& day : week) {
      std::uint64_t from_history = 0;
      for (const auto& t : times) from_history += t == day;
      std::uint64_t from_buckets = 0;
      for (const auto& b : d.daily) {
        if (b.ymd == day) from_buckets = b.dictations;
      }
      week_dictations += std::max(from_history, from_buckets);
    }
  }
  std::uint64_t week_words = 0;
  {
    auto held = insights.lock();
    const InsightsData d = insights.load_locked();
    std::map<std::string, std::uint64_t, std::less<>> words;
    for (const auto& b : d.daily) words[b.ymd] = b.words;
    for (const auto& day : week) {
      if (auto it = words.find(day); it != words.end()) {
        week_words = it->second > std::numeric_limits<std::uint64_t>::max() - week_words
                         ? std::numeric_limits<std::uint64_t>::max()
                         : week_words + it->second;
      }
    }
  }
  const auto capped = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(week_dictations, std::numeric_limits<std::uint32_t>::max()));
  return store.read([&](const settings::AppSettings& s) { return settings::lifetime_stats_from(s, capped, week_words); });
}

settings::LifetimeStats compute_lifetime_stats(settings::SettingsStore& store, Insights& insights) {
  return compute_lifetime_stats(store, insights, settings::config_dir_or_current(), now_seconds());
}

void register_telemetry_commands(commands::ArmRegistry& registry) {
  (void)registry.add("get_lifetime_stats", [](commands::CommandCall call) {
    auto store = call.state<settings::SettingsStore>();
    if (!store) return call.reject(store.error());
    auto insights = call.state<Insights>();
    if (!insights) return call.reject(insights.error());
    (void)settings::lifetime_stats_log_repair(**store);
    call.resolve_json(settings::lifetime_stats_to_json(compute_lifetime_stats(**store, **insights)));
  });
  (void)registry.add("voice_profile_generate", [](commands::CommandCall call) {
    auto force = call.arg<bool>("force");
    if (!force) return call.reject(force.error());
    auto store = call.state<settings::SettingsStore>();
    if (!store) return call.reject(store.error());
    const auto words = (*store)->read([](const settings::AppSettings& s) { return s.lifetime_words; });
    // A manual request asks for at least the first version.
    const std::uint8_t level = std::max<std::uint8_t>(settings::voice_profile_version_for_words(words), 1);
    auto profile = voice_profile_generate_task(call.app(), level, *force, false);
    if (!profile) return call.reject(profile.error());
    call.resolve_json(voice_profile_to_json(*profile));
  });
}

}  // namespace quelby::telemetry
