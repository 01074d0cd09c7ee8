// insights.json: reading (strict, both forms), the recording rules, the
// profile members, and that an unusable file is kept aside, not replaced.
#include "telemetry/insights_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/scoped_tz.h"
#include "support/store_reports.h"
#include "support/test_support.h"

namespace quelby::telemetry {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using test::ScopedTz;

class InsightsStoreTest : public ::testing::Test {
protected:
  void write(const std::string& text) { std::ofstream(dir.path() / "insights.json", std::ios::binary) << text; }
  std::vector<fs::path> kept_aside() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("insights.json.corrupt-")) out.push_back(e.path());
    return out;
  }
  test::TempDir dir;
  Insights insights{[this] { return std::optional<fs::path>(dir.path()); }};
};

TEST_F(InsightsStoreTest, ReadsTheStoreStrictlyInBothForms) {
  struct Case {
    std::string text;
    bool is_default;
  };
  const std::vector<Case> refused = {
      {R"({"daily":[{"ymd":"2026-03-07","words":3}]})", true},                      // a bucket without dictations
      {R"({"profile":{"profile":"p","catchphrase":"","peak_time":"","peak_app":"","generated_at":1,"words_at_gen":2}})", true},
      {R"({"synced_version":1} x)", true},                                           // text after the value
      {R"({"synced_version":1,"synced_version":2})", true},                          // a repeated key
      {R"({"daily":null})", true},
      {R"({"daily":[{"ymd":"2026-03-07","words":3,"dictations":1}],"hours":[1,2)", true},  // cut short
      {R"({"synced_version":256})", true},
      {R"({"hours":[-1]})", true},
      {R"([[],[],[],null,null,0,7])", true},                                          // a seventh value
      {"\xff\xfe", true},
  };
  for (const auto& c : refused) {
    write(c.text);
    EXPECT_EQ(insights.snapshot(), InsightsData{}) << c.text;
  }
  write(R"({"hours":[5,7]})");
  auto d = insights.snapshot();
  ASSERT_EQ(d.hours.size(), 24u);
  EXPECT_EQ(d.hours[0], 5u);
  EXPECT_EQ(d.hours[1], 7u);
  EXPECT_EQ(d.hours[23], 0u);
  write(R"({"hours":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30]})");
  EXPECT_EQ(insights.snapshot().hours.back(), 24u);
  write(R"({"synced_version":3,"later":{"x":[1,2]}})");
  EXPECT_EQ(insights.snapshot().synced_version, 3);
  write("{}");
  EXPECT_EQ(insights.snapshot(), InsightsData{});
  // The array form, short of trailing values, with buckets as arrays too.
  write(R"([[["2026-03-07",18446744073709551615,4294967295]],[["browser",5,1]]])");
  d = insights.snapshot();
  ASSERT_EQ(d.daily.size(), 1u);
  EXPECT_EQ(d.daily[0], (DayBucket{"2026-03-07", 18446744073709551615ull, 4294967295u}));
  EXPECT_EQ(d.categories, (std::vector<CatBucket>{{"browser", 5, 1}}));
  EXPECT_EQ(d.hours.size(), 24u);
}

TEST_F(InsightsStoreTest, AnUnusableFileIsKeptAsideBeforeTheNextSave) {
  for (const std::string bad : {R"({"daily":null,"synced_version":4})", R"({"synced_version":4)"}) {
    for (const auto& p : kept_aside()) fs::remove(p);
    write(bad);
    ASSERT_TRUE(insights.record_dictation(10, "browser", 1772870400));
    const auto aside = kept_aside();
    ASSERT_EQ(aside.size(), 1u) << bad;
    EXPECT_EQ(read_text(aside[0]), bad);
    const auto now = insights.snapshot();
    ASSERT_EQ(now.daily.size(), 1u);
    EXPECT_EQ(now.daily[0].words, 10u);
  }
}

// A read finds the damage first (the insights page, the voice profile):
// it keeps the file aside and tells it then, not at the next dictation.
TEST_F(InsightsStoreTest, AnUnusableFileIsKeptAsideAndToldByTheReadThatFindsIt) {
  test::SetAsideRecorder told(dir.path());
  const std::string bad[] = {R"({"daily":null,"synced_version":4})", R"({"synced_version":4)",
                             R"({"later":)" + test::nested_arrays(test::kCrashDepth) + "}"};
  for (const auto& text : bad) {
    SCOPED_TRACE(text.substr(0, 40));
    for (const auto& p : kept_aside()) fs::remove(p);
    const std::size_t reports = told.got().size();
    write(text);
    EXPECT_EQ(insights.snapshot(), InsightsData{});
    EXPECT_FALSE(fs::exists(dir.path() / "insights.json"));
    const auto aside = kept_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), text);
    EXPECT_EQ(insights_get_profile(insights), std::nullopt);
    const auto got = told.got();
    ASSERT_EQ(got.size(), reports + 1);
    EXPECT_EQ(got.back().copy, aside[0]);
  }
}

TEST_F(InsightsStoreTest, RecordingFollowsTheDayCategoryAndHourRules) {
  ScopedTz utc("UTC0");
  InsightsData d;
  insights_add_dictation(d, 10, "  browser ", "2026-03-07", 23);
  insights_add_dictation(d, 5, "   ", "2026-03-07", 0);
  ASSERT_EQ(d.categories.size(), 2u);
  EXPECT_EQ(d.categories[0], (CatBucket{"browser", 10, 1}));
  EXPECT_EQ(d.categories[1], (CatBucket{"other", 5, 1}));
  EXPECT_EQ(d.daily, (std::vector<DayBucket>{{"2026-03-07", 15, 2}}));
  EXPECT_EQ(d.hours[23], 10u);
  EXPECT_EQ(d.hours[0], 5u);

  // At 40 categories a new one counts by day and hour only.
  InsightsData full;
  for (int i = 0; i < 40; ++i) full.categories.push_back({"k" + std::to_string(i), 1, 1});
  insights_add_dictation(full, 3, "new-kind", "2026-03-07", 4);
  EXPECT_EQ(full.categories.size(), 40u);
  EXPECT_EQ(full.daily.size(), 1u);
  EXPECT_EQ(full.hours[4], 3u);

  // Over 420 days: sorted, the oldest goes.
  InsightsData days;
  for (int i = 419; i >= 0; --i) days.daily.push_back({fmt::format("2025-{:03}", i), 1, 1});
  insights_add_dictation(days, 1, "other", "2026-001", 1);
  ASSERT_EQ(days.daily.size(), 420u);
  EXPECT_EQ(days.daily.front().ymd, "2025-001");
  EXPECT_EQ(days.daily.back().ymd, "2026-001");

  // Counters saturate.
  InsightsData sat;
  sat.daily.push_back({"2026-03-07", 18446744073709551615ull, 4294967295u});
  insights_add_dictation(sat, 4294967295u, "other", "2026-03-07", 1);
  EXPECT_EQ(sat.daily[0], (DayBucket{"2026-03-07", 18446744073709551615ull, 4294967295u}));
}

TEST_F(InsightsStoreTest, LocalDaysFollowTheOffsetInForceAtThatInstant) {
  // Clocks go forward at local midnight: 2026-10-04 00:00 is 01:00 (UTC-2).
  ScopedTz tz("QST3QDT,M10.1.0/0,M2.3.0/0");
  // 2026-10-03 23:59:59 at UTC-3, and the next second.
  const std::int64_t before = 1791082799;
  EXPECT_EQ(insights_local_day(before), (std::pair<std::string, int>{"2026-10-03", 23}));
  EXPECT_EQ(insights_local_day(before + 1), (std::pair<std::string, int>{"2026-10-04", 1}));
  ASSERT_TRUE(insights.record_dictation(10, "code-editor", before));
  ASSERT_TRUE(insights.record_dictation(4, "code-editor", before + 1));
  const auto d = insights.snapshot();
  EXPECT_EQ(d.daily, (std::vector<DayBucket>{{"2026-10-03", 10, 1}, {"2026-10-04", 4, 1}}));
  EXPECT_EQ(d.hours[23], 10u);
  EXPECT_EQ(d.hours[1], 4u);
}

TEST_F(InsightsStoreTest, TheFileIsPrettyWithKeysInOrderAndNoFinalLineFeed) {
  ScopedTz utc("UTC0");
  ASSERT_TRUE(insights.record_dictation(3, "terminal", 1772870400));
  const std::string text = read_text(dir.path() / "insights.json");
  EXPECT_TRUE(text.starts_with("{\n  \"daily\": [\n    {\n      \"ymd\": \"2026-03-07\",\n      \"words\": 3,"))
      << text;
  EXPECT_LT(text.find("\"categories\""), text.find("\"hours\""));
  EXPECT_NE(text.find("\"profile\": null,\n  \"share_token\": null,\n  \"synced_version\": 0\n}"), std::string::npos);
  EXPECT_FALSE(text.ends_with("\n"));
}

TEST(InsightsStoreText, TheDirectWriterMatchesTheRecordCodec) {
  InsightsData d;
  EXPECT_EQ(insights_to_text(d), core::write_record(d).dump(2));
  d.daily = {{"2026-03-07", 18446744073709551615ull, 4294967295u}, {"2026-03-08", 0, 0}};
  d.categories = {{"chat-app \"quoted\" \\ \n\t\x01 \u00e9", 5, 1}};
  d.hours[3] = 7;
  d.profile = VoiceProfile{"You \"speak\".", "ship it", "Mornings", "Code", 1772870400, 25000, 255};
  d.share_token = "0123456789abcdef0123456789abcdef";
  d.synced_version = 3;
  EXPECT_EQ(insights_to_text(d), core::write_record(d).dump(2));
  const auto back = insights_from_text(insights_to_text(d));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, d);
}

TEST_F(InsightsStoreTest, ProfilesAreAdoptedOnlyWhenNewerAndSaveFailuresAreReported) {
  VoiceProfile v2{"Two.", "", "Mornings", "Code", 1, 2, 2};
  ASSERT_TRUE(insights_store_profile(insights, v2));
  const auto token = insights.snapshot().share_token;
  ASSERT_TRUE(token && token->size() == 32);
  EXPECT_EQ(insights_adopt_cloud_profile(insights, v2, std::string("cloud-token")).value(), false);
  EXPECT_EQ(insights.snapshot().share_token, token);
  VoiceProfile v3 = v2;
  v3.version = 3;
  v3.profile = "Three.";
  EXPECT_EQ(insights_adopt_cloud_profile(insights, v3, std::string("cloud-token")).value(), true);
  auto d = insights.snapshot();
  EXPECT_EQ(d.profile, v3);
  EXPECT_EQ(d.synced_version, 3);
  EXPECT_EQ(d.share_token, "cloud-token");
  // A blank cloud token keeps the stored one.
  v3.version = 4;
  ASSERT_TRUE(insights_adopt_cloud_profile(insights, v3, std::string("")));
  EXPECT_EQ(insights.snapshot().share_token, "cloud-token");

  // A folder that cannot be made: the failure comes back, nothing claims success.
  std::ofstream(dir.path() / "blocker") << "x";
  Insights blocked{[this] { return std::optional<fs::path>(dir.path() / "blocker" / "sub"); }};
  EXPECT_FALSE(blocked.record_dictation(1, "other", 1772870400));
  EXPECT_FALSE(insights_store_profile(blocked, v2));
}

}  // namespace
}  // namespace quelby::telemetry

namespace quelby::telemetry {
namespace {

// Dictations end on their own threads while a voice profile is stored: every
// word reaches the file, and the profile too.
TEST_F(InsightsStoreTest, ParallelDictationsAndAProfileAreAllKept) {
  ScopedTz utc("UTC0");
  constexpr int kThreads = 6;
  constexpr int kEach = 25;
  const std::int64_t noon = 1772884800;  // 2026-03-07T12:00:00Z
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          ASSERT_TRUE(insights.record_dictation(std::uint64_t(t + 1), t % 2 ? "browser" : "mail", noon));
        }
      });
    }
    writers.emplace_back([&] {
      VoiceProfile p{"You get to the point.", "ship it", "", "", 1772884800, 100, 1};
      ASSERT_TRUE(insights_store_profile(insights, p));
    });
  }
  Insights fresh{[this] { return std::optional<fs::path>(dir.path()); }};
  const InsightsData d = fresh.snapshot();
  std::uint64_t words = 0;
  for (int t = 0; t < kThreads; ++t) words += std::uint64_t(t + 1) * kEach;
  ASSERT_EQ(d.daily.size(), 1u);
  EXPECT_EQ(d.daily[0], (DayBucket{"2026-03-07", words, kThreads * kEach}));
  EXPECT_EQ(d.hours[12], words);
  ASSERT_TRUE(d.profile);
  EXPECT_EQ(d.profile->catchphrase, "ship it");
}

}  // namespace
}  // namespace quelby::telemetry
