/*
 * Takes a browser sign-in from its start to the token event inside one process, with the links
 * arriving over a real single-instance socket in a temporary folder. The fixture puts the account
 * state and the commands into a recording shell, then becomes the running instance and routes each
 * later launch to the deep-link code. The test begins a sign-in, reads the state value from the
 * answer and sends links with and without it. That value decides which link counts, so the sign-in
 * has to be begun before a link is sent.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "account/account_state.h"
#include "account/loopback_signin.h"
#include "account/pending_sign_in.h"
#include "app/deep_link.h"
#include "commands/dispatch.h"
#include "host/single_instance.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class SignInRoadTest : public test::RecordingShell {
protected:
  void SetUp() override {
    commands::ArmRegistry arms;
    account::register_loopback_signin_commands(arms);
    dispatcher_ = commands::Dispatcher::create(std::move(arms));
    start([&](host::ShellBuilder& b) { b.manage(account_).manage(pending_).invoke_handler(dispatcher_->handler()); });
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    // The options are kept in the fixture because first and second launches must name the same
    // socket to find each other.
    si_.socket_path = dir_.path() / "si.sock";
    auto first = host::SingleInstance::acquire({{"quelby"}, "/"}, si_);
    ASSERT_TRUE(first && !first->handed_over());
    first_ = std::move(first->instance);
    first_->set_handler([app = h()](host::SecondLaunch l) { deep_link_second_launch(app, nullptr, l); });
  }
  // A second `quelby` started by the browser with the link.
  void second_launch(const std::string& link) {
    // Runs in this same process. The ASSERT ends this helper only, so a failed hand-over does not
    // stop the calling test.
    auto second = host::SingleInstance::acquire({{"quelby", link}, "/"}, si_);
    ASSERT_TRUE(second && second->handed_over());
  }
  std::size_t token_events() {
    std::size_t n = 0;
    for (auto& e : events()) n += e.first == account::kDesktopOauthTokenEvent;
    return n;
  }

  test::TempDir dir_;
  host::SingleInstanceOptions si_;
  std::shared_ptr<host::SingleInstance> first_;
  std::shared_ptr<account::AccountState> account_ = std::make_shared<account::AccountState>();
  std::shared_ptr<account::PendingSignIn> pending_ = std::make_shared<account::PendingSignIn>();
  std::shared_ptr<commands::Dispatcher> dispatcher_;
};

TEST_F(SignInRoadTest, ADeepLinkFromASecondInstanceCompletesTheBegunSignIn) {
  auto begun = h().invoke("cloud_begin_loopback_signin", "{}", "main");
  ASSERT_TRUE(begun) << begun.error().message;
  const std::string state = Json::parse(*begun)["state"];
  // Taken while the sign-in is pending, so there is still an object to wait on once it has
  // finished.
  auto listener = account_->loopback_signin.get();

  // A link made by another page: no state, then a wrong one. Neither signs in.
  second_launch("quelby://auth/callback?token=qdt_evil&email=mallory%40x");
  // The right state with one character added: a comparison by prefix would let it through.
  second_launch("quelby://auth/callback?token=qdt_evil&email=mallory%40x&state=" + state + "A");
  // The one the sign-in page made.
  second_launch("quelby://auth/callback?token=qdt_good&email=ann%40example.com&given_name=Ann&state=" + state);
  ASSERT_TRUE(test::eventually([&] { return token_events() > 0; }));
  ASSERT_TRUE(listener->wait_finished(std::chrono::steady_clock::now() + 10s));
  std::vector<Json> tokens;
  for (auto& e : events()) {
    if (e.first == account::kDesktopOauthTokenEvent) tokens.push_back(e.second);
  }
  // One token shows that neither earlier link was accepted, since all three went through the same
  // handler.
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0], (Json{{"token", "qdt_good"}, {"email", "ann@example.com"}, {"given_name", "Ann"}}));
  // Used up: the same link again does nothing.
  second_launch("quelby://auth/callback?token=qdt_good&email=ann%40example.com&state=" + state);
  first_->release();
  EXPECT_EQ(token_events(), 1u);
}

}  // namespace
}  // namespace quelby::app
