/*
 * Feeds sign-in links through the callback check and handler, with a recording shell in place of
 * the front end. A link is parsed, recognised by its path, checked for token and e-mail, matched
 * against the pending sign-in's state, and only then emitted as an event while the main window is
 * brought forward. A matching state is used up, so each accepted link needs a new begin(); a
 * refused link leaves the pending sign-in as it was.
 */
#include "account/sign_in_callback.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "account/pending_sign_in.h"
#include "core/url.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"

namespace quelby::account {
namespace {

class SignInCallbackTest : public test::RecordingShell {
protected:
  void SetUp() override {
    start([this](host::ShellBuilder& b) { b.manage(pending_); });
  }
  // Starts a pending sign-in and returns the state that a link must carry to be accepted.
  std::string begin() { return *pending_->begin(); }
  // What the deep-link router does with a sign-in callback.
  void handle(const std::string& link) {
    auto url = core::parse_url(link);
    ASSERT_TRUE(url) << link;
    ASSERT_TRUE(is_sign_in_callback(*url)) << link;
    (void)sign_in_callback_accept(h(), *url);
  }

  std::shared_ptr<PendingSignIn> pending_ = std::make_shared<PendingSignIn>();
};

TEST_F(SignInCallbackTest, ASignInCallbackWithThePendingStateReachesTheFrontEnd) {
  // Minimized first, so the window checks below show that accepting the link restores, shows and
  // focuses it.
  ASSERT_TRUE(main_window().minimize());
  test::LogCapture logs;
  // Covers decoding and repeated keys: `%2B` becomes a plus sign in the e-mail, and of the two
  // tokens the last one, "z", is used. The absent given name is sent as null.
  handle("quelby://auth/callback?email=ann%2Bx&token=x+y&token=z&state=" + begin());
  auto got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "desktop-oauth-token-received");
  EXPECT_EQ(raw_payload(0), R"({"token":"z","email":"ann+x","given_name":null})");
  EXPECT_EQ(main_window().is_visible(), true);
  EXPECT_EQ(main_window().is_minimized(), false);
  EXPECT_EQ(main_window().is_focused(), true);
  EXPECT_EQ(logs.count("[deep-link] received OAuth callback"), 1u);
  // The secret and the address never reach the log.
  EXPECT_EQ(logs.text().find("ann"), std::string::npos);
  EXPECT_FALSE(pending_->pending());

  for (std::string form : {"quelby:/auth/callback?", "quelby:///auth/callback/?", "quelby://auth/callback/?"}) {
    SCOPED_TRACE(form);
    clear();
    // begin() is called in each round, because the state from the round before has been used up.
    handle(form + "token=t&email=e&given_name=Ann%20B&other=1&state=" + begin());
    got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(raw_payload(0), R"({"token":"t","email":"e","given_name":"Ann B"})");
  }
}

TEST_F(SignInCallbackTest, ASignInCallbackIsRefusedWithoutAMatchingPendingSignIn) {
  test::LogCapture logs;
  const std::string link = "quelby://auth/callback?token=foreign&email=mallory%40example.com";
  handle(link);  // nothing pending
  handle(link + "&state=guess");
  const std::string state = begin();
  handle(link);                       // no state
  // Drops the first character of the real state, so a near match has to be refused as well.
  handle(link + "&state=" + state.substr(1));  // wrong state
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(pending_->pending()) << "a wrong state must not end the user's own sign-in";
  // One line for each link so far: two with nothing pending, one without a state and one with a
  // wrong state.
  EXPECT_EQ(logs.count("does not match a pending sign-in"), 4u);
  EXPECT_EQ(logs.text().find("foreign"), std::string::npos);

  handle(link + "&state=" + state);
  EXPECT_EQ(events().size(), 1u);
  // The state is one-time: the same link again is refused.
  handle(link + "&state=" + state);
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(SignInCallbackTest, ACallbackMissingTokenOrEmailEmitsNothing) {
  test::LogCapture logs;
  const std::string state = begin();
  // An empty value counts as missing, and `tokenx` does not pass for `token`. All six links carry
  // the right state, so the pending sign-in surviving them shows that the parameters are checked
  // before the state is used up.
  for (std::string q : {"token=abc&email=", "email=e", "token=t", "", "token=&email=e", "tokenx=t&email=e"}) {
    handle("quelby://auth/callback?" + q + "&state=" + state);
  }
  handle("quelby://auth/callback");
  EXPECT_TRUE(events().empty());
  // Six links from the loop and one without a query.
  EXPECT_EQ(logs.count("WARN quelby_lib::deep_link: [deep-link] /auth/callback missing required token+email query params"),
            7u);
  EXPECT_TRUE(pending_->pending());
  EXPECT_EQ(main_window().is_visible(), false);
}

TEST_F(SignInCallbackTest, AFailedSignInEmitIsLoggedAsAnError) {
  test::LogCapture logs;
  h().inject_failure(host::Facility::Emit, core::Error(core::ErrorKind::Unavailable, "emit broke"));
  handle("quelby://auth/callback?token=t&email=e&state=" + begin());
  h().inject_failure(host::Facility::Emit, std::nullopt);
  EXPECT_EQ(logs.count("ERROR quelby_lib::deep_link: [deep-link] failed to emit desktop-oauth-token-received: emit broke"),
            1u);
  // The failed emit is the only error; nothing else in the handling adds a second one.
  EXPECT_EQ(logs.count("ERROR"), 1u);
}

TEST(SignInCallback, OnlyTheCallbackPathsCount) {
  // One trailing slash is accepted, two are not. The number of slashes after the scheme may be
  // one, two or three, but with none the path has no leading slash and does not count.
  const std::pair<std::string, bool> cases[] = {
      {"quelby://auth/callback", true},    {"quelby://auth/callback/", true}, {"quelby:/auth/callback", true},
      {"quelby:///auth/callback/", true},  {"quelby://auth/callback//", false}, {"quelby://auth/other", false},
      {"quelby://note/callback", false},   {"quelby://auth", false},          {"quelby:auth/callback", false},
  };
  for (const auto& [link, expected] : cases) {
    auto url = core::parse_url(link);
    ASSERT_TRUE(url) << link;
    EXPECT_EQ(is_sign_in_callback(*url), expected) << link;
  }
}

}  // namespace
}  // namespace quelby::account
