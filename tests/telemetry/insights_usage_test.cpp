// The Insights page's figures from the history and the store, and the
// insights_get_usage command over real files.
#include "telemetry/insights_usage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "commands/dispatch.h"
#include "host/keyring.h"
#include "settings/history_store.h"
#include "settings/lifetime_stats.h"
#include "settings/settings_store.h"
#include "support/recording_shell.h"
#include "support/scoped_tz.h"
#include "support/test_support.h"
#include "telemetry/telemetry_commands.h"

namespace quelby::telemetry {
namespace {

using Json = nlohmann::json;
// 2026-03-07 12:00:00 UTC, a Saturday.
constexpr std::int64_t kNoon = 1772884800;
// In seconds, like kNoon, so kNoon - kDay is noon on the day before.
constexpr std::int64_t kDay = 86400;

HistoryRow usage_row(std::string category, std::int64_t time, std::uint64_t words) {
  return {std::move(category), time, words};
}

// With no rows, no buckets and no lifetime totals, the page still gets a complete heatmap. It
// covers 26 full weeks with today included: from Sunday 2025-09-07 to Saturday 2026-03-07 is 182
// days.
TEST(InsightsUsageFigures, EmptySourcesGiveZerosAnd182QuietDays) {
  // Days are cut at local midnight, so the zone is fixed to keep the dates independent of the
  // machine running the test.
  test::ScopedTz utc("UTC0");
  const auto u = insights_usage_compute({}, false, {}, {}, kNoon);
  EXPECT_TRUE(u.categories.empty());
  ASSERT_EQ(u.heatmap.size(), 182u);
  EXPECT_EQ(u.heatmap.front().ymd, "2025-09-07");
  EXPECT_EQ(u.heatmap.back().ymd, "2026-03-07");
  for (const auto& d : u.heatmap) EXPECT_EQ(d.level, 0);
  EXPECT_EQ(u.current_streak + u.longest_streak + u.active_days + u.week_dictations, 0u);
  EXPECT_EQ(u.unlock_target, 2000u);
  EXPECT_FALSE(u.profile_available);
}

TEST(InsightsUsageFigures, LevelsStreaksAndTheHistoryOverTheStore) {
  test::ScopedTz utc("UTC0");
  struct Level {
    std::uint64_t words;
    std::uint8_t level;
  };
  // Each pair sits on both sides of a limit: up to 50 words is level 1, up to 200 level 2, up to
  // 600 level 3, and anything from 601 is level 4. The upper limits are inclusive.
  for (const Level& c : std::vector<Level>{{50, 1}, {51, 2}, {200, 2}, {201, 3}, {600, 3}, {601, 4}}) {
    const auto h = insights_heatmap_and_streaks({{"2026-03-07", c.words, 1}}, kNoon);
    EXPECT_EQ(h.heatmap.back().level, c.level) << c.words;
  }
  // Today, yesterday and three days ago.
  auto h = insights_heatmap_and_streaks(
      {{"2026-03-07", 5, 1}, {"2026-03-06", 5, 1}, {"2026-03-04", 5, 1}, {"not-a-day", 5, 1}}, kNoon);
  EXPECT_EQ(h.current_streak, 2u);
  EXPECT_EQ(h.longest_streak, 2u);
  // Active days count the entries given, including the one whose date cannot be read. That entry
  // takes no part in the streaks.
  EXPECT_EQ(h.active_days, 4u);
  // The only active day is two days before kNoon, so no streak is running now, while the longest
  // one remains 1.
  h = insights_heatmap_and_streaks({{"2026-03-05", 5, 1}}, kNoon);
  EXPECT_EQ(h.current_streak, 0u);
  EXPECT_EQ(h.longest_streak, 1u);

  InsightsData store;
  // The history below has rows, so this bucket must not appear among the categories, although its
  // 900 words exceed everything there.
  store.categories = {{"email-client", 900, 9}};
  store.daily = {{"2026-03-07", 900, 5}, {"2026-03-01", 900, 9}};
  // Three rows fall on today and one on yesterday. The blank category is reported as "other".
  const std::vector<HistoryRow> rows = {usage_row("browser", kNoon, 30), usage_row("browser", kNoon - 60, 10),
                                        usage_row(" ", kNoon - 120, 20), usage_row("browser", kNoon - kDay, 40)};
  settings::LifetimeStats life;
  life.lifetime_words = 7;
  life.lifetime_dictations = 2;
  const auto u = insights_usage_compute(life, true, rows, store, kNoon);
  ASSERT_EQ(u.categories.size(), 2u);
  EXPECT_EQ(u.categories[0].key, "browser");
  EXPECT_EQ(u.categories[0].label, "Browser");
  // 30 + 10 + 40 words from three browser rows. With the 20 words under "other" the total is 100,
  // which gives the 80 percent share below.
  EXPECT_EQ(u.categories[0].words, 80u);
  EXPECT_EQ(u.categories[0].dictations, 3u);
  EXPECT_EQ(u.categories[1].key, "other");
  EXPECT_FLOAT_EQ(u.categories[0].pct, 80.0f);
  EXPECT_EQ(u.heatmap.back().words, 60u);  // the history, not the store's 900
  EXPECT_EQ(u.current_streak, 2u);
  // Today: 3 in the history, 5 in the store; yesterday 1; 03-01 only in the store.
  EXPECT_EQ(u.week_dictations, 5u + 1u + 9u);
  EXPECT_EQ(u.avg_words_per_dictation, 4u);  // 3.5 rounds away from zero
}

TEST(InsightsUsageFigures, StoreBucketsStandInAndTheProfileProgress) {
  test::ScopedTz utc("UTC0");
  InsightsData store;
  // With no history rows the store's buckets are used. The browser bucket has no words and drops
  // out, and the second code-editor bucket replaces the first instead of adding to it, giving 200
  // words and not 300.
  store.categories = {{"code-editor", 100, 2}, {"browser", 0, 1}, {"code-editor", 200, 4}, {"chat-app", 100, 1}};
  settings::LifetimeStats life;
  life.lifetime_words = 40;
  auto u = insights_usage_compute(life, false, {}, store, kNoon);
  ASSERT_EQ(u.categories.size(), 2u);
  EXPECT_EQ(u.categories[0].words, 200u);  // the later bucket of a repeated key
  EXPECT_EQ(u.categories[0].dictations, 4u);
  // 40 words come to one minute saved, or 1,500 ms a word.
  EXPECT_EQ(u.time_saved_ms, 60000u);
  // The share is printed in its shortest single-precision form.
  store.categories = {{"a", 1, 1}, {"b", 2, 1}};
  const std::string shares = insights_usage_to_json(insights_usage_compute(life, false, {}, store, kNoon));
  // One word of three is a third. Written as a double, the same float would show extra digits
  // (33.33333206...), so this text proves that the single-precision value is what gets printed.
  EXPECT_NE(shares.find(R"("pct":33.333332)"), std::string::npos) << shares;

  struct Progress {
    std::uint8_t synced;
    std::optional<std::uint8_t> profile_version;
    std::uint64_t words;
    std::uint64_t target;
    std::uint64_t to_unlock;
    float progress;
  };
  // Progress runs from the previous target to the next one: with version 1 and 6000 words it is
  // (6000 - 2000) / (10000 - 2000) = 0.5. Version 5 has no further target, so the target is 0 and
  // progress is full. In the last row the profile's version 2 decides although synced_version is
  // 0, and (30000 - 10000) / (25000 - 10000) is capped at 1.
  for (const Progress& c : std::vector<Progress>{{0, std::nullopt, 500, 2000, 1500, 0.25f},
                                                 {1, 1, 6000, 10000, 4000, 0.5f},
                                                 {5, std::nullopt, 1, 0, 0, 1.0f},
                                                 {0, 2, 30000, 25000, 0, 1.0f}}) {
    InsightsData s;
    s.synced_version = c.synced;
    if (c.profile_version) s.profile = VoiceProfile{"p", "", "", "", 0, 0, *c.profile_version};
    life.lifetime_words = c.words;
    // The setting is passed as on, so profile_available depends only on whether a profile is
    // stored.
    const auto p = insights_usage_compute(life, true, {}, s, kNoon);
    EXPECT_EQ(p.unlock_target, c.target) << c.words;
    EXPECT_EQ(p.words_to_unlock, c.to_unlock) << c.words;
    EXPECT_FLOAT_EQ(p.unlock_progress, c.progress) << c.words;
    EXPECT_EQ(p.profile_available, c.profile_version.has_value());
  }
}

TEST(InsightsUsageFigures, PeakTimeAndTopCategoryLabels) {
  InsightsData s;
  // With no hour counted the answer is an empty string, not the first bucket's label.
  EXPECT_EQ(insights_peak_time_of(s), "");
  s.hours[23] = 4;  // late nights
  s.hours[18] = 4;  // evenings: a tie goes to the earlier bucket
  // The order is that of the buckets, not of the clock: "Late nights" holds hour 23 and still
  // comes before the evenings bucket with hour 18.
  EXPECT_EQ(insights_peak_time_of(s), "Late nights");
  EXPECT_EQ(insights_top_category_of(s), "");
  // "other" is passed over as long as a named category exists, even with ten times the words. It
  // is the answer only when it stands alone, as in the last case.
  s.categories = {{"other", 100, 1}, {"browser", 10, 1}};
  EXPECT_EQ(insights_top_category_of(s), "Browser");
  s.categories = {{"terminal", 10, 1}, {"browser", 10, 1}};
  EXPECT_EQ(insights_top_category_of(s), "Browser");  // the later of a tie
  s.categories = {{"other", 100, 1}};
  EXPECT_EQ(insights_top_category_of(s), "Other");
}

// The command over a configuration folder of its own.
class InsightsUsageCommandTest : public test::RecordingShell {
protected:
  // The environment variable is set before anything else is built, so the store and the command
  // work in the temporary folder. The words and dictations saved here return in the reply, and
  // switching the voice profile off is what later makes a stored profile unavailable.
  void SetUp() override {
    ::setenv("QUELBY_CONFIG_DIR", dir.path().c_str(), 1);
    settings::SettingsStoreOptions o;
    // An in-memory keyring keeps the system's own out of the test.
    o.keyring = std::make_shared<host::MemoryKeyring>();
    store = std::make_shared<settings::SettingsStore>(std::move(o));
    auto s = store->settings_snapshot();
    s.lifetime_words = 7;
    s.lifetime_dictations = 2;
    s.voice_profile_enabled = false;
    // A fatal failure here makes gtest skip the test body, so no test runs on settings that were
    // not saved.
    ASSERT_TRUE(store->save_settings(s));
    commands::ArmRegistry arms;
    // Commands have to be registered before the registry is moved into the dispatcher on the next
    // line.
    register_telemetry_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms));
    start([&](host::ShellBuilder& b) {
      b.manage(store).manage(insights);
      b.invoke_handler(dispatcher->handler());
    });
  }
  // The variable belongs to the whole process. Left set, it would point later tests at a folder
  // that no longer exists.
  void TearDown() override { ::unsetenv("QUELBY_CONFIG_DIR"); }

  // Declared ahead of insights, whose callback reads it, so the folder already exists when that
  // callback is created.
  test::TempDir dir;
  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<Insights> insights =
      std::make_shared<Insights>([this] { return std::optional<std::filesystem::path>(dir.path()); });
  std::shared_ptr<commands::Dispatcher> dispatcher;
};

TEST_F(InsightsUsageCommandTest, AnswersTheFiguresInOrderAndSkipsMeetingsAndDeletedEntries) {
  settings::HistoryEntry kept;
  // The command is given no clock of its own here, so the entry is stamped with the real time to
  // fall inside the current week.
  kept.timestamp = std::to_string(std::time(nullptr) * 1000);  // milliseconds
  kept.processed_text = "one two three";
  kept.source_app = "firefox";
  // The meeting and the deleted entry are copies that differ in one field each. If either were
  // counted, the words would be 6 or 9 instead of 3.
  settings::HistoryEntry meeting = kept;
  meeting.mode = "meeting";
  settings::HistoryEntry deleted = kept;
  deleted.deleted_at = "1700000000";
  ASSERT_TRUE(settings::history_store_save(dir.path(), {kept, meeting, deleted}));
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the command reads it.
  std::ofstream(dir.path() / "insights.json")
      << R"({"profile":{"profile":"You.","catchphrase":"","peak_time":"","peak_app":"","generated_at":1,"words_at_gen":2,"version":1},"synced_version":1})";
  auto reply = h().invoke("insights_get_usage", "{}", "main");
  ASSERT_TRUE(reply) << reply.error().message;
  // The reply is parsed twice because plain nlohmann::json sorts its keys. Only the ordered form
  // can show the order in which they were written.
  const auto ordered = nlohmann::ordered_json::parse(*reply);
  const Json j = Json::parse(*reply);
  std::vector<std::string> keys;
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"lifetime_words", "lifetime_dictations", "avg_words_per_dictation",
                                            "best_session_words", "week_dictations", "time_saved_ms", "categories",
                                            "heatmap", "current_streak", "longest_streak", "active_days",
                                            "voice_profile_enabled", "profile", "profile_available", "unlock_target",
                                            "words_to_unlock", "unlock_progress"}));
  EXPECT_EQ(j["lifetime_words"], 7);
  ASSERT_EQ(j["categories"].size(), 1u);
  // The category comes from the entry's source application: "firefox" is filed under "browser".
  EXPECT_EQ(j["categories"][0]["key"], "browser");
  EXPECT_EQ(j["categories"][0]["words"], 3);
  EXPECT_EQ(j["week_dictations"], 1);
  EXPECT_EQ(j["profile"]["profile"], "You.");
  // Stored, but the setting is off.
  EXPECT_EQ(j["profile_available"], false);
  EXPECT_EQ(reply->find("\": "), std::string::npos);  // compact
}

}  // namespace
}  // namespace quelby::telemetry
