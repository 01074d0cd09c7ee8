// The lifetime totals, milestones and celebration of the dictation's end.
#include "dictation/delivery/dictation_statistics.h"

#include <gtest/gtest.h>

#include <thread>

#include "dictation/dictation_state.h"
#include "host/keyring.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "support/recording_shell.h"
#include "support/test_support.h"
#include "telemetry/insights_store.h"

namespace quelby::dictation {
namespace {

// Checks the lifetime totals first on bare settings values, then through a running shell. The
// fixture puts the same settings in the store and in the working state, ten words short of tier 2,
// and registers both with the shell. A dictation enters through dictation_statistics and is
// checked in the saved settings, the working copy, the recorded events and the insights.
// ack_celebration then clears the pending tier that a crossing left behind.
TEST(DictationTotals, WordsPerMinuteNeedsEightWordsAndThreeSeconds) {
  struct Case {
    std::uint32_t words;
    std::uint64_t ms;
    float best_before, best_after;
  };
  // 60 words in 30000 ms is 120 a minute, which beats 100 but not 150. 8 words in 3000 ms sits
  // exactly on both limits and gives 160. 7 words, or 2500 ms, miss one limit each and leave the
  // best at 0.
  const Case cases[] = {{7, 10000, 0, 0}, {10, 2500, 0, 0}, {60, 30000, 100, 120}, {60, 30000, 150, 150},
                        {8, 3000, 0, 160}};
  for (const auto& c : cases) {
    settings::AppSettings s;
    s.best_wpm = c.best_before;
    add_dictation_to_totals(s, c.words, c.ms);
    EXPECT_FLOAT_EQ(s.best_wpm, c.best_after) << c.words << " in " << c.ms;
    EXPECT_EQ(s.lifetime_dictations, 1u);
  }
  settings::AppSettings empty;
  // No words still count as one dictation, and the 1200 ms are added.
  add_dictation_to_totals(empty, 0, 1200);
  EXPECT_EQ(empty.lifetime_dictations, 1u);
  EXPECT_EQ(empty.lifetime_speaking_ms, 1200u);
  settings::AppSettings full;
  // One below the maximum: a plain addition of 5 would wrap round to 3, so the total has to stop
  // at the maximum.
  full.lifetime_words = std::numeric_limits<std::uint64_t>::max() - 1;
  add_dictation_to_totals(full, 5, 0);
  EXPECT_EQ(full.lifetime_words, std::numeric_limits<std::uint64_t>::max());
}

TEST(FlameTier, UnlockTimesOnePerTier) {
  settings::AppSettings s;
  s.flame_tier_reached = 1;
  s.gamification_unlocked_at = {111};
  // The earlier stamp 111 stays and 999 is appended, so entry n - 1 belongs to tier n.
  EXPECT_TRUE(raise_flame_tier(s, 2, 999));
  EXPECT_EQ(s.gamification_unlocked_at, (std::vector<std::uint64_t>{111, 999}));
  EXPECT_EQ(s.pending_celebration_tier, 2);
  // A tier already reached returns false, so the same tier is not celebrated twice.
  EXPECT_FALSE(raise_flame_tier(s, 2, 1000));

  settings::AppSettings old;  // totals from before the feature
  EXPECT_TRUE(raise_flame_tier(old, 3, 999));
  // Starting from default settings, tier 3 gets three entries of 0 instead of 999: one entry per
  // tier still holds, without an invented time.
  EXPECT_EQ(old.gamification_unlocked_at, (std::vector<std::uint64_t>{0, 0, 0}));
}

class StatisticsShell : public test::RecordingShell {
protected:
  void SetUp() override {
    ::setenv("QUELBY_CONFIG_DIR", dir.path().c_str(), 1);
    settings::SettingsStoreOptions o;
    // The keyring lives in memory and the store's sleep does nothing, so the test neither touches
    // the desktop's keyring nor waits.
    o.keyring = std::make_shared<host::MemoryKeyring>();
    o.sleep = [](std::chrono::milliseconds) {};
    store = std::make_shared<settings::SettingsStore>(std::move(o));
    auto s = store->settings_snapshot();
    s.lifetime_words = 1990;
    s.flame_tier_reached = 1;
    s.gamification_unlocked_at = {1000};
    s.voice_profile_enabled = false;
    s.notify_transcription_done = false;
    ASSERT_TRUE(store->save_settings(s));
    // Both copies must start equal, because the tests expect the same totals in each afterwards.
    working->value = s;
    dictation->overlay_timers->sleep = [](auto, auto) { return true; };
    // The shell starts last, with the states registered: dictation_statistics and ack_celebration
    // are given the shell handle, not these objects.
    start([&](host::ShellBuilder& b) {
      b.manage(working);
      b.manage(store);
      b.manage(dictation);
      b.manage(insights);
    });
  }
  // The variable belongs to the whole process; left set, it would point later tests at this
  // folder.
  void TearDown() override { ::unsetenv("QUELBY_CONFIG_DIR"); }
  // The labels of the success pills shown.
  std::vector<std::string> success_labels() {
    std::vector<std::string> out;
    for (const auto& p : payloads("overlay-state")) {
      // The defaults let an object without a kind or label pass through without throwing.
      if (p.value("kind", "") == "success") out.push_back(p.value("label", ""));
    }
    return out;
  }
  std::vector<test::RecordingShell::Json> payloads(std::string_view name) {
    std::vector<Json> out;
    for (auto& [n, p] : events()) {
      if (n == name) out.push_back(p);
    }
    return out;
  }

  test::TempDir dir;
  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<settings::SettingsState> working = std::make_shared<settings::SettingsState>();
  std::shared_ptr<DictationState> dictation = std::make_shared<DictationState>();
  std::shared_ptr<telemetry::Insights> insights = std::make_shared<telemetry::Insights>(
      [this] { return std::optional<std::filesystem::path>(dir.path()); });
};

TEST_F(StatisticsShell, CrossingATierSavesAnnouncesAndShowsSuccess) {
  const std::string text = "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen "
                           "sixteen seventeen eighteen nineteen twenty";
  dictation_statistics(h(), dictation_options_from_settings(working->value).statistics, {.final_text = text, .speaking_ms = 8000, .app_category = "chat-app"});
  const auto s = store->settings_snapshot();
  EXPECT_EQ(s.lifetime_words, 2010u);
  EXPECT_EQ(s.flame_tier_reached, 2);
  EXPECT_EQ(s.pending_celebration_tier, 2);
  EXPECT_EQ(s.gamification_unlocked_at.size(), 2u);
  EXPECT_EQ(working->value.lifetime_words, 2010u);
  EXPECT_EQ(working->value.pending_celebration_tier, 2);
  ASSERT_EQ(payloads("milestone-crossed").size(), 1u);
  // The payload carries the real total, 1990 + 20 = 2010, beside the threshold of 2000 that it
  // crossed.
  EXPECT_EQ(payloads("milestone-crossed")[0],
            (Json{{"tier", 2}, {"flames", 2}, {"threshold", 2000}, {"label", "Warm"}, {"totalWords", 2010}}));
  EXPECT_EQ(payloads("dictation-stats")[0], (Json{{"words", 20}, {"speaking_ms", 8000}}));
  ASSERT_EQ(payloads("dictation-stats-updated").size(), 1u);
  EXPECT_EQ(payloads("dictation-stats-updated")[0]["lifetime"]["lifetime_words"], 2010);
  // The seeded 1990 words count in the lifetime total only; the week holds just these 20.
  EXPECT_EQ(payloads("dictation-stats-updated")[0]["lifetime"]["week_words"], 20);
  EXPECT_EQ(success_labels(), std::vector<std::string>{"Inserted"});
  {
    // The lock is taken before load_locked and released at the end of the block, before the
    // acknowledgements run.
    auto held = insights->lock();
    const auto d = insights->load_locked();
    ASSERT_EQ(d.categories.size(), 1u);
    EXPECT_EQ(d.categories[0], (telemetry::CatBucket{"chat-app", 20, 1}));
  }

  // The acknowledgement of that tier clears it; a late one of another tier does not.
  ack_celebration(h(), 1);
  EXPECT_EQ(store->settings_snapshot().pending_celebration_tier, 2);
  ack_celebration(h(), 2);
  EXPECT_EQ(store->settings_snapshot().pending_celebration_tier, 0);
  EXPECT_EQ(working->value.pending_celebration_tier, 0);
}

TEST_F(StatisticsShell, AnEmptyDictationCountsButLeavesTheInsightsAlone) {
  // Without auto-paste the success pill says "Copied" instead of "Inserted".
  working->value.auto_paste = false;
  dictation_statistics(h(), dictation_options_from_settings(working->value).statistics, {.final_text = "   ", .speaking_ms = 900, .app_category = ""});
  EXPECT_EQ(store->settings_snapshot().lifetime_dictations, 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "insights.json"));
  EXPECT_EQ(payloads("dictation-stats")[0]["words"], 0);
  EXPECT_EQ(success_labels(), std::vector<std::string>{"Copied"});
}

TEST_F(StatisticsShell, ConcurrentDictationsAndAcknowledgementsLoseNothing) {
  auto s = store->settings_snapshot();
  s.pending_celebration_tier = 1;
  ASSERT_TRUE(store->save_settings(s));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads of five dictations with two words each make 20 dictations and 40 words; a lost
    // update would show as a smaller total.
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        dictation_statistics(h(), dictation_options_from_settings(working->value).statistics, {.final_text = "a b", .speaking_ms = 10, .app_category = "x"});
      }
    });
  }
  // Either order must end the same: before the crossing this clears tier 1 and tier 2 is set
  // later; after it, tier 2 does not match and stays.
  threads.emplace_back([&] { ack_celebration(h(), 1); });
  // Destroying a jthread joins it, so the snapshot below is taken after the last update.
  threads.clear();
  const auto after = store->settings_snapshot();
  EXPECT_EQ(after.lifetime_words, 1990u + 40u);
  EXPECT_EQ(after.lifetime_dictations, 20u);
  EXPECT_EQ(working->value.lifetime_dictations, 20u);
  // Tier 2 (crossed at 2000 words) stays pending; tier 1 never comes back.
  EXPECT_EQ(after.pending_celebration_tier, 2);
}

}  // namespace
}  // namespace quelby::dictation
