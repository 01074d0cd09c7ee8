/*
 * Drives the calendar sign-in end to end against a fake Google and an in-memory shell: a command
 * returns an authorization URL, the fake turns it into a redirect, and the test fetches that
 * redirect as a browser would. The callback page comes back at once, while the token exchange ends
 * later in a completion event, so tests wait for the event before they look at tokens, logs or the
 * sync loop. Events pile up over a test, which is why waits name a running total. Tests that let a
 * sign-in succeed pause the virtual clock first, so the sync loop stays in its first delay.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <string>
#include <vector>

#include "calendar/google_calendar_signin.h"
#include "calendar/google_calendar_tokens.h"
#include "calendar/calendar_shell.h"
#include "core/url.h"
#include "support/log_capture.h"

namespace quelby::calendar {
namespace {

using nlohmann::json;
using test_support::CalendarShell;
using test_support::kT0;

// Decodes the query into pairs, keeping their order and any repeats, since one test compares the
// order of the keys. A URL that does not parse, or has no query, gives an empty list.
std::vector<std::pair<std::string, std::string>> url_query(const std::string& url) {
  auto parsed = core::parse_url(url);
  return parsed && parsed->query ? core::form_decode(*parsed->query) : std::vector<std::pair<std::string, std::string>>{};
}

// Returns the first match. A missing key gives an empty string, the same as a key with an empty
// value, so callers that care must check the shape or length too.
std::string query_value(const std::string& url, const std::string& key) {
  for (auto& [k, v] : url_query(url)) {
    if (k == key) return v;
  }
  return {};
}

// 32 bytes take 43 characters in unpadded base64url: 256 bits / 6 is 42.67, rounded up. The size
// check also rules out "=" padding.
bool base64url_43(const std::string& s) {
  if (s.size() != 43) return false;
  for (char c : s) {
    // The cast is needed because isalnum is undefined for a negative char.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

class SignIn : public CalendarShell {
protected:
  // Uses EXPECT, since a gtest ASSERT cannot be used in a function that returns a value. After a
  // failure the caller gets an empty URL and goes on.
  std::string start_auth() {
    auto url = invoke("google_calendar_start_auth");
    EXPECT_TRUE(url) << (url ? "" : url.error().message);
    return url && url->is_string() ? url->get<std::string>() : std::string();
  }
  // Gives JSON null when no completion has arrived, so a comparison fails cleanly instead of
  // calling back() on an empty list.
  json last_complete() {
    auto all = events_named(kAuthCompleteEvent);
    return all.empty() ? json() : all.back();
  }
};

// Blank covers Unicode spaces as well as ASCII ones: a no-break space in the ID, an em space in
// the secret. The ID is checked first, so with both blank the ID is the one reported.
TEST_F(SignIn, BlankCredentialsAreNotConfigured) {
  set_credentials(" \t\u00A0", "");
  auto r = invoke("google_calendar_start_auth");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Google Calendar Client ID not configured. Set it in Settings \u2192 Integrations.");
  set_credentials("1234-abc.apps.googleusercontent.com", "\u2003\n");
  r = invoke("google_calendar_start_auth");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Google Calendar Client Secret not configured. Paste the Client Secret"));
  // A refusal must come before any listener thread is held and before any event is sent.
  EXPECT_EQ(state_->threads().held(), 0u);
  EXPECT_TRUE(events().empty());
}

TEST_F(SignIn, TheUrlCarriesTheNineParametersInOrder) {
  set_credentials("  1234-abc.apps.googleusercontent.com ", "GOCSPX-fake-secret");
  const std::string url = start_auth();
  // The ID was set with spaces around it; the URL must carry it trimmed.
  ASSERT_TRUE(url.starts_with(google_.base_url() + "/o/oauth2/v2/auth?client_id=1234-abc.apps.googleusercontent.com&"));
  std::vector<std::string> keys;
  for (auto& [k, v] : url_query(url)) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope", "code_challenge",
                                            "code_challenge_method", "access_type", "prompt", "state"}));
  // The match stops before the port, which differs from one attempt to the next.
  EXPECT_NE(url.find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);
  // The space between scopes must travel as %20, not as "+".
  EXPECT_NE(url.find("calendar.events.readonly%20https%3A%2F%2F"), std::string::npos);
  EXPECT_NE(url.find("&code_challenge_method=S256&access_type=offline&prompt=consent&state="), std::string::npos);
  // The length is that of the decoded value, so an escape such as %3A counts as one character.
  EXPECT_EQ(query_value(url, "scope").size(), 119u);
  EXPECT_TRUE(base64url_43(query_value(url, "state")));
  EXPECT_TRUE(base64url_43(query_value(url, "code_challenge")));
  const std::string second = start_auth();
  // The first attempt is still listening, so the second needs its own port as well as its own
  // state.
  EXPECT_NE(query_value(url, "state"), query_value(second, "state"));
  EXPECT_NE(query_value(url, "redirect_uri"), query_value(second, "redirect_uri"));
}

TEST(Pkce, ReproducesTheRfcExampleAndNeverRepeats) {
  // A fixed pair from the PKCE standard pins the S256 transform; comparing the code only with
  // itself would miss an error made on both sides.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto a = google_calendar_pkce_pair();
  auto b = google_calendar_pkce_pair();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->verifier.size(), 43u);
  EXPECT_EQ(a->challenge, pkce_challenge(a->verifier));
  EXPECT_NE(a->verifier, b->verifier);
}

TEST_F(SignIn, ABrowserSignInConnectsAndADisconnectUndoesIt) {
  test::LogCapture logs;
  logs.clear();  // lines held from before this test
  set_credentials("1234-abc.apps.googleusercontent.com", "GOCSPX-fake-secret");
  clock_->pause();  // the started loop holds in its first delay
  const std::string url = start_auth();
  // The fake plays the consent page and returns the redirect address; browse then follows it into
  // the listener the app opened.
  const std::string redirect = google_.authorize(url);
  ASSERT_FALSE(redirect.empty());
  auto page = browse(redirect);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Quelby is now connected to your Google Calendar."), std::string::npos);
  // The page does not prove that the exchange is over, so the stored tokens and the loop are
  // checked only after this event.
  ASSERT_TRUE(wait_events(kAuthCompleteEvent, 1));
  EXPECT_EQ(last_complete(), (json{{"ok", true}, {"email", "ann@example.com"}}));

  // The exchange sent the form fields in order, the code's "/" encoded.
  auto token_calls = google_.requests_to("/token");
  ASSERT_EQ(token_calls.size(), 1u);
  EXPECT_TRUE(token_calls[0].body.starts_with("client_id=1234-abc.apps.googleusercontent.com&client_secret=GOCSPX-fake-"
                                              "secret&code=4%2F0Afake-code-"))
      << token_calls[0].body;
  EXPECT_NE(token_calls[0].body.find("&grant_type=authorization_code&code_verifier="), std::string::npos);
  auto stored = keyring_->get(kCalendarKeyringService, kCalendarTokensEntry);
  // Two layers: the keyring call must succeed, and the entry it looked for must exist.
  ASSERT_TRUE(stored && *stored);
  // The start and the end of the stored JSON pin its field order, access token first and email
  // last, without fixing the generated token.
  EXPECT_TRUE((*stored)->starts_with(R"({"access_token":"ya29.fake-)"));
  EXPECT_TRUE((*stored)->ends_with(R"(,"email":"ann@example.com"})"));
  EXPECT_EQ(state_->client_id(), "1234-abc.apps.googleusercontent.com");
  EXPECT_TRUE(state_->running());
  // Waits for the line instead of counting at once, so it may be logged after the completion
  // event.
  ASSERT_TRUE(logs.wait_count("[google-calendar] Sync loop started", 1));
  EXPECT_EQ(logs.count("GOCSPX-fake-secret"), 0u);
  EXPECT_EQ(logs.count("ya29.fake-"), 0u);
  EXPECT_EQ(*invoke("google_calendar_status"), (json{{"connected", true}, {"email", "ann@example.com"}}));

  // A second sign-in while the loop runs starts no second loop.
  const std::string again = start_auth();
  ASSERT_TRUE(browse(google_.authorize(again)));
  ASSERT_TRUE(wait_events(kAuthCompleteEvent, 2));
  EXPECT_EQ(logs.count("[google-calendar] Sync loop started"), 1u);
  // Counted without a wait: the second start has to be tried before the second completion event
  // goes out.
  EXPECT_EQ(logs.count("[google-calendar] Sync loop already running"), 1u);

  // Plants an entry by hand. The paused loop cannot have filled the cache, so the empty list below
  // shows that the disconnect cleared it.
  state_->event_cache().replace({CalendarEvent{"e", "old account", kT0, kT0 + 60, {}, {}, {}, "primary", {}}});
  EXPECT_EQ(invoke_raw("google_calendar_disconnect"), "null");
  EXPECT_FALSE(state_->running());
  EXPECT_EQ(invoke_raw("google_calendar_get_events"), "[]");
  // The refresh token was revoked, so the grant ends even with the access token expired.
  ASSERT_EQ(google_.revoked().size(), 1u);
  EXPECT_TRUE(google_.revoked()[0].starts_with("1//fake-refresh-"));
  EXPECT_EQ(*invoke("google_calendar_status"), (json{{"connected", false}, {"email", nullptr}}));
  // Only now does the old loop wake from its first delay; it must see that it was stopped and end
  // without a sync.
  clock_->resume();
  ASSERT_TRUE(logs.wait_count("[google-calendar] Sync loop cancelled before first run", 1));

  auto not_connected = invoke("google_calendar_disconnect");
  ASSERT_FALSE(not_connected);
  EXPECT_EQ(not_connected.error().message, "Disconnect failed: " + std::string(kNoEntryText));
  // Still one: a disconnect with nothing stored sends no second revocation.
  EXPECT_EQ(google_.revoked().size(), 1u);
}

TEST_F(SignIn, OnlyACallbackEndsTheListenerAndItsPageShowsTextOnly) {
  set_credentials("1234-abc.apps.googleusercontent.com", "GOCSPX-fake-secret");
  const std::string url = start_auth();
  const std::string base = query_value(url, "redirect_uri");
  // Cuts "/callback" off the redirect address, leaving the scheme, host and port so other paths
  // can be tried on the same listener.
  const std::string root = base.substr(0, base.size() - std::string("/callback").size());
  // The match is exact in method, path and letter case. A browser asks for a favicon by itself, so
  // a stray request must not use up the attempt.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/favicon.ico"}, {"GET", "/callback/"}, {"POST", "/callback"}, {"GET", "/Callback?code=x"}}) {
    auto page = browse(root + target, method);
    ASSERT_TRUE(page) << target;
    EXPECT_EQ(page->status, 404) << target;
    EXPECT_EQ(page->body, "") << target;
  }
  // A query past the listener's limit is refused without ending the attempt.
  auto huge = browse(base + "?code=" + std::string(64 * 1024, 'a'));
  // The listener may answer or just drop the connection, so both are accepted; what must not
  // happen is a 200, which would mean the query was taken as a callback.
  if (huge) {
    EXPECT_NE(huge->status, 200);
  }
  EXPECT_TRUE(events_named(kAuthCompleteEvent).empty());

  // `error` is looked at before the state.
  auto page = browse(base + "?error=%3Cb%3Eaccess_denied%3C%2Fb%3E&state=wrong");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The page shows the error HTML-escaped, while the event below carries the same text raw, since
  // it is data and not markup.
  EXPECT_NE(page->body.find("Google reported: &lt;b&gt;access_denied&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(page->body.find("<b>"), std::string::npos);
  EXPECT_NE(page->body.find("#ef4444"), std::string::npos);
  ASSERT_TRUE(wait_events(kAuthCompleteEvent, 1));
  EXPECT_EQ(last_complete(),
            (json{{"ok", false}, {"error", "OAuth token exchange failed: OAuth denied: <b>access_denied</b>"}}));
  // The listener is gone: a correct callback now finds nobody.
  EXPECT_FALSE(browse(base + "?state=" + query_value(url, "state") + "&code=abc"));
  // A denied consent says nothing about stored tokens, so it must not raise the token-invalid
  // event.
  EXPECT_TRUE(events_named(kTokenInvalidEvent).empty());
}

// Each case ends its own attempt. A missing state fails as a mismatch even with a code present, an
// empty code counts as a missing one, and a repeated state must not pass on the strength of its
// first value.
TEST_F(SignIn, CallbackOutcomes) {
  set_credentials("1234-abc.apps.googleusercontent.com", "GOCSPX-fake-secret");
  struct Case {
    std::string query;  // "STATE" stands for the attempt's state
    std::string page;
    std::string error;
  } cases[] = {
      {"code=abc", "State mismatch. Please retry from Quelby.",
       "OAuth token exchange failed: OAuth state mismatch (possible CSRF) \u2014 aborted"},
      {"state=STATE&code=", "No authorization code returned. Please retry from Quelby.",
       "OAuth token exchange failed: OAuth response missing code"},
      {"state=STATE&state=STATEx&code=abc", "State mismatch. Please retry from Quelby.",
       "OAuth token exchange failed: OAuth state mismatch (possible CSRF) \u2014 aborted"},
  };
  std::size_t n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string url = start_auth();
    const std::string state = query_value(url, "state");
    std::string q = c.query;
    // The search resumes after the inserted value, because a random state could itself contain
    // "STATE" and would be replaced again.
    for (auto at = q.find("STATE"); at != std::string::npos; at = q.find("STATE", at + state.size())) {
      q.replace(at, 5, state);
    }
    auto page = browse(query_value(url, "redirect_uri") + "?" + q);
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find(c.page), std::string::npos);
    // Completions from earlier cases stay in the list, so the wait is for the running total and
    // the last entry belongs to this case.
    ASSERT_TRUE(wait_events(kAuthCompleteEvent, ++n));
    EXPECT_EQ(last_complete(), (json{{"ok", false}, {"error", c.error}}));
  }
}

// "+" is a space and "%2B" a plus; the code Google does not know is an
// invalid grant: the token-invalid notice comes first, and the browser was
// already shown success.
TEST_F(SignIn, ARejectedCodeRaisesTokenInvalidBeforeTheFailedCompletion) {
  set_credentials("1234-abc.apps.googleusercontent.com", "GOCSPX-fake-secret");
  const std::string url = start_auth();
  auto page = browse(query_value(url, "redirect_uri") + "?state=" + query_value(url, "state") + "&code=a+b%2Bc%zz");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("Quelby connected"), std::string::npos);
  ASSERT_TRUE(wait_events(kAuthCompleteEvent, 1));
  auto token_calls = google_.requests_to("/token");
  ASSERT_EQ(token_calls.size(), 1u);
  // The callback decodes to "a b+c%zz", the broken escape kept as it stands. Encoding that for the
  // form gives "a+b%2Bc%25zz".
  EXPECT_NE(token_calls[0].body.find("&code=a+b%2Bc%25zz&"), std::string::npos) << token_calls[0].body;
  // Takes the whole event list, not one name, because the order between the two kinds is what is
  // tested.
  auto all = events();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, kTokenInvalidEvent);
  EXPECT_EQ(all[0].second, nullptr);
  EXPECT_EQ(all[1].second,
            (json{{"ok", false},
                  {"error", "OAuth token exchange failed: Token exchange failed (Google OAuth grant rejected (invalid_grant))"}}));
  EXPECT_FALSE(keyring_->get(kCalendarKeyringService, kCalendarTokensEntry).value());
  EXPECT_FALSE(state_->running());
  // Credentials reach the sync state only through a sign-in that worked; here it stays as it
  // started.
  EXPECT_EQ(state_->client_id(), "");
}

TEST_F(SignIn, AnUnansweredAttemptTimesOutWhileALaterOneSucceeds) {
  // Must be set before the first attempt starts. It is long enough for the second sign-in to
  // finish first and short enough to wait out.
  services_->auth_lifetime = std::chrono::milliseconds(1500);
  set_credentials("1234-abc.apps.googleusercontent.com", "GOCSPX-fake-secret");
  google_.set_email(std::nullopt);
  // Holds the sync loop started by the second attempt. The lifetime of the first must run out all
  // the same.
  clock_->pause();
  const std::string first = start_auth();
  const std::string second = start_auth();
  ASSERT_TRUE(browse(google_.authorize(second)));
  ASSERT_TRUE(wait_events(kAuthCompleteEvent, 2));
  auto done = events_named(kAuthCompleteEvent);
  // With no email from Google the event says "Connected" in its place. The success comes first,
  // although its attempt began second.
  EXPECT_EQ(done[0], (json{{"ok", true}, {"email", "Connected"}}));
  EXPECT_EQ(done[1], (json{{"ok", false}, {"error", "OAuth token exchange failed: Authentication timed out"}}));
  EXPECT_FALSE(browse(query_value(first, "redirect_uri") + "?code=x"));
}

}  // namespace
}  // namespace quelby::calendar
