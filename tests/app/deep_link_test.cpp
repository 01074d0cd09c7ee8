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
#include "support/running_app.h"
#include "support/test_support.h"

namespace quelby::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// ---- Parsing ---------------------------------------------------------------

struct UrlCase {
  std::string input;
  std::string scheme;
  std::optional<std::string> host;
  std::string path;
  std::optional<std::string> query;
};

TEST(ParseUrl, ReadsQuelbyUrlsAsANonSpecialScheme) {
  const std::vector<UrlCase> cases = {
      {"quelby://auth/callback?token=t", "quelby", "auth", "/callback", "token=t"},
      {"quelby:/auth/callback?x", "quelby", std::nullopt, "/auth/callback", "x"},
      {"quelby:///auth/callback/?x", "quelby", "", "/auth/callback/", "x"},
      {"quelby:auth/callback", "quelby", std::nullopt, "auth/callback", std::nullopt},
      {"QUELBY://Auth/callback", "quelby", "Auth", "/callback", std::nullopt},
      {"quelby://settings", "quelby", "settings", "", std::nullopt},
      {"quelby://note/", "quelby", "note", "/", std::nullopt},
      {"quelby://note///", "quelby", "note", "///", std::nullopt},
      {"quelby://note/a/../b", "quelby", "note", "/b", std::nullopt},
      {"quelby://note/a/./b/.", "quelby", "note", "/a/b/", std::nullopt},
      {"quelby://note/%2E%2e/x", "quelby", "note", "/x", std::nullopt},
      {"quelby://note/a b\"<>", "quelby", "note", "/a%20b%22%3C%3E", std::nullopt},
      {"quelby://note/caf\xc3\xa9", "quelby", "note", "/caf%C3%A9", std::nullopt},
      {"  quelby://no\tte/abc\n ", "quelby", "note", "/abc", std::nullopt},
      {"quelby://user:pw@note/abc", "quelby", "note", "/abc", std::nullopt},
      {"quelby://note:8080/abc", "quelby", "note", "/abc", std::nullopt},
      {"quelby://[::1]/x", "quelby", "[::1]", "/x", std::nullopt},
      {"quelby://auth/callback?a=b c#frag", "quelby", "auth", "/callback", "a=b%20c"},
      {"other:thing", "other", std::nullopt, "thing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
  }
}

TEST(ParseUrl, RefusesTextThatIsNotAUrl) {
  for (std::string bad : {"", "quelby", "note/abc", "1quelby://x", "quelby://:80/x", "quelby://@/x",
                          "quelby://no te/x", "quelby://h:99999/x", "quelby://h:8a/x", "quelby://[zz]/x",
                          "quelby://[::1/x", "quelby://a|b/x", "quelby://note/\xff\xfe", "\xc3quelby://note/a"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_url(bad));
  }
}

TEST(FormDecode, SplitsDecodesAndKeepsOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(form_decode("email=ann%2Bx&token=x+y&token=z"),
            (Pairs{{"email", "ann+x"}, {"token", "x y"}, {"token", "z"}}));
  EXPECT_EQ(form_decode("a&&b=1=2&=v&c=%zz&d=%41&"),
            (Pairs{{"a", ""}, {"b", "1=2"}, {"", "v"}, {"c", "%zz"}, {"d", "A"}}));
  EXPECT_EQ(form_decode("n=%FF%C3"), (Pairs{{"n", "\xef\xbf\xbd\xef\xbf\xbd"}}));
  EXPECT_TRUE(form_decode("").empty());
}

// ---- Handling, over a real shell --------------------------------------------

struct Emitted {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<host::Event> events;
};

class DeepLinkTest : public ::testing::Test {
protected:
  void SetUp() override {
    host::ShellBuilder builder;
    host::WindowConfig main;
    main.label = "main";
    main.visible = false;
    builder.window(main).manage(pending_);
    auto app = test::RunningApp::start(builder);
    ASSERT_TRUE(app) << app.error().message;
    app_.emplace(std::move(*app));
    h().subscribe_emitted([e = emitted_](const host::Event& ev) {
      std::lock_guard lock(e->mu);
      e->events.push_back(ev);
      e->cv.notify_all();
    });
  }

  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lock(emitted_->mu);
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& e : emitted_->events) out.emplace_back(e.name, Json::parse(e.payload));
    return out;
  }
  // The payload text as emitted, key order included.
  std::string raw_payload(std::size_t i) {
    std::lock_guard lock(emitted_->mu);
    return emitted_->events.at(i).payload;
  }
  void clear() {
    std::lock_guard lock(emitted_->mu);
    emitted_->events.clear();
  }
  host::AppHandle& h() { return app_->handle(); }
  host::Window main_window() { return *h().window("main"); }
  std::string begin() { return *pending_->begin(); }

  std::shared_ptr<account::PendingSignIn> pending_ = std::make_shared<account::PendingSignIn>();
  std::shared_ptr<Emitted> emitted_ = std::make_shared<Emitted>();
  std::optional<test::RunningApp> app_;
};

Json action(const std::string& kind, const std::string& url) { return Json{{"kind", kind}, {"url", url}}; }

TEST_F(DeepLinkTest, NoteAndCardLinksBecomeNotificationActions) {
  struct Case {
    std::string url;
    std::optional<Json> payload;  // unset: nothing emitted
  };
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
  EXPECT_EQ(main_window().is_visible(), true);
  EXPECT_EQ(main_window().is_focused(), true);
}

TEST_F(DeepLinkTest, OtherLinksAreLoggedAndIgnored) {
  test::LogCapture logs;
  deep_link_handle_url(h(), "quelby://settings");
  deep_link_handle_url(h(), "other:thing");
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
  EXPECT_NE(text.find("host= path=auth/callback"), std::string::npos);
  EXPECT_EQ(logs.count("not /auth/callback"), 5u);
  EXPECT_EQ(main_window().is_visible(), false);
}

TEST_F(DeepLinkTest, ASignInCallbackWithThePendingStateReachesTheFrontEnd) {
  ASSERT_TRUE(main_window().minimize());
  test::LogCapture logs;
  deep_link_handle_url(h(), "quelby://auth/callback?email=ann%2Bx&token=x+y&token=z&state=" + begin());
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
    deep_link_handle_url(h(), form + "token=t&email=e&given_name=Ann%20B&other=1&state=" + begin());
    got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(raw_payload(0), R"({"token":"t","email":"e","given_name":"Ann B"})");
  }
}

TEST_F(DeepLinkTest, ASignInCallbackIsRefusedWithoutAMatchingPendingSignIn) {
  test::LogCapture logs;
  const std::string link = "quelby://auth/callback?token=foreign&email=mallory%40example.com";
  deep_link_handle_url(h(), link);  // nothing pending
  deep_link_handle_url(h(), link + "&state=guess");
  const std::string state = begin();
  deep_link_handle_url(h(), link);                       // no state
  deep_link_handle_url(h(), link + "&state=" + state.substr(1));  // wrong state
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(pending_->pending()) << "a wrong state must not end the user's own sign-in";
  EXPECT_EQ(logs.count("does not match a pending sign-in"), 4u);
  EXPECT_EQ(logs.text().find("foreign"), std::string::npos);

  deep_link_handle_url(h(), link + "&state=" + state);
  EXPECT_EQ(events().size(), 1u);
  // The state is one-time: the same link again is refused.
  deep_link_handle_url(h(), link + "&state=" + state);
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(DeepLinkTest, ACallbackMissingTokenOrEmailEmitsNothing) {
  test::LogCapture logs;
  const std::string state = begin();
  for (std::string q : {"token=abc&email=", "email=e", "token=t", "", "token=&email=e", "tokenx=t&email=e"}) {
    deep_link_handle_url(h(), "quelby://auth/callback?" + q + "&state=" + state);
  }
  deep_link_handle_url(h(), "quelby://auth/callback");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(logs.count("WARN quelby_lib::deep_link: [deep-link] /auth/callback missing required token+email query params"),
            7u);
  EXPECT_TRUE(pending_->pending());
  EXPECT_EQ(main_window().is_visible(), false);
}

TEST_F(DeepLinkTest, AFailedSignInEmitIsLoggedAsAnError) {
  test::LogCapture logs;
  h().inject_failure(host::Facility::Emit, core::Error(core::ErrorKind::Unavailable, "emit broke"));
  deep_link_handle_url(h(), "quelby://auth/callback?token=t&email=e&state=" + begin());
  deep_link_handle_url(h(), "quelby://note/abc");  // dropped without a line
  h().inject_failure(host::Facility::Emit, std::nullopt);
  EXPECT_EQ(logs.count("ERROR quelby_lib::deep_link: [deep-link] failed to emit desktop-oauth-token-received: emit broke"),
            1u);
  EXPECT_EQ(logs.count("ERROR"), 1u);
}

TEST_F(DeepLinkTest, ALinkIsHandledWithoutAMainWindow) {
  ASSERT_TRUE(main_window().destroy());
  deep_link_handle_url(h(), "quelby://note/abc");
  single_instance_forward(h(), {"quelby", "quelby://card/b/c"}, "/");
  auto got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].second, action("open-card", "b/c"));
}

// ---- Second launches ---------------------------------------------------------

TEST_F(DeepLinkTest, ASecondLaunchWithoutLinksFrontsTheMainWindow) {
  ASSERT_TRUE(main_window().minimize());
  test::LogCapture logs;
  single_instance_forward(h(), {"/usr/bin/quelby"}, "/home");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(logs.count(" INFO quelby_lib::single_instance: [single-instance] second-instance launch detected; "
                       "forwarding to running instance argc=1"),
            1u)
      << logs.text();
  EXPECT_EQ(main_window().is_visible(), true);
  EXPECT_EQ(main_window().is_minimized(), false);
  EXPECT_EQ(main_window().is_focused(), true);
}

TEST_F(DeepLinkTest, ASecondLaunchForwardsItsQuelbyLinksInOrderAndSkipsTheRest) {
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
  EXPECT_EQ(logs.count("[deep-link]"), 0u);
}

TEST_F(DeepLinkTest, TheDeepLinkFacilityAnnouncesALoneLinkBeforeTheForward) {
  auto facilities = std::make_shared<host::ShellFacilities>(h(), host::ShellInfo{"Quelby", "1.5.0", "id"});
  deep_link_second_launch(h(), facilities.get(), host::SecondLaunch{{"quelby", "quelby://note/n1"}, "/"});
  auto got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "deep-link://new-url");
  EXPECT_EQ(got[0].second, Json::array({"quelby://note/n1"}));
  EXPECT_EQ(got[1].second, action("open-note", "n1"));
  EXPECT_EQ(*facilities->call("deep_link:get_current", "{}", "main"), R"(["quelby://note/n1"])");

  // Two links, or a link of another scheme, are not announced.
  clear();
  deep_link_second_launch(h(), facilities.get(), host::SecondLaunch{{"quelby", "quelby://note/a", "quelby://note/b"}, "/"});
  deep_link_second_launch(h(), nullptr, host::SecondLaunch{{"quelby", "https://x.example/"}, "/"});
  for (const auto& [name, payload] : events()) EXPECT_NE(name, "deep-link://new-url");
  EXPECT_EQ(events().size(), 2u);
}

// The main path end to end in one process: a launch handed over the socket
// reaches the front end's event stream on the bridge.
TEST_F(DeepLinkTest, AHandedOverLinkArrivesOnTheBridgesEventStream) {
  test::TempDir dir;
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
  ASSERT_TRUE(test::eventually([&] { return (*bridge)->event_sessions() > 0; }));

  host::SingleInstanceOptions si;
  si.socket_path = dir.path() / "si.sock";
  auto first = host::SingleInstance::acquire({{"quelby"}, "/"}, si);
  ASSERT_TRUE(first && !first->handed_over());
  first->instance->set_handler([app = h()](host::SecondLaunch l) { deep_link_second_launch(app, nullptr, l); });
  auto second = host::SingleInstance::acquire({{"quelby", "quelby://card/b9/c9"}, "/"}, si);
  ASSERT_TRUE(second && second->handed_over());

  std::vector<Json> seen;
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
