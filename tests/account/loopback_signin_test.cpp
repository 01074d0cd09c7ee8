/*
 * Drives a browser sign-in over a loopback port from both sides: commands stand for the front end,
 * plain HTTP requests for the browser. A begin command returns a port and a state; a POST to
 * /callback with that state, a token and an email emits kDesktopOauthTokenEvent and ends the
 * listener, while a refused request leaves it waiting. PendingSignIn holds the same state for deep
 * links, so whichever way completes first closes the other. The listener runs on its own thread,
 * so tests wait on its flag before they check what remains after it. The last tests call the
 * answer, origin and random-state functions without a listener.
 */
#include "account/loopback_signin.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "account/account_services.h"
#include "account/account_state.h"
#include "account/pending_sign_in.h"
#include "account/service_urls.h"
#include "account/sign_in_callback.h"
#include "commands/dispatch.h"
#include "core/http.h"
#include "core/url.h"
#include "host/shell_facilities.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::account {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct BrowserAnswer {
  int status = 0;
  std::string body;
  core::HttpHeaders headers;
};

// The account, pending and services objects are shared with the shell, so a test can look at the
// listener's flag and the pending state while the commands work on the same objects.
class LoopbackSigninTest : public test::RecordingShell {
protected:
  // Five minutes is far longer than a test runs, so a listener here ends for the reason under test
  // and not by its deadline. The timeout fixture passes 30 ms instead.
  void SetUp() override { begin_shell(std::chrono::milliseconds(300'000)); }
  // A listener still running ends here, not while the next test logs.
  void TearDown() override { account_->threads.stop_all(); }

  void begin_shell(std::chrono::milliseconds lifetime) {
    commands::ArmRegistry arms;
    register_loopback_signin_commands(arms);
    dispatcher_ = commands::Dispatcher::create(std::move(arms));
    // Set before the shell starts, so that no begin command can run with another lifetime.
    services_->loopback_lifetime = lifetime;
    start([&](host::ShellBuilder& b) {
      b.manage(account_).manage(pending_).manage(services_).invoke_handler(dispatcher_->handler());
    });
    auto client = core::HttpClient::create();
    ASSERT_TRUE(client);
    client_.emplace(std::move(*client));
  }

  // On failure this records the error and returns a null json so that the test goes on. A null
  // result alone therefore does not prove success for commands that reply null; the expectation
  // does.
  json invoke(const std::string& command) {
    auto reply = h().invoke(command, "{}", "main");
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? json::parse(*reply) : json();
  }

  // The browser's side: one request to the listener.
  core::Result<BrowserAnswer> send(int port, const std::string& method, const std::string& target,
                                   const std::string& body = {}) {
    // Only a transport failure gives an error result. A 403 or 404 is still an answer with a
    // status, which is why tests read a failed send as "nothing listens there any more".
    core::HttpRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(port) + target;
    r.body = body;
    if (!body.empty()) r.headers.add("Content-Type", "application/json");
    // Bounds the test if a listener accepts the connection but does not answer.
    r.timeout = 10s;
    auto got = client_->send(r);
    if (!got) return core::fail(std::move(got.error()));
    return BrowserAnswer{got->status, got->body, got->headers};
  }
  // The defaults make a complete, acceptable body, so a test changes just the field it is about.
  static std::string callback(const std::string& state, const std::string& token = "qdt_tok",
                              const std::string& email = "ann@example.com") {
    return json{{"state", state}, {"token", token}, {"email", email}}.dump();
  }
  // Gives the flag of the current listener. A test that needs an earlier one must keep this
  // pointer before it begins again.
  std::shared_ptr<LoopbackSignin> flag() { return account_->loopback_signin.get(); }
  std::vector<std::pair<std::string, json>> token_events() {
    std::vector<std::pair<std::string, json>> out;
    for (auto& e : events()) {
      if (e.first == kDesktopOauthTokenEvent) out.push_back(e);
    }
    return out;
  }

  std::shared_ptr<AccountState> account_ = std::make_shared<AccountState>();
  std::shared_ptr<PendingSignIn> pending_ = std::make_shared<PendingSignIn>();
  std::shared_ptr<AccountServices> services_ = std::make_shared<AccountServices>();
  std::shared_ptr<commands::Dispatcher> dispatcher_;
  std::optional<core::HttpClient> client_;
};

// The page is on another origin, so the browser needs these headers to let it post here. A JSON
// content type is what makes content-type necessary in the allowed headers. A missing header reads
// as "" and fails the comparison.
void expect_cors(const core::HttpHeaders& headers) {
  EXPECT_EQ(headers.get("Access-Control-Allow-Origin").value_or(""), "https://quelby.app");
  EXPECT_EQ(headers.get("Access-Control-Allow-Methods").value_or(""), "POST, OPTIONS");
  EXPECT_EQ(headers.get("Access-Control-Allow-Headers").value_or(""), "content-type");
  EXPECT_EQ(headers.get("Access-Control-Allow-Private-Network").value_or(""), "true");
}

TEST_F(LoopbackSigninTest, TheBrowserSignsInThroughTheListener) {
  test::LogCapture logs;
  logs.clear();  // lines held from before this test
  const json url = invoke("get_desktop_oauth_url");
  ASSERT_EQ(url, std::string(kDesktopOauthUrl));
  const json begun = invoke("cloud_begin_loopback_signin");
  const int port = begun["port"].get<int>();
  const std::string state = begun["state"].get<std::string>();
  EXPECT_EQ(logs.count("[auth-loopback] sign-in listener started"), 1u);

  // The front end opens the sign-in page with the port and the state; the
  // browser reads them back from the link it was handed.
  host::ShellFacilities shell(h(), host::ShellInfo{});
  const std::string page = url.get<std::string>() + "?port=" + std::to_string(port) + "&state=" + state;
  ASSERT_TRUE(shell.call("opener:open_url", json{{"url", page}}.dump(), "main"));
  ASSERT_EQ(shell.opened_targets().size(), 1u);
  // The port and state are taken from the link the opener received, not from the begin reply, so
  // anything lost or altered on the way through the opener breaks the sign-in below.
  auto opened = core::parse_url(shell.opened_targets()[0]);
  ASSERT_TRUE(opened);
  std::string got_port, got_state;
  for (auto& [k, v] : core::form_decode(opened->query.value_or(""))) {
    if (k == "port") got_port = v;
    if (k == "state") got_state = v;
  }
  const int browser_port = std::stoi(got_port);

  // A browser asks this before its cross-origin JSON POST. It must neither spend the state nor end
  // the listener, as the two POSTs after it show.
  auto preflight = send(browser_port, "OPTIONS", "/callback");
  ASSERT_TRUE(preflight) << preflight.error().message;
  EXPECT_EQ(preflight->status, 200);
  EXPECT_EQ(preflight->body, "");
  expect_cors(preflight->headers);
  EXPECT_EQ(preflight->headers.get("Access-Control-Max-Age").value_or(""), "600");

  // One extra character is enough for a refusal. The refusal is logged and emits nothing, and the
  // right state still works afterwards.
  auto wrong = send(browser_port, "POST", "/callback", callback(got_state + "x"));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  EXPECT_EQ(wrong->body, R"({"error":"state_mismatch"})");
  EXPECT_EQ(logs.count("state mismatch on /callback (possible CSRF)"), 1u);
  EXPECT_TRUE(token_events().empty());

  // Minimised first, so that the visible and focused checks further down show that the sign-in
  // brought the window back.
  ASSERT_TRUE(main_window().minimize());
  // The query after /callback does not affect the match, and the unknown key extra is accepted but
  // left out of the emitted event.
  auto ok = send(browser_port, "POST", "/callback?from=page",
                 json{{"state", got_state}, {"token", " qdt_tok "}, {"email", "ann@example.com"},
                      {"given_name", "Ann"}, {"extra", 1}}
                     .dump());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"ok":true})");
  expect_cors(ok->headers);
  EXPECT_EQ(ok->headers.get("Content-Type").value_or(""), "application/json; charset=utf-8");
  auto emitted = token_events();
  ASSERT_EQ(emitted.size(), 1u);
  // Sent as received: untrimmed.
  EXPECT_EQ(emitted[0].second, (json{{"token", " qdt_tok "}, {"email", "ann@example.com"}, {"given_name", "Ann"}}));
  EXPECT_EQ(main_window().is_visible(), true);
  EXPECT_EQ(main_window().is_minimized(), false);
  EXPECT_EQ(main_window().is_focused(), true);

  // One sign-in only: the listener is gone, and the deep link cannot reuse the state.
  ASSERT_TRUE(flag()->wait_finished(std::chrono::steady_clock::now() + 10s));
  auto again = send(browser_port, "POST", "/callback", callback(got_state));
  EXPECT_FALSE(again) << again->status << " " << again->body;
  EXPECT_FALSE(pending_->consume(state));
  EXPECT_EQ(token_events().size(), 1u);
  // The token must not reach the logs on any path of this test, neither from the refused request
  // nor from the accepted one.
  EXPECT_EQ(logs.text().find("qdt_tok"), std::string::npos);
}

TEST_F(LoopbackSigninTest, RefusedRequestsKeepTheListenerWaiting) {
  const json begun = invoke("cloud_begin_loopback_signin");
  const int port = begun["port"].get<int>();
  const std::string state = begun["state"].get<std::string>();
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;  // empty: an empty body without CORS headers
  };
  // The token alone fills the limit, and the JSON around it takes the body just past it. That gets
  // the listener's own bad_body answer, while the row with eight times the limit is cut off
  // earlier by the server with 413.
  const std::string big = json{{"state", state}, {"token", std::string(kMaxCallbackBodyBytes, 't')}, {"email", "e"}}.dump();
  // The rows show which check names the error. A wrong path or method gives 404; too much data or
  // invalid UTF-8 gives bad_body; a missing, repeated or wrongly typed field gives bad_json, even
  // when that field is the state. A state one character short gives state_mismatch, and a blank
  // token or email is refused although accepted values are passed on untrimmed.
  const std::vector<Case> cases = {
      {"GET", "/callback", "", 404, ""},
      {"POST", "/other", callback(state), 404, ""},
      {"OPTIONS", "/callback/", "", 404, ""},
      {"POST", "/callback%2F", callback(state), 404, ""},
      {"POST", "/callback", "not json", 400, R"({"error":"bad_json"})"},
      {"POST", "/callback", R"(["a"])", 400, R"({"error":"bad_json"})"},
      {"POST", "/callback", json{{"state", state}, {"token", "qdt_t"}}.dump(), 400, R"({"error":"bad_json"})"},
      {"POST", "/callback", json{{"state", state}, {"token", 5}, {"email", "e"}}.dump(), 400, R"({"error":"bad_json"})"},
      {"POST", "/callback", json{{"state", state}, {"token", "t"}, {"email", "e"}, {"given_name", 3}}.dump(), 400,
       R"({"error":"bad_json"})"},
      {"POST", "/callback", R"({"state":")" + state + R"(","token":"a","token":"b","email":"e"})", 400,
       R"({"error":"bad_json"})"},
      {"POST", "/callback", callback(state, "t") + " trailing", 400, R"({"error":"bad_json"})"},
      {"POST", "/callback", "{\"state\":\"" + state + "\",\"token\":\"\xff\xfe\",\"email\":\"e\"}", 400,
       R"({"error":"bad_body"})"},
      {"POST", "/callback", big, 400, R"({"error":"bad_body"})"},
      {"POST", "/callback", std::string(kMaxCallbackBodyBytes * 8, 'x'), 413, "-"},
      {"POST", "/callback", json{{"token", "t"}, {"email", "e"}}.dump(), 400, R"({"error":"bad_json"})"},
      {"POST", "/callback", callback(state.substr(0, 21)), 403, R"({"error":"state_mismatch"})"},
      {"POST", "/callback", callback(state, " \t "), 400, R"({"error":"missing_token_or_email"})"},
      {"POST", "/callback", callback(state, "qdt_t", "\n"), 400, R"({"error":"missing_token_or_email"})"},
  };
  // All rows use one listener and one state, so each answer also shows that the refusals before it
  // ended neither.
  for (const auto& c : cases) {
    // Cut to 80 characters, because the oversized bodies would flood the failure output.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 80));
    auto got = send(port, c.method, c.target, c.body);
    // Far over the limit the server may close before the client finished sending.
    if (c.status == 413 && !got) continue;
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->status, c.status);
    if (c.answer == "-") continue;  // the server's own size refusal
    EXPECT_EQ(got->body, c.answer);
    // The 404 answers carry no CORS headers, while the JSON refusals do, so that the page can read
    // why it was refused.
    EXPECT_EQ(got->headers.contains("Access-Control-Allow-Origin"), !c.answer.empty());
  }
  EXPECT_TRUE(token_events().empty());
  EXPECT_FALSE(flag()->finished());

  // Still listening: a body without given_name is accepted, given_name null.
  auto ok = send(port, "POST", "/callback", callback(state));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  auto emitted = token_events();
  ASSERT_EQ(emitted.size(), 1u);
  // Compared as text because the order token, email, given_name matters here; a parsed json object
  // would sort its keys and hide a change.
  EXPECT_EQ(raw_payload(events().size() - 1), R"({"token":"qdt_tok","email":"ann@example.com","given_name":null})");
}

TEST_F(LoopbackSigninTest, ANewBeginEndsTheEarlierListenerAndItsState) {
  test::LogCapture logs;
  logs.clear();  // lines held from before this test
  const json first = invoke("cloud_begin_loopback_signin");
  // Taken before the second begin, after which flag() gives the newer listener.
  auto first_flag = flag();
  const json second = invoke("cloud_begin_loopback_signin");
  ASSERT_TRUE(first_flag->wait_finished(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(logs.count("[auth-loopback] sign-in listener cancelled"), 1u);
  // Different ports also give the request to the first port further down its meaning: with equal
  // ports it would reach the second listener instead of none.
  EXPECT_NE(first["port"], second["port"]);
  EXPECT_NE(first["state"], second["state"]);
  // These states are put into query strings without escaping, so each of the 22 characters must
  // come from the URL-safe alphabet.
  for (const json& s : {first["state"], second["state"]}) {
    const std::string st = s.get<std::string>();
    EXPECT_EQ(st.size(), 22u);
    EXPECT_EQ(st.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  }
  // The first state reaches no listener and no deep link any more.
  EXPECT_FALSE(send(first["port"].get<int>(), "POST", "/callback", callback(first["state"].get<std::string>())));
  // The second listener is alive but knows its own state alone, hence a 403 and not a failed
  // connection.
  auto at_second = send(second["port"].get<int>(), "POST", "/callback", callback(first["state"].get<std::string>()));
  ASSERT_TRUE(at_second);
  EXPECT_EQ(at_second->status, 403);
  EXPECT_FALSE(pending_->consume(first["state"].get<std::string>()));
  // Neither the refused request nor the failed consume has touched the second sign-in's state.
  EXPECT_TRUE(pending_->pending());
  EXPECT_TRUE(token_events().empty());
}

TEST_F(LoopbackSigninTest, CancelEndsTheListenerAndRepliesNullEvenWithoutOne) {
  test::LogCapture logs;
  logs.clear();  // lines held from before this test
  // Cancelling with nothing running is not an error: it replies null and logs nothing.
  EXPECT_EQ(invoke("cloud_cancel_loopback_signin"), nullptr);
  EXPECT_EQ(logs.count("cancelled by request"), 0u);
  invoke("cloud_begin_loopback_signin");
  auto running = flag();
  EXPECT_EQ(invoke("cloud_cancel_loopback_signin"), nullptr);
  ASSERT_TRUE(running->wait_finished(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(logs.count("[auth-loopback] sign-in listener cancelled by request"), 1u);
  // The count matches parts of lines, so this finds two: the "cancelled by request" line from the
  // command and the plain "cancelled" line from the ending listener.
  EXPECT_EQ(logs.count("[auth-loopback] sign-in listener cancelled"), 2u);
  EXPECT_FALSE(pending_->pending());
  EXPECT_EQ(invoke("cloud_cancel_loopback_signin"), nullptr);
  EXPECT_EQ(logs.count("cancelled by request"), 1u);
}

TEST_F(LoopbackSigninTest, ADeepLinkWithTheStateCompletesTheSignInAndEndsTheListener) {
  const json begun = invoke("cloud_begin_loopback_signin");
  auto running = flag();
  // The email is percent-encoded in the link, b%40c, and must come out as b@c in the event.
  auto link = core::parse_url("quelby://auth/callback?token=qdt_x&email=b%40c&state=" + begun["state"].get<std::string>());
  ASSERT_TRUE(link);
  // Accepting the link spends the shared state and must also stop the listener, or a port would
  // stay open for a sign-in that is already done.
  ASSERT_TRUE(sign_in_callback_accept(h(), *link));
  ASSERT_TRUE(running->wait_finished(std::chrono::steady_clock::now() + 10s));
  auto emitted = token_events();
  ASSERT_EQ(emitted.size(), 1u);
  // The link has no given_name, and the event still carries the key, as null, just as over HTTP.
  EXPECT_EQ(emitted[0].second, (json{{"token", "qdt_x"}, {"email", "b@c"}, {"given_name", nullptr}}));
}

class LoopbackTimeoutTest : public LoopbackSigninTest {
protected:
  void SetUp() override { begin_shell(30ms); }
};

TEST_F(LoopbackTimeoutTest, WithoutACallbackTheListenerEndsAtItsDeadline) {
  test::LogCapture logs;
  logs.clear();  // lines held from before this test
  const json begun = invoke("cloud_begin_loopback_signin");
  // Ten seconds is slack for a slow machine; the listener itself is due to end after 30 ms.
  ASSERT_TRUE(flag()->wait_finished(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(logs.count("[auth-loopback] sign-in listener timed out"), 1u);
  EXPECT_FALSE(send(begun["port"].get<int>(), "POST", "/callback", callback(begun["state"].get<std::string>())));
  EXPECT_TRUE(token_events().empty());
}

TEST(LoopbackAnswer, ARequestFromAnotherMachineIsRefused) {
  core::ServerRequest r;
  r.method = "POST";
  r.target = "/callback";
  // The method, path, state and fields are all acceptable, so the peer address is the one thing
  // that can turn the answer into a 403.
  r.body = R"({"state":"s","token":"t","email":"e"})";
  for (const char* peer : {"10.0.0.5", "192.168.1.2", "::ffff:10.1.1.1"}) {
    r.peer_address = peer;
    auto a = auth_loopback_answer(r, "s", "https://quelby.app");
    EXPECT_EQ(a.response.status, 403) << peer;
    // No token and no stop: a foreign request can neither sign in nor end the listener.
    EXPECT_FALSE(a.token);
    EXPECT_FALSE(a.stop);
  }
  // Loopback means the whole 127.x range and ::1, not just 127.0.0.1. The IPv4-mapped form of an
  // outside address, tried above, stays outside.
  for (const char* peer : {"127.0.0.1", "127.1.2.3", "::1"}) {
    r.peer_address = peer;
    auto a = auth_loopback_answer(r, "s", "https://quelby.app");
    EXPECT_EQ(a.response.status, 200) << peer;
    EXPECT_TRUE(a.token);
    EXPECT_TRUE(a.stop);
  }
}

// The origin is cut at the first /, ? or # after the host and keeps a port, so localhost:5173
// stays whole. Surrounding blanks are dropped, and a URL without a scheme or a host falls back to
// kWebOrigin.
TEST(LoopbackOrigin, IsSchemeAndHostOfTheSignInPageElseTheWebSite) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://quelby.app/auth/desktop", "https://quelby.app"},
      {"  http://localhost:5173/auth?x=1  ", "http://localhost:5173"},
      {"https://a.example#frag", "https://a.example"},
      {"https://b.example?q", "https://b.example"},
      {"https://c.example", "https://c.example"},
      {"no scheme here", std::string(kWebOrigin)},
      {"https:///path", std::string(kWebOrigin)},
      {"", std::string(kWebOrigin)},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(auth_loopback_allowed_origin(url), origin) << url;
}

// Unpadded base64 carries 6 bits per character: 32 bytes are 256 bits, which fill 42 characters
// and leave 4 bits for a 43rd.
TEST(LoopbackRandomState, ThirtyTwoBytesMakeFortyThreeUrlSafeCharacters) {
  std::string bytes(32, '\xff');
  // The last character holds four one bits and two zero bits, 111100, so it is not "_". That is
  // why the first other character is found at index 42.
  const std::string all_ones = auth_loopback_random_state(bytes);
  EXPECT_EQ(all_ones.size(), 43u);
  EXPECT_EQ(all_ones.find_first_not_of("_"), 42u);  // 0xff... encodes as "_" runs, no "/" or "="
  std::string mixed;
  // Gives the bytes 3, 11, 19 and so on up to 251, so the values differ and still fit in one byte.
  for (int i = 0; i < 32; ++i) mixed.push_back(static_cast<char>(i * 8 + 3));
  const std::string s = auth_loopback_random_state(mixed);
  EXPECT_EQ(s.size(), 43u);
  EXPECT_EQ(s.find_first_of("+/="), std::string::npos);
}

}  // namespace
}  // namespace quelby::account
