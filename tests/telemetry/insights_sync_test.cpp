// The insights cloud sync against the fake cloud service: the conditions,
// the merge into the settings, the push body, the stamp and expired sessions.
#include "telemetry/insights_sync.h"

#include <gtest/gtest.h>

#include <cmath>

#include "cloud_fixture.h"
#include "settings/settings_update.h"

namespace quelby::telemetry {
namespace {

// Runs the insights sync directly against a fake cloud service and checks what it leaves behind in
// the settings, the events and the recorded requests. The fixture pins the sync's clock to one
// instant, so a stored stamp can be placed exactly relative to "now". Tests first shape the
// settings with change() and sign in where a token is needed, then call sync() and read the
// results. A run that gets past its conditions pulls, merges, pushes and stamps, and the stamp
// decides whether a later unforced run does anything.
constexpr std::uint64_t kSyncNow = 1772884800;

class InsightsSyncTest : public testing_cloud::CloudShell {
protected:
  void SetUp() override {
    CloudShell::SetUp();
    // Sync is switched on for all tests here, so a test that expects nothing to happen has to
    // create its own reason for it.
    change([](settings::AppSettings& s) { s.settings_sync_enabled = true; });
    run();
  }
  // Only the clock is replaced. The settings, the token and the events come from the shell, so
  // each call is a complete run.
  void sync(bool force) { insights_sync(h(), force, InsightsSyncOptions{[] { return kSyncNow; }}); }
  std::size_t pulls() { return cloud.calls("GET", "/api/me/insights").size(); }
  std::vector<test::CloudRequest> pushes() { return cloud.calls("PUT", "/api/me/insights"); }
  std::uint64_t stamp() { return store->settings_snapshot().insights_last_sync_at; }
};

TEST_F(InsightsSyncTest, OffOrTooSoonDoesNothingAndAForcedRunIgnoresTheStamp) {
  sign_in();
  change([](settings::AppSettings& s) { s.settings_sync_enabled = false; });
  // Even a forced run respects the switch: force overrides the stamp, not settings_sync_enabled.
  // The stamp stays 0 as well, so a disabled run leaves no trace.
  sync(true);
  EXPECT_EQ(pulls(), 0u);
  EXPECT_EQ(stamp(), 0u);
  change([](settings::AppSettings& s) {
    s.settings_sync_enabled = true;
    // One second short of a full day, so an unforced run is still too early. The later case with
    // 86400 shows that exactly one day is enough.
    s.insights_last_sync_at = kSyncNow - 86399;
  });
  sync(false);
  EXPECT_EQ(pulls(), 0u);
  // A plain unsigned now - stamp would wrap here to 2^64 - 500 and look like a very old run, so
  // this case pins that a future stamp counts as too soon.
  change([](settings::AppSettings& s) { s.insights_last_sync_at = kSyncNow + 500; });  // in the future
  sync(false);
  EXPECT_EQ(pulls(), 0u);
  sync(true);
  EXPECT_EQ(pulls(), 1u);
  EXPECT_EQ(stamp(), kSyncNow);
  change([](settings::AppSettings& s) { s.insights_last_sync_at = kSyncNow - 86400; });
  sync(false);
  EXPECT_EQ(pulls(), 2u);
}

// The stamp is written without a token and without any request, so a signed-out run also uses up
// the day's turn.
TEST_F(InsightsSyncTest, SignedOutStillStampsTheRun) {
  sync(false);
  EXPECT_EQ(cloud.server().request_count(), 0u);
  EXPECT_EQ(stamp(), kSyncNow);
  // The stamp must reach both the stored settings and the in-memory working copy. The working
  // value is read under its mutex.
  std::lock_guard lock(working->mutex);
  EXPECT_EQ(working->value.insights_last_sync_at, kSyncNow);
}

TEST_F(InsightsSyncTest, AHigherCloudTotalIsMergedAnnouncedAndPushed) {
  sign_in();
  change([](settings::AppSettings& s) {
    // 800 is below the cloud's 1200, so the cloud figure wins. The microphone name is an unrelated
    // setting that the merge must carry through untouched.
    s.lifetime_words = 800;
    s.mic_device = "Desk Mic";
  });
  cloud.set_reply("GET", "/api/me/insights", test::FakeResponse::json(R"({"lifetime_words":1200})"));
  sync(false);
  const auto s = store->settings_snapshot();
  EXPECT_EQ(s.lifetime_words, 1200u);
  EXPECT_GE(s.flame_tier_reached, 1);
  EXPECT_EQ(s.mic_device, "Desk Mic");
  {
    std::lock_guard lock(working->mutex);
    EXPECT_EQ(working->value.lifetime_words, 1200u);
  }
  std::vector<std::string> names;
  for (auto& [n, p] : events()) names.push_back(n);
  // The whole list is compared, so the order counts and no further event may appear.
  EXPECT_EQ(names, (std::vector<std::string>{"insights-updated", "settings-changed"}));
  ASSERT_EQ(pushes().size(), 1u);
  EXPECT_EQ(pushes()[0].token, "tok-1");
  // The push carries the merged 1200 and not the local 800, which holds only if the pull and merge
  // finish before the body is built.
  EXPECT_EQ(Json::parse(pushes()[0].body)["lifetime_words"], 1200);
}

TEST_F(InsightsSyncTest, LowerOrUnreadableCloudFiguresChangeNothingAndThePushGoesOut) {
  sign_in();
  change([](settings::AppSettings& s) {
    s.lifetime_words = 5000;
    s.flame_tier_reached = 3;
  });
  // The five bodies are a lower total, a negative one, a repeated key, an empty object and a
  // number above the largest float (about 3.4e38). The repeated key says 9000, more than the local
  // 5000, so it would show in the result if it were accepted.
  for (const std::string body : {R"({"lifetime_words":3000})", R"({"lifetime_words":-1})",
                                 R"({"lifetime_words":9000,"lifetime_words":9000})", "{}",
                                 R"({"best_wpm":1e39})"}) {
    cloud.set_reply("GET", "/api/me/insights", test::FakeResponse::json(body));
    // Forced, because the first pass stamps kSyncNow and the other four would then be too soon.
    sync(true);
    EXPECT_EQ(store->settings_snapshot().lifetime_words, 5000u) << body;
    EXPECT_EQ(Json::parse(pushes().back().body)["lifetime_words"], 5000) << body;
  }
  EXPECT_EQ(count_events("insights-updated"), 0u);
  // One push for each body: a pull that cannot be used does not hold back the upload.
  EXPECT_EQ(pushes().size(), 5u);
}

TEST_F(InsightsSyncTest, ThePushBodyIsCompactAndSorted) {
  settings::AppSettings s = settings::app_settings_default();
  s.lifetime_words = 10;
  s.lifetime_dictations = 2;
  s.lifetime_speaking_ms = 4000;
  s.best_session_words = 7;
  // 55.5 is exact in binary, so the expected text does not depend on how a float is rounded for
  // printing.
  s.best_wpm = 55.5f;
  s.flame_tier_reached = 0;
  // The two extra arguments are the current and the longest streak, in that order. They are passed
  // in separately from the settings.
  EXPECT_EQ(insights_push_body(s, 1, 3),
            R"({"best_session_words":7,"best_wpm":55.5,"current_streak":1,"flame_tier_reached":0,)"
            R"("lifetime_dictations":2,"lifetime_speaking_ms":4000,"lifetime_words":10,"longest_streak":3})");
  // JSON has no infinity, so the field is kept and written as null.
  s.best_wpm = INFINITY;
  EXPECT_NE(insights_push_body(s, 0, 0).find(R"("best_wpm":null)"), std::string::npos);
}

TEST_F(InsightsSyncTest, EachUnauthorisedAnswerDropsTheCachedTokenAndAnnouncesIt) {
  sign_in();
  // The client still holds tok-1 and finds out only from the service's answer that it is no longer
  // accepted.
  cloud.revoke("tok-1");
  sync(true);
  // Both the pull and the push were refused.
  EXPECT_EQ(count_events("cloud-session-expired"), 2u);
  // Refused before the routes saw them: one GET and one PUT reached the service.
  const auto seen = cloud.server().requests();
  // The refused GET does not end the run, and the PUT still follows it.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[1].method, "PUT");
  // A run refused on both requests is stamped like any other, so an unforced run at this same
  // clock would do nothing.
  EXPECT_EQ(stamp(), kSyncNow);
}

}  // namespace
}  // namespace quelby::telemetry
