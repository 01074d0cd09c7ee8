// The lifetime totals: tiers and the reply, the back-fill from the history
// and the repair from the program's own earlier back-fill log lines.
#include "settings/lifetime_stats.h"

#include <gtest/gtest.h>

#include <cmath>

#include <fstream>

#include "core/log.h"
#include "host/keyring.h"
#include "settings/history_store.h"
#include "settings/settings_store.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::settings {
namespace {

// The tier reported is the higher of the stored one and the one the words reach, while name,
// thresholds and progress follow the words alone. With 3000 words and stored tier 5 the reply says
// 5 but still Warm, with progress (3000 - 2000) / (5000 - 2000), a third. Past the last threshold
// next is 0 and progress stays at 1.
TEST(LifetimeReply, TiersThresholdsAndProgress) {
  struct Case {
    std::uint64_t words;
    std::uint8_t stored_tier;
    std::uint8_t tier;
    const char* name;
    std::uint64_t current, next;
    float progress;
  };
  const Case cases[] = {
      {0, 0, 0, "", 0, 500, 0.0f},
      {499, 0, 0, "", 0, 500, 0.998f},
      {500, 0, 1, "Spark", 500, 2000, 0.0f},
      {1250, 0, 1, "Spark", 500, 2000, 0.5f},
      {3000, 5, 5, "Warm", 2000, 5000, 1.0f / 3.0f},
      {500000, 0, 7, "Voice-native", 500000, 0, 1.0f},
      {9000000, 0, 7, "Voice-native", 500000, 0, 1.0f},
  };
  for (const auto& c : cases) {
    AppSettings s;
    s.lifetime_words = c.words;
    s.flame_tier_reached = c.stored_tier;
    const auto r = lifetime_stats_from(s, 3, 40);
    EXPECT_EQ(r.flame_tier_reached, c.tier) << c.words;
    EXPECT_EQ(r.current_tier_name, c.name) << c.words;
    EXPECT_EQ(r.current_threshold, c.current) << c.words;
    EXPECT_EQ(r.next_threshold, c.next) << c.words;
    EXPECT_FLOAT_EQ(r.progress_to_next, c.progress) << c.words;
  }
}

TEST(LifetimeReply, JsonKeysInOrder) {
  AppSettings s;
  s.lifetime_words = 600;
  // The reply carries the unlock times over from the settings, and the two numbers passed with
  // them come out as week_dictations and week_words.
  s.gamification_unlocked_at = {1700000000};
  const std::string j = lifetime_stats_to_json(lifetime_stats_from(s, 2, 30));
  EXPECT_TRUE(j.starts_with(R"({"lifetime_words":600,"lifetime_dictations":0,"lifetime_speaking_ms":0,)"));
  EXPECT_NE(j.find(R"("unlocked_at":[1700000000],"week_dictations":2,"week_words":30,"pending_celebration_tier":0,)"),
            std::string::npos);
}

// The floats in their shortest single-precision form.
TEST(LifetimeReply, JsonBytesOfARepresentativeReply) {
  LifetimeStats st;
  // The largest 64-bit value has to come out digit for digit; passing it through a double would
  // round it.
  st.lifetime_words = 18446744073709551615ull;
  st.lifetime_dictations = 12;
  st.lifetime_speaking_ms = 3600000;
  st.best_session_words = 4294967295u;
  // A float of 142.7 widened to double prints a longer tail of digits, so the writer has to format
  // it as single precision.
  st.best_wpm = 142.7f;
  st.flame_tier_reached = 2;
  st.current_tier_name = "Warm";
  st.next_threshold = 5000;
  st.current_threshold = 2000;
  st.progress_to_next = 1.0f / 3.0f;
  st.unlocked_at = {1700000000, 1700000500};
  st.week_dictations = 4;
  st.week_words = 321;
  st.pending_celebration_tier = 255;
  st.gamification_enabled = true;
  EXPECT_EQ(lifetime_stats_to_json(st),
            R"({"lifetime_words":18446744073709551615,"lifetime_dictations":12,"lifetime_speaking_ms":3600000,)"
            R"("best_session_words":4294967295,"best_wpm":142.7,"flame_tier_reached":2,)"
            R"("flame_tier_count":7,"current_tier_name":"Warm","next_threshold":5000,"current_threshold":2000,)"
            R"("progress_to_next":0.33333334,"unlocked_at":[1700000000,1700000500],"week_dictations":4,)"
            R"("week_words":321,"pending_celebration_tier":255,"gamification_enabled":true})");
  // A default reply still writes all members: whole floats keep their .0, the list is an empty
  // array, and the tier count is 7 because it does not depend on any user's totals.
  EXPECT_EQ(lifetime_stats_to_json(LifetimeStats{}),
            R"({"lifetime_words":0,"lifetime_dictations":0,"lifetime_speaking_ms":0,"best_session_words":0,)"
            R"("best_wpm":0.0,"flame_tier_reached":0,"flame_tier_count":7,"current_tier_name":"","next_threshold":0,)"
            R"("current_threshold":0,"progress_to_next":0.0,"unlocked_at":[],"week_dictations":0,"week_words":0,)"
            R"("pending_celebration_tier":0,"gamification_enabled":false})");
  // Read back through the codec and written again: the same bytes.
  const std::string text = lifetime_stats_to_json(st);
  auto back = core::read_record<LifetimeStats>(nlohmann::json::parse(text));
  ASSERT_TRUE(back) << back.error().message;
  // Exact equality is intended: the shortest form that identifies a float must read back as that
  // same float.
  EXPECT_EQ(back->best_wpm, 142.7f);
  EXPECT_EQ(lifetime_stats_to_json(*back), text);
  // 499 words: 0.998 as written, and a best_wpm that is not a number is null.
  LifetimeStats odd;
  odd.progress_to_next = 499.0f / 500.0f;
  // JSON has no way to write NaN, which is why null stands in its place.
  odd.best_wpm = std::nanf("");
  const std::string written = lifetime_stats_to_json(odd);
  EXPECT_NE(written.find(R"("progress_to_next":0.998,)"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("best_wpm":null,)"), std::string::npos) << written;
}

// A plain number up to 9999999999 is taken as seconds and from 10000000000 on as milliseconds, so
// that value becomes 10000000. Surrounding blanks and a leading plus are accepted. The offset is
// applied: 10:00 at +02:00 is 08:00 UTC. Text that is no time, a time before 1970 and a number too
// large to hold give no value.
TEST(HistoryTimestamps, SecondsMillisecondsAndRfc3339) {
  EXPECT_EQ(history_timestamp_secs("1714550400"), 1714550400);
  EXPECT_EQ(history_timestamp_secs(" 1714550400123 "), 1714550400);
  EXPECT_EQ(history_timestamp_secs("+9999999999"), 9999999999);
  EXPECT_EQ(history_timestamp_secs("10000000000"), 10000000);
  EXPECT_EQ(history_timestamp_secs("2024-05-01T10:00:00+02:00"), 1714550400);
  EXPECT_EQ(history_timestamp_secs("yesterday"), std::nullopt);
  EXPECT_EQ(history_timestamp_secs("1969-12-31T23:59:59Z"), std::nullopt);
  EXPECT_EQ(history_timestamp_secs("99999999999999999999999"), std::nullopt);
}

// Reaching a threshold exactly counts: 1500 words give 0 and 2000 give 1.
TEST(VoiceProfileVersion, CountsThresholdsReached) {
  EXPECT_EQ(voice_profile_version_for_words(1500), 0);
  EXPECT_EQ(voice_profile_version_for_words(2000), 1);
  EXPECT_EQ(voice_profile_version_for_words(30000), 3);
  EXPECT_EQ(voice_profile_version_for_words(100000), 5);
}

TEST(BackfillLines, AcceptsOnlyTheProgramsOwnInfoLine) {
  const auto t = core::log::Clock::time_point(std::chrono::seconds(1740823200));  // 2025-03-01T10:00:00Z
  // Built with the logger's own formatter, so a change of the line layout that the scanner cannot
  // follow fails here.
  const std::string own = core::log::format_line(
      t, core::log::Level::Info, "quelby", "[Quelby] Backfilled lifetime stats from history: 1200 words across 40 dictations");
  struct Case {
    std::string line;
    bool accepted;
  };
  // Level, target and the start of the message must all fit, because text from elsewhere, such as
  // a note title, can contain the same sentence. The number must be digits throughout, and the
  // closing word must be there: the 4 of a cut line could be the beginning of 40.
  const Case cases[] = {
      {own, true},
      {own + "\r", true},
      {"2025-03-01T10:00:00Z INFO quelby: [Quelby] Backfilled lifetime stats from history: 5 words across 1 dictations",
       true},  // an older line layout
      {core::log::format_line(t, core::log::Level::Warn, "quelby",
                              "[Quelby] Backfilled lifetime stats from history: 9 words across 1 dictations"),
       false},
      {core::log::format_line(t, core::log::Level::Info, "quelby::notes",
                              "Note title: [Quelby] Backfilled lifetime stats from history: 99999 words across 1 dictations"),
       false},
      {core::log::format_line(t, core::log::Level::Info, "other_lib",
                              "[Quelby] Backfilled lifetime stats from history: 99999 words across 1 dictations"),
       false},
      {core::log::format_line(t, core::log::Level::Info, "quelby",
                              "[Quelby] Backfilled lifetime stats from history: 12x words across 1 dictations"),
       false},
      {core::log::format_line(t, core::log::Level::Info, "quelby",
                              "[Quelby] Backfilled lifetime stats from history: 1200 words across 4"),
       false},  // cut by rotation
      {"ed lifetime stats from history: 1200 words across 40 dictations", false},
  };
  for (const auto& c : cases) {
    // A new vector for each line, since the scan appends to the one it is given and earlier hits
    // would blur the count.
    std::vector<BackfillRecord> out;
    scan_backfill_lines(c.line + "\n", out);
    EXPECT_EQ(out.size(), c.accepted ? 1u : 0u) << c.line;
  }
  std::vector<BackfillRecord> out;
  // No newline is added this time, so a last line without one must be read too.
  scan_backfill_lines(own, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].has_time);
  EXPECT_EQ(out[0].time, 1740823200);
  EXPECT_EQ(out[0].words, 1200u);
  EXPECT_EQ(out[0].dictations, 40u);
}

// Gives each test its own config folder, named by an environment variable, and a keyring held in
// memory. The variable is set before the test body runs and so before any store is built; it
// belongs to the whole process, which is why TearDown removes it again.
class LifetimeStore : public ::testing::Test {
protected:
  void SetUp() override { ::setenv("QUELBY_CONFIG_DIR", dir.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("QUELBY_CONFIG_DIR"); }
  std::unique_ptr<SettingsStore> new_store() {
    SettingsStoreOptions o;
    o.keyring = keyring;
    // Whatever waits the store asks for through this hook return at once, so they cost the tests
    // no time.
    o.sleep = [](std::chrono::milliseconds) {};
    return std::make_unique<SettingsStore>(std::move(o));
  }
  // Starts from a snapshot so that the other settings keep their values, then saves through the
  // store like any other change. It returns void because ASSERT_TRUE can only be used in such a
  // function.
  void set_totals(SettingsStore& store, std::uint64_t w, std::uint64_t d, bool backfilled) {
    auto s = store.settings_snapshot();
    s.lifetime_words = w;
    s.lifetime_dictations = d;
    s.stats_backfilled = backfilled;
    ASSERT_TRUE(store.save_settings(s));
  }
  // Leaves the id blank; the history save fills it from timestamp and position. An entry without
  // explicit mode is a smart dictation, with no raw text unless given.
  HistoryEntry entry(std::string ts, std::string processed, std::string raw = "", std::string mode = "smart") {
    HistoryEntry e;
    e.timestamp = std::move(ts);
    e.processed_text = std::move(processed);
    e.raw_text = std::move(raw);
    e.mode = std::move(mode);
    return e;
  }
  void write_log(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir.path() / "logs");
    // The temporary stream closes at the end of this statement, so the text is in the file by the
    // time the repair scans the folder.
    std::ofstream(dir.path() / "logs" / name, std::ios::binary) << text;
  }

  test::TempDir dir;
  std::shared_ptr<host::MemoryKeyring> keyring = std::make_shared<host::MemoryKeyring>();
};

TEST_F(LifetimeStore, BackfillCountsTheHistoryOnceAndLogsItsTotals) {
  auto deleted = entry("1700000003", "gone for good");
  deleted.deleted_at = "2024-01-01T00:00:00Z";
  // Only ten and five words are counted, making 15: the raw text stands in where the processed
  // text is empty. The three words of the deleted entry and the three of the meeting are left out.
  // The third dictation in the log line adds no words.
  ASSERT_TRUE(history_store_save(dir.path(), {entry("1700000000", "one two three four five six seven eight nine ten"),
                                              entry("1700000001", "  ", " "), entry("1700000002", "", "a b c d e"),
                                              deleted, entry("1700000004", "meeting words here", "", "meeting")}));
  auto store = new_store();
  // One total below and one above what the history yields. The back-fill takes the larger of each,
  // so words rise from 7 to 15 while dictations stay at 9, although the log line names the 3 that
  // were counted.
  set_totals(*store, 7, 9, false);
  test::LogCapture logs;
  EXPECT_TRUE(lifetime_stats_backfill(*store, {dir.path()}));
  EXPECT_EQ(logs.count("[Quelby] Backfilled lifetime stats from history: 15 words across 3 dictations"), 1u);
  const auto s = store->settings_snapshot();
  EXPECT_EQ(s.lifetime_words, 15u);
  EXPECT_EQ(s.lifetime_dictations, 9u);
  EXPECT_TRUE(s.stats_backfilled);
  // A second run does not count again.
  std::filesystem::remove(history_file_path(dir.path()));
  // The flag stored by the first run stops this one, whatever the history holds by now.
  EXPECT_FALSE(lifetime_stats_backfill(*store, {dir.path()}));
}

TEST_F(LifetimeStore, RepairRoundTripThroughTheProgramsOwnLogFiles) {
  // One entry lies 100 seconds before the log line's time and one 100 seconds after it, the latter
  // in milliseconds. Only the later one may be added on top of the logged totals.
  ASSERT_TRUE(history_store_save(dir.path(), {entry("1740823100", "before the line"),
                                              entry("1740823300000", "after the line in millis")}));
  // The back-fill of an earlier run, logged by the real logger into its daily file.
  {
    std::filesystem::create_directories(dir.path() / "logs");
    core::log::Config config;
    config.filter = core::log::Filter(core::log::LevelFilter::Info);
    config.to_stderr = false;
    config.file_folder = dir.path() / "logs";
    // A fixed clock sets both the time in the line and the date in the file name, which the check
    // for debug.2025-03-01 relies on.
    config.clock = [] { return core::log::Clock::time_point(std::chrono::seconds(1740823200)); };
    core::log::install(std::make_shared<core::log::Logger>(std::move(config)));
    core::log::info("quelby", "[Quelby] Backfilled lifetime stats from history: {} words across {} dictations", 1200,
                    40);
    // Taking the logger out again keeps later messages, the repair's own included, out of the file
    // that is about to be scanned.
    core::log::uninstall();
  }
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "logs" / "debug.2025-03-01"));
  // Lines of other kinds in the same folder: a partial file, a foreign name.
  write_log("debug.2025-03-02", "2025-03-02T00:00:00.000000Z  INFO quelby: [Quelby] Backfilled lifetime stats from hi");
  // The line itself is well formed, so only the file's name can rule it out. If it were read, its
  // 99999 words would outweigh the real line.
  write_log("other.log", core::log::format_line(core::log::Clock::now(), core::log::Level::Info, "quelby",
                                                "[Quelby] Backfilled lifetime stats from history: 99999 words across 9 "
                                                "dictations"));
  // The totals were lost since; one dictation (in milliseconds) came after the line.
  ASSERT_TRUE(history_store_save(dir.path(), {entry("1740823100", "before the line"),
                                              entry("1740823300000", "after the line in millis")}));
  auto store = new_store();
  // Both totals lie far below the logged 1200 and 40, as after a loss, and the back-fill flag is
  // set, so only the repair can raise them.
  set_totals(*store, 300, 10, true);
  test::LogCapture logs;
  EXPECT_TRUE(lifetime_stats_log_repair_run(*store, {dir.path()}));
  const auto s = store->settings_snapshot();
  // The logged 1200 words plus the five of the entry made after the line; its one dictation
  // likewise turns 40 into 41.
  EXPECT_EQ(s.lifetime_words, 1200u + 5u);
  EXPECT_EQ(s.lifetime_dictations, 41u);
  EXPECT_GE(s.flame_tier_reached, 1);
  EXPECT_EQ(logs.count("[Quelby] Repaired lifetime stats from prior local backfill logs: 300->1205, 10->41"), 1u);
  // Already at the target: nothing more.
  EXPECT_FALSE(lifetime_stats_log_repair_run(*store, {dir.path()}));
}

TEST_F(LifetimeStore, RepairTakesTheLargestLineAndNeverLowersTotals) {
  // The later line has fewer words but more dictations, which separates the largest line from the
  // last one. No history is saved here, so any growth can come only from the stored totals.
  write_log("debug.2025-03-01", "2025-03-01T10:00:00.000000Z  INFO quelby: [Quelby] Backfilled lifetime stats from "
                                "history: 1200 words across 40 dictations\n"
                                "2025-03-02T10:00:00.000000Z  INFO quelby: [Quelby] Backfilled lifetime stats from "
                                "history: 900 words across 50 dictations\n");
  auto store = new_store();
  // Below the best line: the growth since the last line is added to it.
  set_totals(*store, 1000, 45, true);
  EXPECT_TRUE(lifetime_stats_log_repair_run(*store, {dir.path()}));
  // The stored 1000 words are 100 more than the last line's 900, and those 100 go on top of the
  // best line's 1200.
  EXPECT_EQ(store->settings_snapshot().lifetime_words, 1300u);
  // The line with the most words offers 40 dictations, fewer than the stored 45, so 45 stays; the
  // 50 of the smaller line is not taken over.
  EXPECT_EQ(store->settings_snapshot().lifetime_dictations, 45u);
}

}  // namespace
}  // namespace quelby::settings

namespace quelby::settings {
namespace {

TEST(CloudInsightsReply, ReadsStrictlyWithMissingMembersZero) {
  struct Case {
    std::string body;
    bool readable;
  };
  // Unknown members pass, but a negative count, a repeated key, 256 for an 8-bit tier, a number
  // given as text, an array or trailing text rejects the whole body. 1e39 is accepted because the
  // rate is read in double precision; the merge deals with it later.
  for (const Case& c : std::vector<Case>{{"{}", true},
                                         {R"({"lifetime_words":1200,"extra":{"x":[1]}})", true},
                                         {R"({"lifetime_words":-1})", false},
                                         {R"({"lifetime_words":1,"lifetime_words":2})", false},
                                         {R"({"flame_tier_reached":256})", false},
                                         {R"({"best_session_words":"7"})", false},
                                         {R"([1,2])", false},
                                         {R"({"lifetime_words":1} {})", false},
                                         {R"({"best_wpm":1e39})", true}}) {
    EXPECT_EQ(cloud_insights_from_response(c.body).has_value(), c.readable) << c.body;
  }
  // The largest 64-bit value must arrive exactly, without a detour through a floating-point
  // number.
  EXPECT_EQ(cloud_insights_from_response(R"({"lifetime_words":18446744073709551615})")->lifetime_words,
            18446744073709551615ull);
}

TEST_F(LifetimeStore, TheMergeNeverLowersAFigureAndANonFiniteRateNeverWins) {
  auto store = new_store();
  auto s = store->settings_snapshot();
  s.lifetime_words = 800;
  s.best_wpm = 90.0f;
  // Has nothing to do with the totals; it is set so that the test notices if the merge resets
  // other settings.
  s.language = "de";
  ASSERT_TRUE(store->save_settings(s));
  CloudInsights cloud;
  cloud.lifetime_words = 1200;
  cloud.best_wpm = 1e39;  // beyond single precision
  EXPECT_TRUE(insights_sync_merge(*store, cloud));
  auto after = store->settings_snapshot();
  EXPECT_EQ(after.lifetime_words, 1200u);
  // Narrowed to a float, 1e39 becomes infinity, which would beat every real rate in a plain
  // comparison. The local 90 has to stay.
  EXPECT_EQ(after.best_wpm, 90.0f);
  // 1200 words lie between the thresholds 500 and 2000, so the merge also raises the tier to 1.
  EXPECT_EQ(after.flame_tier_reached, 1);
  EXPECT_EQ(after.language, "de");
  // Lower cloud figures change nothing and save nothing.
  cloud = CloudInsights{};
  cloud.lifetime_words = 300;
  EXPECT_FALSE(insights_sync_merge(*store, cloud));
  // The tier follows the merged words even when nothing rose.
  s = store->settings_snapshot();
  s.lifetime_words = 600;
  // A state the words contradict: 600 are enough for tier 1. Merging all-zero figures raises no
  // total, yet the call must correct the tier and return true because it changed something.
  s.flame_tier_reached = 0;
  ASSERT_TRUE(store->save_settings(s));
  EXPECT_TRUE(insights_sync_merge(*store, CloudInsights{}));
  EXPECT_EQ(store->settings_snapshot().flame_tier_reached, 1);
}

}  // namespace
}  // namespace quelby::settings
