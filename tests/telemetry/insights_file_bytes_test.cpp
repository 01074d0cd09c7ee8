// insights.json held to the bytes in tests/fixtures/stores/: the largest
// counts, unicode and escapes, and ill-formed UTF-8 mended.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "support/test_support.h"
#include "telemetry/insights_store.h"
#include "test_paths.h"

namespace quelby::telemetry {
namespace {

std::string insights_fixture(const std::string& name) {
  return test::read_file(std::string(QUELBY_SOURCE_DIR) + "/tests/fixtures/stores/" + name);
}

InsightsData rich_insights() {
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto u32max = std::numeric_limits<std::uint32_t>::max();
  InsightsData d;
  d.daily = {{"2026-03-07", u64max, u32max}, {"2026-03-08", 0, 0}, {"2026-03-09", 12, 1}};
  std::string odd = "ctl:";
  for (int c = 0; c < 0x20; ++c) odd.push_back(static_cast<char>(c));
  odd += " \"q\" \\b/s \x7f \xE2\x80\xA8 \xC3\xBC \xF0\x9F\x98\x80";
  d.categories = {{"chat-app", 5, 1}, {odd, u64max, u32max}};
  for (std::size_t h = 0; h < kHourCount; ++h) d.hours[h] = h * 1000;
  d.hours[23] = u64max;
  d.profile = VoiceProfile{"You \"speak\" plainly \xE2\x80\x94 warmly.", "ship it \xF0\x9F\x9A\x80", "Mornings", "Code",
                           u64max, 25000, 255};
  d.share_token = "0123456789abcdef0123456789abcdef";
  d.synced_version = 255;
  return d;
}

TEST(InsightsFileBytes, TheStoreIsWrittenAsTheFixtureAndReadBackEqual) {
  const InsightsData d = rich_insights();
  const std::string fixture = insights_fixture("insights.json");
  EXPECT_EQ(insights_to_text(d), fixture);
  auto back = insights_from_text(fixture);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, d);
}

TEST(InsightsFileBytes, AnEmptyStoreAndIllFormedTextAreWrittenAsTheFixture) {
  InsightsData bad;
  bad.daily = {{"\xE2\x82", 1, 1}};
  bad.categories = {{"\xff|\xF0\x9F\x98|\xED\xA0\x80|\xC0\xAF|\xE2\x82z", 2, 2}};
  bad.share_token = "\xC3";
  EXPECT_EQ(insights_to_text(InsightsData{}) + "\n" + insights_to_text(bad) + "\n",
            insights_fixture("insights_small.txt"));
}

}  // namespace
}  // namespace quelby::telemetry
