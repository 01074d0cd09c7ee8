/*
 * Tests the exchange of an authorization code for tokens, the store that keeps them in the
 * keyring, and the revocation that removes them. The fixture points the services at a fake Google
 * and freezes the time, so expiry values can be worked out exactly. A successful exchange asks for
 * the email, then stores the tokens and returns them; a refused one stores nothing and returns a
 * message, with hints where the credentials look wrong. The store tests need no fixture and also
 * cover a refresh that overlaps a disconnect.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "calendar/calendar_services.h"
#include "calendar/google_calendar_signin.h"
#include "calendar/google_calendar_tokens.h"
#include "fakes/fake_google.h"
#include "host/keyring.h"
#include "support/log_capture.h"

namespace quelby::calendar {
namespace {

// 2025-03-10T09:00:00Z in Unix seconds, the fixed "now" for the expiry sums below.
constexpr std::int64_t kNowT = 1741597200;
constexpr const char* kGoodId = "1234-abc.apps.googleusercontent.com";
constexpr const char* kGoodSecret = "GOCSPX-fake-secret";

// Holds what one exchange needs. The context is built anew on each call, so a test can change the
// endpoints between two exchanges.
class TokenExchange : public ::testing::Test {
protected:
  void SetUp() override {
    CalendarServices s;
    s.endpoints = google_endpoints_at(google_.base_url());
    s.now = [] { return kNowT; };
    // Flattens a breadcrumb to "category|message|level", so a test can compare all three at once.
    s.breadcrumb = [this](const core::Breadcrumb& b) { crumbs_.push_back(b.category + "|" + b.message + "|" + b.level); };
    services_ = calendar_services_resolved(std::move(s));
  }
  // The browser's part: a code Google issued for a challenge.
  std::string code_for(const std::string& verifier) {
    const std::string url = services_.endpoints.authorize + "?client_id=" + kGoodId +
                            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback&response_type=code&code_challenge=" +
                            pkce(verifier) + "&code_challenge_method=S256&state=s";
    const std::string redirect = google_.authorize(url);
    // The 6 is the length of "&code=". For "&code=4%2F0A&state=s" the cut gives "4%2F0A". If the
    // code came last, the length would be too large and substr would stop at the end of the
    // string.
    const auto at = redirect.find("&code=");
    std::string code = redirect.substr(at + 6, redirect.find('&', at + 1) - at - 6);
    // Turns %2F back into "/", because the exchange encodes the code itself and would otherwise
    // send %252F.
    for (auto p = code.find("%2F"); p != std::string::npos; p = code.find("%2F")) code.replace(p, 3, "/");
    return code;
  }
  static std::string pkce(const std::string& verifier);
  // The default verifier serves tests with a canned token answer, where nothing checks it against
  // a challenge.
  core::Result<OAuthTokens> exchange(const std::string& id, const std::string& secret, const std::string& code,
                                     const std::string& verifier = "v") {
    // The redirect address has to be the one used in code_for, as OAuth ties a code to it. The
    // tests only read it as text and never fetch it.
    return google_calendar_exchange_code(store_, oauth_context(services_), id, secret, code,
                                         "http://127.0.0.1:9/callback", verifier);
  }

  test::FakeGoogle google_;
  std::shared_ptr<host::MemoryKeyring> keyring_ = std::make_shared<host::MemoryKeyring>();
  // Built from keyring_, which must therefore be declared before it. Both share one keyring, so
  // tests can look at the raw entry behind the store.
  GoogleTokenStore store_{keyring_};
  CalendarServices services_;
  std::vector<std::string> crumbs_;
};

std::string TokenExchange::pkce(const std::string& verifier) { return pkce_challenge(verifier); }

TEST_F(TokenExchange, StoresTheGrantWithItsEmailAndLifetime) {
  const std::string verifier(43, 'v');
  auto got = exchange(kGoodId, kGoodSecret, code_for(verifier), verifier);
  ASSERT_TRUE(got) << got.error().message;
  // Google grants 3599 seconds and 60 are held back, so a token is renewed before it really ends.
  EXPECT_EQ(got->expires_at, kNowT + 3599 - 60);
  EXPECT_EQ(got->email, "ann@example.com");
  EXPECT_TRUE(got->refresh_token.starts_with("1//fake-refresh-"));
  // What the caller gets and what a later load reads must be the same, email and expiry included.
  EXPECT_EQ(store_.load(), got);
  // The code is used up: a second exchange is an invalid grant.
  auto again = exchange(kGoodId, kGoodSecret, "4/0Afake-code-1", verifier);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Token exchange failed (Google OAuth grant rejected (invalid_grant))");
  // Exactly one breadcrumb: the first, successful exchange left none.
  EXPECT_EQ(crumbs_, (std::vector<std::string>{"google-calendar|token-exchange InvalidGrant|error"}));
}

TEST_F(TokenExchange, AMissingRefreshTokenOrEmailStillConnects) {
  // With no refresh token in the answer an empty string is stored, not null; a missing email is
  // stored as null. Loading accepts both.
  google_.set_grant(3600, false);
  google_.set_email(std::nullopt);
  const std::string verifier(43, 'w');
  auto got = exchange(kGoodId, kGoodSecret, code_for(verifier), verifier);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->refresh_token, "");
  EXPECT_FALSE(got->email);
  auto stored = keyring_->get(kCalendarKeyringService, kCalendarTokensEntry);
  // 1741600740 is 1741597200 + 3600 - 60.
  EXPECT_TRUE((*stored)->ends_with(R"("refresh_token":"","expires_at":1741600740,"email":null})")) << **stored;

  // The email is a nicety: a refused user-info request, even with a body that is not JSON, must
  // not undo a grant already given.
  google_.server().respond("GET", "/oauth2/v2/userinfo", 401, "<html>no</html>");
  const std::string v2(43, 'x');
  got = exchange(kGoodId, kGoodSecret, code_for(v2), v2);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->email);
}

TEST_F(TokenExchange, RejectionsAreClassifiedWithHints) {
  test::LogCapture logs;
  logs.clear();  // lines held from before this test
  struct Case {
    int status;
    std::string body;
    std::string id, secret;
    std::string text;
    // True for a credential refusal, which leaves a breadcrumb; a server fault or a malformed
    // request leaves none.
    bool crumb;
  } cases[] = {
      {400, R"({"error":"invalid_grant"})", kGoodId, kGoodSecret,
       "Token exchange failed (Google OAuth grant rejected (invalid_grant))", true},
      {401, "<html>Unauthorized</html>", kGoodId, kGoodSecret,
       "Token exchange failed (Google OAuth returned unauthorized (401))", true},
      {500, "", kGoodId, kGoodSecret, "Token exchange failed (HTTP 500 Internal Server Error)", false},
      {400, R"({"error":"invalid_request","error_description":"client_secret is missing."})", kGoodId, kGoodSecret,
       "Token exchange failed (HTTP 400 Bad Request)\n\nHints: If the secret shape is right but Google still says "
       "'client_secret is missing', the OAuth client in Google Cloud Console may not be configured as 'Desktop app' "
       "type. Recreate it as Desktop app and copy the new Client ID + Secret.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Breadcrumbs gather in the fixture, so they are cleared before each case is counted.
    crumbs_.clear();
    google_.server().respond("POST", "/token", c.status, c.body);
    auto got = exchange(c.id, c.secret, "4/x");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.text);
    EXPECT_EQ(crumbs_.size(), c.crumb ? 1u : 0u);
  }
  EXPECT_EQ(logs.count("ERROR quelby_lib::google_calendar: [google-calendar] token exchange failed: InvalidGrant; detail: "), 1u);
  EXPECT_EQ(logs.count(" WARN quelby_lib::google_calendar: [google-calendar] token exchange HTTP 500 Internal Server Error; detail:"), 1u);
  // None of the refusals may leave tokens behind.
  EXPECT_FALSE(store_.load());

  // Unusual shapes: the hints name them, the id first; the desktop-app hint
  // only with a usual secret.
  auto wrong = exchange("my-project", "AIzaSyKey", "4/x");
  ASSERT_FALSE(wrong);
  const std::string& text = wrong.error().message;
  const std::string id_hint = "Client ID does not end with .apps.googleusercontent.com \u2014 double-check you pasted "
                              "the OAuth Client ID (not an API key or project ID).";
  const std::string secret_hint = "Client Secret does not start with GOCSPX- \u2014 double-check you pasted the "
                                  "Client Secret (not the Client ID, an API key, or a service account JSON).";
  // These sizes are in bytes, and the long dash takes three of them in UTF-8.
  EXPECT_EQ(id_hint.size(), 135u);
  EXPECT_EQ(secret_hint.size(), 147u);
  // Google's answer is still the one about the missing secret, but the desktop-app hint stays out
  // because the secret's own shape is already in doubt.
  EXPECT_EQ(text, "Token exchange failed (HTTP 400 Bad Request)\n\nHints: " + id_hint + " " + secret_hint);
  // The log names the shape of each credential, not its value.
  EXPECT_EQ(logs.count("token exchange credential shape checked (client_id_shape=unexpected, secret_shape=unexpected)"), 1u);
}

// A rejection whose body echoes what was sent: the authorization code is
// redacted in the log like a token, raw and as the form carried it.
TEST_F(TokenExchange, TheCodeNeverReachesTheLog) {
  test::LogCapture logs;
  logs.clear();
  const std::string code = "4/0AeanS0b-echoed-code-7Qx";
  const std::string encoded = "4%2F0AeanS0b-echoed-code-7Qx";
  // The first body holds the raw code inside JSON, the second the form-encoded one. They also take
  // the two logging paths, a refused grant and a server error.
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
           {400, R"({"error":"invalid_grant","error_description":"Bad code )" + code + R"("})"},
           {500, "upstream rejected code=" + encoded + "&grant_type=authorization_code"}}) {
    SCOPED_TRACE(status);
    google_.server().respond("POST", "/token", status, body);
    ASSERT_FALSE(exchange(kGoodId, kGoodSecret, code));
  }
  EXPECT_EQ(logs.count("token exchange failed: InvalidGrant; detail: "), 1u);
  EXPECT_EQ(logs.count("token exchange HTTP 500"), 1u);
  // One replacement for each of the two rejections.
  EXPECT_EQ(logs.count("[redacted]"), 2u) << logs.text();
  // "echoed-code" occurs in both spellings, so one count would catch a leak of either.
  EXPECT_EQ(logs.count("echoed-code"), 0u) << logs.text();
}

TEST_F(TokenExchange, UnreadableAnswersAndUnreachableEndpoints) {
  // In turn: a fractional lifetime, no lifetime, no JSON, and a repeated key. Each comes with
  // status 200, so success is decided by the body and not by the status alone.
  for (const char* body : {R"({"access_token":"a","expires_in":3599.5})", R"({"access_token":"a"})", "not json",
                           R"({"access_token":"a","expires_in":1,"expires_in":2})"}) {
    SCOPED_TRACE(body);
    google_.server().respond("POST", "/token", 200, body);
    auto got = exchange(kGoodId, kGoodSecret, "4/x");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "Failed to parse token response");
  }
  // Nothing is expected to listen there, so the request gets no answer and the message differs
  // from that of a refusal.
  services_.endpoints = google_endpoints_at("http://127.0.0.1:1");
  auto got = exchange(kGoodId, kGoodSecret, "4/x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Failed to exchange authorization code");
  EXPECT_FALSE(store_.load());
}

TEST_F(TokenExchange, AFailingCredentialStoreFailsTheExchange) {
  const std::string verifier(43, 'y');
  const std::string code = code_for(verifier);
  // Google still accepts the code, but the tokens cannot be saved. The exchange must fail then,
  // since a connection that was not stored would be lost; the keyring's own message is passed on
  // without a prefix.
  keyring_->fail_with(core::Error(core::ErrorKind::Unavailable, "keyring locked"));
  auto got = exchange(kGoodId, kGoodSecret, code, verifier);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "keyring locked");
}

TEST(TokenStore, LoadsNothingFromWhatItCannotUse) {
  test::LogCapture logs;
  logs.clear();  // lines held from before this test
  auto keyring = std::make_shared<host::MemoryKeyring>();
  GoogleTokenStore store(keyring);
  // Drops whatever building the store may have logged, so the count of zero below is about loading
  // alone.
  logs.clear();
  // A missing entry is the normal state before a sign-in and is not logged, unlike an entry that
  // cannot be read.
  EXPECT_FALSE(store.load());
  EXPECT_FALSE(google_calendar_is_connected(store));
  EXPECT_EQ(logs.count("[google-calendar]"), 0u);
  // The second text is valid JSON but lacks refresh_token, which is required. The email may be
  // absent, as the entry that loads further down shows.
  for (const char* secret : {"not json", R"({"access_token":"a","expires_at":1})"}) {
    ASSERT_TRUE(keyring->set(kCalendarKeyringService, kCalendarTokensEntry, secret));
    EXPECT_FALSE(store.load());
  }
  EXPECT_EQ(logs.count("[google-calendar] token JSON parse failed: "), 2u);
  ASSERT_TRUE(keyring->set(kCalendarKeyringService, kCalendarTokensEntry,
                           R"({"access_token":"a","refresh_token":"r","expires_at":1})"));
  EXPECT_EQ(store.load(), (OAuthTokens{"a", "r", 1, std::nullopt}));
  // An unreachable keyring also reads as nothing stored, but it leaves a log line so it can be
  // told from a plain disconnect.
  keyring->fail_with(core::Error(core::ErrorKind::Unavailable, "bus gone"));
  EXPECT_FALSE(store.load());
  EXPECT_EQ(logs.count("bus gone"), 1u);
}

TEST(TokenStore, RevokeForgetsAndARefreshAfterItStoresNothing) {
  test::FakeGoogle google;
  auto keyring = std::make_shared<host::MemoryKeyring>();
  GoogleTokenStore store(keyring);
  CalendarServices s;
  s.endpoints = google_endpoints_at(google.base_url());
  s = calendar_services_resolved(std::move(s));

  // Nothing stored: no request, the store's no-entry error.
  auto none = google_calendar_revoke_and_forget(store, oauth_context(s));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kNoEntryText);
  // With nothing to revoke, Google is not contacted at all.
  EXPECT_EQ(google.server().request_count(), 0u);

  google.add_refresh_token("1//r");
  ASSERT_TRUE(store.store({"ya29.a", "1//r", 5, "a@x"}));
  // Filled in by the load and handed back with the later store, which lets the store tell that a
  // disconnect came in between.
  std::uint64_t seen = 0;
  ASSERT_TRUE(store.load(seen));
  ASSERT_TRUE(google_calendar_revoke_and_forget(store, oauth_context(s)));
  EXPECT_EQ(google.revoked(), (std::vector<std::string>{"1//r"}));
  EXPECT_FALSE(store.load());
  // A refresh that read the tokens before the disconnect stores nothing.
  ASSERT_TRUE(store.store_unless_forgotten({"ya29.b", "1//r", 9, "a@x"}, seen));
  // The late write reported success and yet wrote nothing; otherwise a refresh finishing after a
  // disconnect would bring the account back.
  EXPECT_FALSE(store.load());

  // Without the network the entry still goes.
  ASSERT_TRUE(store.store({"ya29.a", "", 5, std::nullopt}));
  // Revocation cannot reach Google here, but the disconnect must still succeed and remove the
  // local entry, or the user could not disconnect while offline.
  s.endpoints = google_endpoints_at("http://127.0.0.1:1");
  EXPECT_TRUE(google_calendar_revoke_and_forget(store, oauth_context(s)));
  EXPECT_FALSE(store.load());
}

}  // namespace
}  // namespace quelby::calendar
