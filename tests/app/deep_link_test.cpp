/*
 * Feeds links to the router and to the second-launch forwarding in a recording shell, then reads
 * back the emitted events, the log lines and the main window's state. Note and card links come out
 * as notification-action events, while a sign-in callback goes to the pending sign-in that the
 * fixture shares with the shell. Sign-in URLs carry a state value from begin(), which therefore
 * runs as the URL is being built. The last test sends a link through a real socket and reads it
 * from the bridge's event stream.
 */
#include "app/deep_link.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/pending_sign_in.h"
#include "core/ws.h"
#include "host/bridge.h"
#include "host/shell.h"
#include "host/shell_facilities.h"
#include "host/single_instance.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "support/running_app.h"
#include "support/test_support.h"

namespace quelby::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class DeepLinkTest : public test::RecordingShell {
protected:
  // The hook sees the builder before the shell is built, so the shell manages the same pending_
  // object that the test holds and can inspect later.
  void SetUp() override {
    start([this](host::ShellBuilder& b) { b.manage(pending_); });
  }
  // Opens a sign-in and answers the value that the callback URL must carry in its state parameter.
  std::string begin() { return *pending_->begin(); }

  // Created with the fixture, so it already exists when SetUp hands it to the builder.
  std::shared_ptr<account::PendingSignIn> pending_ = std::make_shared<account::PendingSignIn>();
};

Json action(const std::string& kind, const std::string& url) { return Json{{"kind", kind}, {"url", url}}; }

TEST_F(DeepLinkTest, NoteAndCardLinksBecomeNotificationActions) {
  struct Case {
    std::string url;
    std::optional<Json> payload;  // unset: nothing emitted
  };
  // Slashes are trimmed at both ends and kept inside: "//abc//" gives "abc" and "a/b" stays whole.
  // When nothing is left, nothing is emitted. A card needs at least two parts, so "only-board" is
  // dropped while "b/c/d" passes. The query and the fragment are not part of the target.
  const std::vector<Case> cases = {
      {"quelby://note/abc", action("open-note", "abc")},
      {"quelby://note//abc//", action("open-note", "abc")},
      {"quelby://note/a/b", action("open-note", "a/b")},
      {"quelby://note/", std::nullopt},
      {"quelby://note///", std::nullopt},
      {"quelby://note", std::nullopt},
      {"quelby://card/only-board", std::nullopt},
      {"quelby://card/b1/c2", action("open-card", "b1/c2")},
      {"quelby://card/b/c/d/", action("open-card", "b/c/d")},
      {"quelby://note/abc?extra=1&more#x", action("open-note", "abc")},
  };
  test::LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Forgets the events of the case before, so that the size checked below counts this URL alone.
    clear();
    deep_link_handle_url(h(), c.url);
    auto got = events();
    if (c.payload) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].first, "notification-action");
      EXPECT_EQ(got[0].second, *c.payload);
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
  // Empty targets stop silently.
  EXPECT_EQ(logs.count("[deep-link]"), 0u);
  // Links that are handled also bring the main window to the front; the next test shows that
  // ignored ones leave it hidden.
  EXPECT_EQ(main_window().is_visible(), true);
  EXPECT_EQ(main_window().is_focused(), true);
}

TEST_F(DeepLinkTest, OtherLinksAreLoggedAndIgnored) {
  test::LogCapture logs;
  deep_link_handle_url(h(), "quelby://settings");
  deep_link_handle_url(h(), "other:thing");
  // This and the next two links carry complete callback parameters and differ only in host or
  // path, so the refusal can come from nothing but the exact match on the address.
  deep_link_handle_url(h(), "quelby://Auth/callback?token=t&email=e&state=" + begin());
  deep_link_handle_url(h(), "quelby:auth/callback?token=t&email=e&state=" + begin());
  deep_link_handle_url(h(), "quelby://auth/callback//?token=t&email=e&state=" + begin());
  deep_link_handle_url(h(), "quelby://auth/other?token=t&email=e");
  deep_link_handle_url(h(), "not a url");
  EXPECT_TRUE(events().empty());
  const std::string text = logs.text();
  EXPECT_NE(text.find("WARN quelby_lib::deep_link: [deep-link] received quelby:// URL that is not /auth/callback; "
                      "ignoring host=settings path="),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[deep-link] ignoring URL with non-channel scheme scheme=other expected=quelby"),
            std::string::npos);
  EXPECT_NE(text.find("host=Auth path=/callback"), std::string::npos);
  // Without the two slashes a URL has no host, so "auth/callback" ends up whole in the path.
  EXPECT_NE(text.find("host= path=auth/callback"), std::string::npos);
  // Five of the seven links get this message: settings, the three near misses of the callback, and
  // auth/other. "other:thing" is turned away for its scheme, and "not a url" does not get as far
  // as this check.
  EXPECT_EQ(logs.count("not /auth/callback"), 5u);
  EXPECT_EQ(main_window().is_visible(), false);
}

// The router hands sign-in callbacks to the account subsystem.
TEST_F(DeepLinkTest, ASignInCallbackIsRoutedToTheAccount) {
  deep_link_handle_url(h(), "quelby://auth/callback?token=t&email=e&state=" + begin());
  auto got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "desktop-oauth-token-received");
  // The callback used up the sign-in that begin() opened.
  EXPECT_FALSE(pending_->pending());
  EXPECT_EQ(main_window().is_focused(), true);
}

TEST_F(DeepLinkTest, ALinkIsHandledWithoutAMainWindow) {
  // With the window gone, bringing it to the front cannot work, yet the events must still go out,
  // both from the router directly and through a second launch.
  ASSERT_TRUE(main_window().destroy());
  deep_link_handle_url(h(), "quelby://note/abc");
  single_instance_forward(h(), {"quelby", "quelby://card/b/c"}, "/");
  auto got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].second, action("open-card", "b/c"));
}

// ---- Second launches ---------------------------------------------------------

TEST_F(DeepLinkTest, ASecondLaunchWithoutLinksFrontsTheMainWindow) {
  // Minimized first, so that the checks below show the window being restored and not merely
  // focused.
  ASSERT_TRUE(main_window().minimize());
  test::LogCapture logs;
  single_instance_forward(h(), {"/usr/bin/quelby"}, "/home");
  EXPECT_TRUE(events().empty());
  // argc includes the program name, which is why a launch without arguments is logged as 1.
  EXPECT_EQ(logs.count(" INFO quelby_lib::single_instance: [single-instance] second-instance launch detected; "
                       "forwarding to running instance argc=1"),
            1u)
      << logs.text();
  EXPECT_EQ(main_window().is_visible(), true);
  EXPECT_EQ(main_window().is_minimized(), false);
  EXPECT_EQ(main_window().is_focused(), true);
}

TEST_F(DeepLinkTest, ASecondLaunchForwardsItsQuelbyLinksInOrderAndSkipsTheRest) {
  // An argument has to begin with the exact prefix and then parse. The https URL has the prefix in
  // its middle, the one with a leading space misses it by one character, and port 99999 is above
  // the limit of 65535. Two of the eleven arguments remain.
  const std::vector<std::string> args = {
      "/usr/bin/quelby",
      "quelby://note/abc",
      "QUELBY://note/upper",  // the prefix test is case-sensitive
      "https://example.com/quelby://note/x",
      "file:///etc/passwd",
      "--flag",
      "quelby://note/\xff\xfe",  // not UTF-8: not a URL
      "quelby://h:99999/x",      // does not parse
      " quelby://note/space",
      std::string(200'000, 'q'),
      "quelby://card/b1/c2",
  };
  test::LogCapture logs;
  single_instance_forward(h(), args, "/");
  auto got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second, action("open-note", "abc"));
  EXPECT_EQ(got[1].second, action("open-card", "b1/c2"));
  EXPECT_EQ(logs.count("argc=11"), 1u);
  // The skipped arguments never reach the router, which would have logged a line for a link it
  // refuses.
  EXPECT_EQ(logs.count("[deep-link]"), 0u);
}

TEST_F(DeepLinkTest, TheDeepLinkFacilityAnnouncesALoneLinkBeforeTheForward) {
  auto facilities = std::make_shared<host::ShellFacilities>(h(), host::ShellInfo{"Quelby", "1.5.0", "id"});
  // A lone link is both announced and forwarded, in that order, so one launch gives two events.
  deep_link_second_launch(h(), facilities.get(), host::SecondLaunch{{"quelby", "quelby://note/n1"}, "/"});
  auto got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "deep-link://new-url");
  EXPECT_EQ(got[0].second, Json::array({"quelby://note/n1"}));
  EXPECT_EQ(got[1].second, action("open-note", "n1"));
  // The facility also remembers the link, so a page that was not listening at the time can still
  // ask for it.
  EXPECT_EQ(*facilities->call("deep_link:get_current", "{}", "main"), R"(["quelby://note/n1"])");

  // Two links, or a link of another scheme, are not announced.
  clear();
  deep_link_second_launch(h(), facilities.get(), host::SecondLaunch{{"quelby", "quelby://note/a", "quelby://note/b"}, "/"});
  // No facilities are passed here, and the https argument adds no event: the two counted below
  // come from the two note links.
  deep_link_second_launch(h(), nullptr, host::SecondLaunch{{"quelby", "https://x.example/"}, "/"});
  for (const auto& [name, payload] : events()) EXPECT_NE(name, "deep-link://new-url");
  EXPECT_EQ(events().size(), 2u);
}

// The main path end to end in one process: a launch handed over the socket
// reaches the front end's event stream on the bridge.
TEST_F(DeepLinkTest, AHandedOverLinkArrivesOnTheBridgesEventStream) {
  test::TempDir dir;
  // Replaces the mode with 0700, so that only the owner can enter the directory holding the
  // bridge's files and the socket.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  host::BridgeOptions options;
  options.runtime_dir = dir.path();
  auto bridge = host::Bridge::start(h(), std::move(options));
  ASSERT_TRUE(bridge) << bridge.error().message;
  core::WsClientOptions ws_options;
  ws_options.headers = {{"Origin", (*bridge)->origin()}};
  auto ws = core::WsClient::connect("ws://127.0.0.1:" + std::to_string((*bridge)->port()) +
                                        "/events?token=" + (*bridge)->token() + "&window=main",
                                    ws_options);
  ASSERT_TRUE(ws) << ws.error().message;
  // The link's events are emitted once. If the launch were handed over before the bridge counts
  // this client, they could go by unseen and receive() would wait in vain.
  ASSERT_TRUE(test::eventually([&] { return (*bridge)->event_sessions() > 0; }));

  host::SingleInstanceOptions si;
  // A socket in the temporary directory keeps the test apart from a running application and from
  // other tests.
  si.socket_path = dir.path() / "si.sock";
  auto first = host::SingleInstance::acquire({{"quelby"}, "/"}, si);
  ASSERT_TRUE(first && !first->handed_over());
  // The handler is in place before the second launch is made, and it holds its own copy of the
  // shell handle. It passes no facilities, yet the announcement still arrives below, so announcing
  // does not depend on them.
  first->instance->set_handler([app = h()](host::SecondLaunch l) { deep_link_second_launch(app, nullptr, l); });
  // The same path finds the first instance listening, so this call hands its arguments over and
  // does not become an instance itself.
  auto second = host::SingleInstance::acquire({{"quelby", "quelby://card/b9/c9"}, "/"}, si);
  ASSERT_TRUE(second && second->handed_over());

  std::vector<Json> seen;
  // Each receive() waits at most 10 s and a failed one ends the test, so the loop cannot hang.
  while (seen.size() < 2) {
    auto msg = (*ws)->receive(10s);
    ASSERT_TRUE(msg) << msg.error().message;
    seen.push_back(Json::parse(msg->data));
  }
  EXPECT_EQ(seen[0]["event"], "deep-link://new-url");
  EXPECT_EQ(seen[1], (Json{{"event", "notification-action"}, {"payload", action("open-card", "b9/c9")}}));
}

}  // namespace
}  // namespace quelby::app
