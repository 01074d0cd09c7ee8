/*
 * Exercises the event fetch, the background loop around it, and the commands that read its cache,
 * all against a fake Google and a virtual clock. A fetch loads the stored tokens, refreshes them
 * if they have expired, lists the calendars and then reads each one's events. The loop repeats
 * this with pauses that depend on the last outcome, and raises a notice when the credentials are
 * refused. Credentials, interval and callback are set before the loop is spawned. Loop tests
 * follow its progress through log lines and recorded requests, as it runs alongside the test.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "calendar/calendar_fetch.h"
#include "calendar/calendar_shell.h"
#include "calendar/calendar_sync_loop.h"
#include "calendar/google_calendar_signin.h"
#include "support/log_capture.h"

namespace quelby::calendar {
namespace {

using nlohmann::json;
using test_support::CalendarShell;
using test_support::kT0;

// Builds one event as raw JSON, with the id doubling as summary and the start doubling as end.
// Nothing is escaped, and extra lands just before the closing brace, so it must begin with a
// comma.
std::string timed_event(const std::string& id, const std::string& start, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","summary":")" + id + R"(","start":{"dateTime":")" + start +
         R"("},"end":{"dateTime":")" + start + R"("})" + extra + "}";
}

class Sync : public CalendarShell {
protected:
  // Calls the fetch directly, with no loop and no command in between, so errors arrive without a
  // "Sync failed" prefix and the cache is not involved.
  core::Result<std::vector<CalendarEvent>> fetch() {
    return google_calendar_fetch_events(*services_, "1234-abc.apps.googleusercontent.com", "GOCSPX-fake-secret");
  }
};

TEST_F(Sync, FetchReadsEveryCalendarSortedAndSkipsAFailingOne) {
  test::LogCapture logs;
  logs.clear();  // lines held from before this test
  connect();
  google_.set_calendars({"primary", "team cal@group.calendar.google.com", "gone"});
  google_.set_events("primary", "[" + timed_event("p10", "2025-03-10T10:00:00Z") + "," +
                                    R"({"id":"allday","start":{"date":"2025-03-10"},"end":{"date":"2025-03-11"}})" + "," +
                                    timed_event("p9", "2025-03-10T09:30:00Z") + "]");
  google_.set_events("team cal@group.calendar.google.com",
                     "[" + timed_event("t9", "2025-03-10T10:30:00+01:00") + "]");
  auto got = fetch();
  ASSERT_TRUE(got) << got.error().message;
  std::vector<std::string> order;
  // "allday" has a date but no time, and is left out. t9 at 10:30+01:00 is 09:30Z, the same
  // instant as p9, and p9 comes first because its calendar is listed first.
  for (auto& e : *got) order.push_back(e.id);
  // Equal starts keep calendar-list order.
  EXPECT_EQ(order, (std::vector<std::string>{"p9", "t9", "p10"}));
  EXPECT_EQ((*got)[1].calendar_id, "team cal@group.calendar.google.com");
  EXPECT_EQ(logs.count("[google-calendar] scanning 3 calendars"), 1u);
  // The fake has no events for "gone". Its failure costs a log line, not the events of the other
  // calendars.
  EXPECT_EQ(logs.count("[google-calendar] Failed to fetch events from calendar 'gone': Calendar events request failed: "), 1u);

  auto list = google_.requests_to("/calendar/v3/users/me/calendarList");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].target, "/calendar/v3/users/me/calendarList?maxResults=50");
  EXPECT_EQ(list[0].header("Authorization"), "Bearer ya29.stored");
  // The lookup goes by path prefix, so it finds the longer target checked below.
  auto team = google_.requests_to("/calendar/v3/calendars/team");
  ASSERT_EQ(team.size(), 1u);
  // The calendar ID is escaped as a path segment, space to %20 and @ to %40. The window runs from
  // now, 09:00Z, to 24 hours later.
  EXPECT_EQ(team[0].target,
            "/calendar/v3/calendars/team%20cal%40group.calendar.google.com/events?timeMin=2025-03-10T09%3A00%3A00Z"
            "&timeMax=2025-03-11T09%3A00%3A00Z&singleEvents=true&orderBy=startTime&maxResults=50");
  EXPECT_TRUE(google_.requests_to("/token").empty());
}

TEST_F(Sync, AnExpiredTokenIsRefreshedAndStoredFirst) {
  // One second of life left is enough: the token is used as it is. An expiry equal to now, stored
  // further down, already forces a refresh.
  connect("ann@example.com", kT0 + 1);
  google_.set_calendars({});
  ASSERT_TRUE(fetch());
  EXPECT_TRUE(google_.requests_to("/token").empty());

  ASSERT_TRUE(tokens_->store(OAuthTokens{"ya29.stored", "1//stored", kT0, "ann@example.com"}));
  // The refresh answer brings no new refresh token, so the stored one must be kept; losing it
  // would end the connection at the next expiry.
  google_.set_grant(3600, false);
  auto got = fetch();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->empty());
  auto refresh = google_.requests_to("/token");
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(refresh[0].body,
            "client_id=1234-abc.apps.googleusercontent.com&client_secret=GOCSPX-fake-secret&refresh_token=1%2F%2Fstored"
            "&grant_type=refresh_token");
  auto stored = tokens_->load();
  ASSERT_TRUE(stored);
  // 3600 seconds granted less a margin of 60 gives 3540, so the token is renewed shortly before
  // Google stops taking it.
  EXPECT_EQ(stored->expires_at, kT0 + 3540);
  EXPECT_EQ(stored->refresh_token, "1//stored");
  EXPECT_EQ(stored->email, "ann@example.com");
  auto list = google_.requests_to("/calendar/v3/users/me/calendarList");
  // The last list request is the one after the refresh, and it must already use the new token.
  EXPECT_EQ(list.back().header("Authorization"), "Bearer " + stored->access_token);
}

TEST_F(Sync, RefreshRejections) {
  test::LogCapture logs;
  logs.clear();  // lines held from before this test
  struct Case {
    int status;
    std::string body;
    std::string text;
    // Whether the outcome counts as a credential error, which leaves a breadcrumb and is
    // recognised from the message text.
    bool crumb;
  } cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})",
       "Google OAuth grant rejected (invalid_grant)", true},
      {401, "Unauthorized", "Google OAuth returned unauthorized (401)", true},
      {500, "oops", "HTTP 500 Internal Server Error", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    breadcrumbs_->clear();
    // Stores tokens that expire right now, so every round starts with a refresh.
    connect("ann@example.com", kT0);
    google_.server().respond("POST", "/token", c.status, c.body);
    auto got = fetch();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.text);
    // The classification reads the message itself, so rewording an error changes whether it is
    // seen as a credential error.
    EXPECT_EQ(calendar_error_is_token_invalid(got.error().message), c.crumb);
    EXPECT_EQ(breadcrumbs_->size(), c.crumb ? 1u : 0u);
  }
  // A refused grant is logged as an error, a server failure as a warning. The space before WARN
  // belongs to the expected text.
  EXPECT_EQ(logs.count("ERROR quelby_lib::google_calendar: [google-calendar] token refresh failed: InvalidGrant; detail: "), 1u);
  EXPECT_EQ(logs.count(" WARN quelby_lib::google_calendar: [google-calendar] token refresh HTTP 500 Internal Server Error; detail: oops"), 1u);
  // A failed refresh ends the fetch before any calendar request goes out.
  EXPECT_TRUE(google_.requests_to("/calendar").empty());

  // An empty refresh token is Google's invalid_request: a plain HTTP 400.
  test::FakeGoogle fresh;
  // Moves to a fake without the canned token answers used above.
  services_->endpoints = google_endpoints_at(fresh.base_url());
  ASSERT_TRUE(tokens_->store(OAuthTokens{"ya29.x", "", kT0, std::nullopt}));
  auto empty = fetch();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "HTTP 400 Bad Request");
  // The status alone does not decide: the first case was a 400 too, but its body named
  // invalid_grant.
  EXPECT_FALSE(calendar_error_is_token_invalid(empty.error().message));
}

TEST_F(Sync, ListFailuresFailTheFetchWithARedactedBody) {
  auto none = fetch();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Not connected to Google Calendar");
  connect();
  // The body holds a link, a key and a bearer token. The error keeps its prefix, but neither the
  // token nor the host may show up in it.
  google_.server().respond("GET", "/calendar/v3/users/me/calendarList", 403,
                           R"({"error":{"message":"see https://internal.example/x?key=AIzaSySecretKey0123456789 Bearer ya29.leakedtoken0123"}})");
  auto got = fetch();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("Calendar list request failed: ")) << got.error().message;
  EXPECT_EQ(got.error().message.find("ya29.leaked"), std::string::npos);
  EXPECT_EQ(got.error().message.find("internal.example"), std::string::npos);
  // One entry without an id fails the whole list, unlike a calendar whose events cannot be read.
  google_.server().respond("GET", "/calendar/v3/users/me/calendarList", 200, R"({"items":[{"summary":"no id"}]})");
  EXPECT_TRUE(fetch().error().message.find("id") != std::string::npos);
  // Nothing is expected to listen on port 1, so no answer comes back and the error is a fixed text
  // with no body to quote.
  services_->endpoints.calendar_api = "http://127.0.0.1:1/calendar/v3";
  EXPECT_EQ(fetch().error().message, "Failed to list calendars");
}

// The loop on the virtual clock: the first delay, the doubling pause after
// failures and its reset after a success.
TEST_F(Sync, TheLoopBacksOffAndResets) {
  test::LogCapture logs;
  logs.clear();  // lines held from before this test
  // The token outlives the last request at 5840 seconds, so no refresh gets in between.
  connect("ann@example.com", kT0 + 100000);
  std::mutex mu;
  std::vector<std::int64_t> at;
  int n = 0;
  // Runs on the fake server's side, not in the test body, hence the lock around the list and the
  // counter.
  google_.server().handle("GET", "/calendar/v3/users/me/calendarList", [&](const test::CapturedRequest&) {
    std::lock_guard lock(mu);
    at.push_back(clock_->now() - kT0);
    ++n;
    // Stops the loop from inside the ninth request. That request is still answered with 503 and
    // still logged as a failure.
    if (n == 9) state_->stop_loops();
    if (n == 7) return test::FakeResponse::json(R"({"items":[]})");
    return test::FakeResponse::json("{}", 503);
  });
  calendar_sync_set_credentials(*state_, "1234-abc.apps.googleusercontent.com", "GOCSPX-fake-secret");
  // Differs from the 120 seconds of the first failure pause, so the times below show which of the
  // two was used.
  state_->set_sync_interval(std::chrono::seconds(300));
  state_->set_token_invalid_callback([&] { ADD_FAILURE() << "not a credential error"; });
  ASSERT_TRUE(calendar_sync_spawn(*state_, services_));
  ASSERT_TRUE(logs.wait_count("[google-calendar] Sync loop stopped", 1));
  std::lock_guard lock(mu);
  // The gaps are 120, 240, 480, 960, then 1800 twice, as doubling 960 would pass the cap. The
  // seventh request succeeds, so the next gap is the interval of 300; the eighth fails and the
  // pause starts again at 120.
  EXPECT_EQ(at, (std::vector<std::int64_t>{20, 140, 380, 860, 1820, 3620, 5420, 5720, 5840}));
  EXPECT_EQ(logs.count("[google-calendar] Initial sync delayed by 20s (jittered)"), 1u);
  // Nine requests less the one that succeeded.
  EXPECT_EQ(logs.count("[google-calendar] Sync failed: Calendar list request failed: "), 8u);
  EXPECT_FALSE(state_->running());
}

TEST_F(Sync, CredentialErrorsRaiseTheNoticeEachCycle) {
  test::LogCapture logs;
  logs.clear();  // lines held from before this test
  // Already expired, so each cycle has to refresh first and meets the refusal there.
  connect("ann@example.com", kT0);
  google_.revoke_all();
  int notices = 0;
  int cycles = 0;
  google_.server().handle("POST", "/token", [&](const test::CapturedRequest&) {
    // The third refusal stops the loop, but its cycle still runs to the end and raises its notice,
    // which makes three.
    if (++cycles == 3) state_->stop_loops();
    return test::FakeResponse::json(R"({"error":"invalid_grant"})", 400);
  });
  calendar_sync_set_credentials(*state_, "1234-abc.apps.googleusercontent.com", "GOCSPX-fake-secret");
  state_->set_token_invalid_callback([&] { ++notices; });
  ASSERT_TRUE(calendar_sync_spawn(*state_, services_));
  ASSERT_TRUE(logs.wait_count("[google-calendar] Sync loop stopped", 1));
  EXPECT_EQ(notices, 3);
  // The tokens stay; the loop never deleted them.
  EXPECT_TRUE(tokens_->load());
}

TEST_F(Sync, OneLoopAtATimeAndADisconnectedOneStaysDead) {
  test::LogCapture logs;
  logs.clear();  // lines held from before this test
  connect();
  google_.set_calendars({});
  calendar_sync_set_credentials(*state_, "1234-abc.apps.googleusercontent.com", "GOCSPX-fake-secret");
  clock_->pause();
  ASSERT_TRUE(calendar_sync_spawn(*state_, services_));
  // Waits until the loop is really asleep in its first delay, so the second spawn meets a running
  // one. That spawn reports success without starting anything.
  ASSERT_TRUE(clock_->wait_sleeping(1));
  ASSERT_TRUE(calendar_sync_spawn(*state_, services_));
  EXPECT_EQ(logs.count("[google-calendar] Sync loop already running"), 1u);
  // A reconnect right after a disconnect starts a new loop; the old one ends.
  state_->stop_loops();
  ASSERT_TRUE(calendar_sync_spawn(*state_, services_));
  // Both loops sleep now: the stopped one has not woken yet, and the new one has begun its own
  // first delay.
  ASSERT_TRUE(clock_->wait_sleeping(2));
  EXPECT_EQ(logs.count("[google-calendar] Sync loop started"), 2u);
  // Both wake. The old one must not take the new one's running state for its own, or two loops
  // would go on polling.
  clock_->resume();
  ASSERT_TRUE(logs.wait_count("[google-calendar] Sync loop cancelled before first run", 1));
  // The new loop must have made a request before it is stopped; stopped earlier, it would log the
  // "before first run" line instead.
  ASSERT_TRUE(test::eventually([&] { return google_.requests_to("/calendar").size() >= 1; }));
  state_->stop_loops();
  ASSERT_TRUE(logs.wait_count("[google-calendar] Sync loop stopped", 1));
  EXPECT_EQ(logs.count("[google-calendar] Sync loop cancelled before first run"), 1u);
}

TEST_F(Sync, NoTokensMeansAnIdleLoopAndGoneTokensEndIt) {
  test::LogCapture logs;
  logs.clear();  // lines held from before this test
  // Spawning without tokens is no error: the loop starts, finds nothing to do and clears the
  // running flag, so a later spawn can start afresh.
  ASSERT_TRUE(calendar_sync_spawn(*state_, services_));
  ASSERT_TRUE(logs.wait_count("[google-calendar] Not connected, sync loop idle", 1));
  ASSERT_TRUE(test::eventually([&] { return !state_->running(); }));
  connect();
  // Drops the tokens while the list request is being answered. The request itself succeeds, so it
  // is the missing entry that ends the loop, not a failed fetch.
  google_.server().handle("GET", "/calendar/v3/users/me/calendarList", [&](const test::CapturedRequest&) {
    (void)tokens_->forget();
    return test::FakeResponse::json(R"({"items":[]})");
  });
  calendar_sync_set_credentials(*state_, "id", "secret");
  ASSERT_TRUE(calendar_sync_spawn(*state_, services_));
  ASSERT_TRUE(logs.wait_count("[google-calendar] Account disconnected, stopping sync", 1));
  ASSERT_TRUE(test::eventually([&] { return !state_->running(); }));
}

TEST_F(Sync, SyncIntervalZeroIsFloored) {
  // Without the floor of 60 seconds, an interval of zero would leave no pause between successful
  // syncs.
  state_->set_sync_interval(std::chrono::seconds(0));
  EXPECT_EQ(state_->sync_interval(), std::chrono::seconds(60));
}

TEST_F(Sync, ImminentMeansAMinuteAgoToFiveMinutesAhead) {
  EXPECT_EQ(invoke_raw("google_calendar_find_imminent"), "null");
  EXPECT_EQ(invoke_raw("google_calendar_get_events"), "[]");
  struct Case {
    std::int64_t offset;
    bool imminent;
  } cases[] = {{-61, false}, {-60, true}, {300, true}, {301, false}};
  // Both ends count: a start exactly 60 seconds ago or exactly 300 ahead is imminent, and one
  // second further out is not.
  for (auto& c : cases) {
    SCOPED_TRACE(c.offset);
    state_->event_cache().replace({CalendarEvent{"e", "x", kT0 + c.offset, kT0 + 900, {}, {}, {}, "primary", {}}});
    auto got = google_calendar_find_imminent(*state_, kT0);
    EXPECT_EQ(got.has_value(), c.imminent);
  }
  // "old" began 120 seconds ago, past the one-minute limit, so it is passed over and the search
  // goes on to "now".
  state_->event_cache().replace({CalendarEvent{"old", "x", kT0 - 120, kT0, {}, {}, {}, "p", {}},
                                 CalendarEvent{"now", "y", kT0 + 10, kT0 + 20, "Olga", {}, {}, "p", "d"}});
  // Comparing raw text pins the key order and the forms of absent values: an empty list for
  // attendees, null for the link.
  EXPECT_EQ(invoke_raw("google_calendar_find_imminent"),
            R"({"id":"now","summary":"y","start":1741597210,"end":1741597220,"organizer":"Olga","attendees":[],)"
            R"("conference_link":null,"calendar_id":"p","description":"d"})");
}

TEST_F(Sync, StatusAndSyncNowCommands) {
  EXPECT_EQ(*invoke("google_calendar_status"), (json{{"connected", false}, {"email", nullptr}}));
  connect(std::nullopt);
  EXPECT_EQ(*invoke("google_calendar_status"), (json{{"connected", true}, {"email", nullptr}}));
  // Tokens are stored, yet a blank secret is reported as not connected, because a sync needs both.
  set_credentials("1234-abc.apps.googleusercontent.com", "");
  auto r = invoke("google_calendar_sync_now");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Not connected to Google Calendar");

  set_credentials("1234-abc.apps.googleusercontent.com", "GOCSPX-fake-secret");
  google_.set_calendars({"primary"});
  google_.set_events("primary", "[" + timed_event("a", "2025-03-10T09:30:00Z") + "]");
  const std::string synced = invoke_raw("google_calendar_sync_now");
  // 09:30Z is 1741599000, 1800 seconds after the test's start time.
  EXPECT_TRUE(synced.starts_with(R"([{"id":"a","summary":"a","start":1741599000,)")) << synced;
  EXPECT_EQ(invoke_raw("google_calendar_get_events"), synced);

  google_.server().respond("GET", "/calendar/v3/users/me/calendarList", 500, "down");
  r = invoke("google_calendar_sync_now");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Sync failed: Calendar list request failed: down");
  // A failed sync leaves the earlier events in the cache instead of emptying it.
  EXPECT_EQ(invoke_raw("google_calendar_get_events"), synced);
}

}  // namespace
}  // namespace quelby::calendar
