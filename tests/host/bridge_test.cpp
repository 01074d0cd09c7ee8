#include "host/bridge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/thread.h"
#include "core/ws.h"
#include "fakes/raw_http.h"
#include "fakes/raw_ws.h"
#include "support/test_support.h"

namespace quelby::host {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// A plain HTTP/1.1 client on a raw socket, so tests control every byte sent.
// `declared_length` sends that Content-Length whatever the body is.
Reply http(std::uint16_t port, const std::string& method, const std::string& target,
           const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body = {},
           std::optional<std::size_t> declared_length = std::nullopt, bool answer_expected = true) {
  Reply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect failed";
    ::close(fd);
    return reply;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "Content-Length: " + std::to_string(declared_length.value_or(body.size())) + "\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < req.size();) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before taking it all
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    if (answer_expected || !raw.empty()) ADD_FAILURE() << "no HTTP answer: " << raw;
    return reply;
  }
  std::string head = raw.substr(0, head_end);
  reply.body = raw.substr(head_end + 4);
  reply.status = std::stoi(head.substr(9, 3));
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers[name] = value;
    }
    pos = next;
  }
  return reply;
}

struct Seen {
  std::mutex m;
  std::vector<std::string> windows;
  std::vector<std::string> args;
  std::vector<Event> events;
  std::vector<bool> raw;
  std::vector<Invocation> parked;  // answered later by the test
};

class BridgeTest : public ::testing::Test {
protected:
  void SetUp() override { start({}); }

  void start(BridgeOptions options) {
    bridge_.reset();
    app_.reset();
    ShellBuilder b;
    b.invoke_handler([seen = seen_](Invocation& inv) {
      {
        std::lock_guard lock(seen->m);
        seen->windows.push_back(inv.window_label);
        seen->args.push_back(inv.payload.data);
        seen->raw.push_back(inv.payload.raw);
      }
      if (inv.command == "echo") {
        inv.responder.resolve(inv.payload.data);
        return true;
      }
      if (inv.command == "thread" || inv.command == "thread_inline" || inv.command == "thread_slow") {
        inv.responder.resolve("\"" + core::current_thread_name() + "\"");
        return true;
      }
      if (inv.command == "broken") {
        inv.responder.resolve("{not json");
        return true;
      }
      if (inv.command == "later" || inv.command == "never") {
        std::lock_guard lock(seen->m);
        seen->parked.push_back(std::move(inv));
        return true;
      }
      return false;
    });
    app_ = std::make_unique<App>(std::move(*b.build()));
    app_->handle().listen("frontend-ready", [seen = seen_](const Event& e) {
      std::lock_guard lock(seen->m);
      seen->events.push_back(e);
    });
    if (!options.runtime_dir) options.runtime_dir = tmp_.path();
    auto br = Bridge::start(app_->handle(), std::move(options));
    ASSERT_TRUE(br.has_value()) << br.error().message;
    bridge_ = std::move(*br);
  }

  void TearDown() override {
    bridge_.reset();
    app_.reset();
  }

  std::vector<std::pair<std::string, std::string>> good_headers(std::string window = "main") const {
    return {{"Authorization", "Bearer " + bridge_->token()},
            {"Origin", bridge_->origin()},
            {"X-Quelby-Window", std::move(window)},
            {"Content-Type", "application/json"}};
  }

  Reply invoke(const std::string& command, const std::string& body, const std::string& window = "main") {
    return http(bridge_->port(), "POST", "/invoke/" + command, good_headers(window), body);
  }

  std::string events_url(const std::string& extra = "") const {
    return "ws://127.0.0.1:" + std::to_string(bridge_->port()) + "/events?token=" + bridge_->token() +
           "&window=main" + extra;
  }

  core::WsClientOptions ws_options() const {
    core::WsClientOptions o;
    o.headers = {{"Origin", bridge_->origin()}};
    o.connect_timeout = 10s;
    return o;
  }

  test::TempDir tmp_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::unique_ptr<App> app_;
  std::unique_ptr<Bridge> bridge_;
};

TEST_F(BridgeTest, ACommandWithTokenOriginAndWindowIsAnswered) {
  auto r = invoke("echo", R"({"cardId":"c1","n":[1,2]})", "overlay");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"ok":{"cardId":"c1","n":[1,2]}})"));
  EXPECT_NE(r.headers["content-type"].find("application/json"), std::string::npos);

  auto err = invoke("nope", "{}");
  ASSERT_EQ(err.status, 200);
  EXPECT_EQ(Json::parse(err.body), Json::parse(R"({"error":"command nope not found"})"));

  // No body is no arguments.
  auto empty = invoke("echo", "");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(Json::parse(empty.body), Json::parse(R"({"ok":{}})"));

  std::lock_guard lock(seen_->m);
  EXPECT_EQ(seen_->windows, (std::vector<std::string>{"overlay", "main", "main"}));
}

struct AccessCase {
  const char* name;
  enum { Good, None, Wrong, Basic, Lower, Upper, Twice } token;
  enum { Same, Foreign, Localhost, Missing } origin;
  bool window;
  int status;
};

TEST_F(BridgeTest, EveryCallNeedsTokenOriginAndWindow) {
  const AccessCase cases[] = {
      {"all present", AccessCase::Good, AccessCase::Same, true, 200},
      {"scheme in any case", AccessCase::Lower, AccessCase::Same, true, 200},
      {"scheme in capitals", AccessCase::Upper, AccessCase::Same, true, 200},
      {"no token", AccessCase::None, AccessCase::Same, true, 401},
      {"token one digit off", AccessCase::Wrong, AccessCase::Same, true, 401},
      {"Basic scheme", AccessCase::Basic, AccessCase::Same, true, 401},
      {"two Authorization fields", AccessCase::Twice, AccessCase::Same, true, 401},
      {"token wrong and Origin foreign", AccessCase::Wrong, AccessCase::Foreign, true, 401},
      {"foreign Origin", AccessCase::Good, AccessCase::Foreign, true, 403},
      {"localhost is another origin", AccessCase::Good, AccessCase::Localhost, true, 403},
      {"no Origin", AccessCase::Good, AccessCase::Missing, true, 403},
      {"no window label", AccessCase::Good, AccessCase::Same, false, 400},
  };
  const std::string port = std::to_string(bridge_->port());
  std::string wrong = bridge_->token();
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  for (const auto& c : cases) {
    for (const std::string path : {"/invoke/echo", "/emit/frontend-ready"}) {
      SCOPED_TRACE(std::string(c.name) + " " + path);
      std::vector<std::pair<std::string, std::string>> h;
      switch (c.token) {
        case AccessCase::Good: h.emplace_back("Authorization", "Bearer " + bridge_->token()); break;
        case AccessCase::Lower: h.emplace_back("Authorization", "bearer " + bridge_->token()); break;
        case AccessCase::Upper: h.emplace_back("Authorization", "BEARER  " + bridge_->token()); break;
        case AccessCase::Wrong: h.emplace_back("Authorization", "Bearer " + wrong); break;
        case AccessCase::Basic: h.emplace_back("Authorization", "Basic " + bridge_->token()); break;
        case AccessCase::Twice:
          h.emplace_back("Authorization", "Bearer " + bridge_->token());
          h.emplace_back("Authorization", "Bearer " + bridge_->token());
          break;
        case AccessCase::None: break;
      }
      switch (c.origin) {
        case AccessCase::Same: h.emplace_back("Origin", "http://127.0.0.1:" + port); break;
        case AccessCase::Foreign: h.emplace_back("Origin", "http://evil.example"); break;
        case AccessCase::Localhost: h.emplace_back("Origin", "http://localhost:" + port); break;
        case AccessCase::Missing: break;
      }
      if (c.window) h.emplace_back("X-Quelby-Window", "main");
      auto r = http(bridge_->port(), "POST", path, h, "{}");
      EXPECT_EQ(r.status, c.status) << r.body;
    }
  }
  // The token in the query does not stand in for the header on plain requests.
  auto q = http(bridge_->port(), "POST", "/invoke/echo?token=" + bridge_->token(),
                {{"Origin", bridge_->origin()}, {"X-Quelby-Window", "main"}}, "{}");
  EXPECT_EQ(q.status, 401);
  // Refused calls never reached the command handler.
  std::lock_guard lock(seen_->m);
  EXPECT_EQ(seen_->args.size(), 3u);  // the three accepted /invoke calls; emits are not commands
}

TEST_F(BridgeTest, BadRequestsAreRefusedBeforeTheHandler) {
  EXPECT_EQ(invoke("echo", "{not json").status, 400);
  EXPECT_EQ(http(bridge_->port(), "GET", "/invoke/echo", good_headers()).status, 405);
  EXPECT_EQ(invoke("", "{}").status, 404);
  EXPECT_EQ(invoke("a/b", "{}").status, 404);
  // A handler answering malformed JSON does not produce a malformed reply.
  auto broken = invoke("broken", "{}");
  EXPECT_EQ(broken.status, 500);
  EXPECT_TRUE(Json::accept(broken.body));
  std::lock_guard lock(seen_->m);
  EXPECT_EQ(seen_->args.size(), 1u);
}

TEST_F(BridgeTest, AHugeBodyIsRefusedWith413) {
  // Announced beyond the limit: refused on the header, before the body.
  auto r = http(bridge_->port(), "POST", "/invoke/echo", good_headers(), std::string(1024, ' '),
                std::size_t{17} * 1024 * 1024);
  EXPECT_EQ(r.status, 413);
  std::lock_guard lock(seen_->m);
  EXPECT_TRUE(seen_->args.empty());
}

TEST_F(BridgeTest, ShellOperationsGoToTheFacilityHandler) {
  // Without a handler every shell operation is refused, and none reaches the
  // command handler.
  auto refused = invoke("window:show", "{}");
  ASSERT_EQ(refused.status, 200);
  EXPECT_EQ(Json::parse(refused.body), Json::parse(R"({"error":"Command window:show not allowed by ACL"})"));
  BridgeOptions o;
  o.facility = [](std::string_view op, std::string_view args, std::string_view window) -> core::Result<std::string> {
    if (window != "main") return core::fail(core::ErrorKind::Invalid, "Command " + std::string(op) + " not allowed by ACL");
    return "[" + Json(std::string(op)).dump() + "," + std::string(args) + "]";
  };
  start(std::move(o));
  EXPECT_EQ(Json::parse(invoke("window:show", R"({"label":"main"})", "main").body),
            Json::parse(R"({"ok":["window:show",{"label":"main"}]})"));
  EXPECT_EQ(Json::parse(invoke("window:show", "{}", "overlay").body),
            Json::parse(R"({"error":"Command window:show not allowed by ACL"})"));
  std::lock_guard lock(seen_->m);
  EXPECT_TRUE(seen_->args.empty());
}

TEST_F(BridgeTest, AByteBodyIsARawPayload) {
  auto h = good_headers();
  h.back() = {"Content-Type", "Application/Octet-Stream; x=1"};
  const std::string bytes("\x00\xff{not json", 11);
  auto r = http(bridge_->port(), "POST", "/invoke/echo", h, bytes);
  ASSERT_EQ(r.status, 500);  // echoing bytes is not a JSON answer, but they arrived
  std::lock_guard lock(seen_->m);
  ASSERT_EQ(seen_->raw.size(), 1u);
  EXPECT_TRUE(seen_->raw[0]);
  EXPECT_EQ(seen_->args[0], bytes);
}

TEST_F(BridgeTest, AnAnswerFromAnotherThreadLaterIsDelivered) {
  std::thread answerer([&] {
    ASSERT_TRUE(test::eventually([&] {
      std::lock_guard lock(seen_->m);
      return !seen_->parked.empty();
    }));
    Invocation inv = [&] {
      std::lock_guard lock(seen_->m);
      Invocation i = std::move(seen_->parked.front());
      seen_->parked.clear();
      return i;
    }();
    inv.responder.resolve(R"({"late":true})");
  });
  auto r = invoke("later", "{}");
  answerer.join();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"ok":{"late":true}})"));
}

TEST_F(BridgeTest, StoppingWithACommandPendingAnswers503) {
  Reply r;
  std::thread caller([&] { r = http(bridge_->port(), "POST", "/invoke/never", good_headers(), "{}"); });
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(seen_->m);
    return !seen_->parked.empty();
  }));
  bridge_->stop();
  caller.join();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"error":"the bridge is stopping"})"));
  std::lock_guard lock(seen_->m);
  seen_->parked.front().responder.resolve("true");  // reaches nobody
  seen_->parked.clear();
}

TEST_F(BridgeTest, ACallWhoseAnswerIsDroppedIsAnsweredWithTheShellsError) {
  Reply r;
  std::thread caller([&] { r = invoke("later", "{}"); });
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(seen_->m);
    return !seen_->parked.empty();
  }));
  {
    std::lock_guard lock(seen_->m);
    seen_->parked.clear();
  }
  caller.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"error":"command later ended without an answer"})"));
}

// Quick and inline commands run on the I/O thread that read them (an inline
// one while another I/O thread is free, as it is here), the rest on the pool.
TEST_F(BridgeTest, QuickAndInlineCommandsRunOnTheIoThreadsTheOthersOnThePool) {
  BridgeOptions o;
  o.quick_command = [](std::string_view c) { return c == "thread"; };
  o.inline_command = [](std::string_view c) { return c == "thread_inline"; };
  start(std::move(o));
  for (const auto& [command, on_io] : {std::pair{"thread", true}, {"thread_inline", true}, {"thread_slow", false}}) {
    SCOPED_TRACE(command);
    auto r = invoke(command, "{}");
    ASSERT_EQ(r.status, 200);
    const std::string name = Json::parse(r.body).at("ok");
    EXPECT_TRUE(name.starts_with("bridge-")) << name;
    EXPECT_EQ(name.starts_with("bridge-io"), on_io) << name;
  }
}

TEST_F(BridgeTest, SilentAndSlowConnectionsDoNotKeepARealClientWaiting) {
  BridgeOptions o;
  o.max_connections = 256;
  start(std::move(o));
  test::raise_descriptor_limit(4'096);
  std::vector<test::RawConnection> idle;
  for (int i = 0; i < 1'000; ++i) {
    auto c = test::RawConnection::connect(bridge_->port());
    if (!c) continue;
    // Every tenth sends the first bytes of a head and no more.
    if (i % 10 == 0) (void)c->send("POST /invoke/echo HTTP/1.1\r\nHo");
    idle.push_back(std::move(*c));
  }
  for (int i = 0; i < 5; ++i) {
    auto r = invoke("echo", R"({"n":1})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"ok":{"n":1}})"));
  }
  EXPECT_TRUE(test::eventually([&] { return bridge_->open_connections() <= 257u; })) << bridge_->open_connections();
}

TEST_F(BridgeTest, FrontEndEventsReachTheShellsListeners) {
  auto r = http(bridge_->port(), "POST", "/emit/frontend-ready", good_headers("overlay"), "");
  ASSERT_EQ(r.status, 200) << r.body;
  r = http(bridge_->port(), "POST", "/emit/frontend-ready", good_headers("main"), R"({"route":"/notes"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(http(bridge_->port(), "POST", "/emit/frontend-ready", good_headers(), "{bad").status, 400);
  std::lock_guard lock(seen_->m);
  ASSERT_EQ(seen_->events.size(), 2u);
  EXPECT_EQ(seen_->events[0].window_label, "overlay");
  EXPECT_EQ(seen_->events[0].payload, "null");
  EXPECT_EQ(seen_->events[1].payload, R"({"route":"/notes"})");
}

TEST_F(BridgeTest, AssetsArePublicAndServedAsProvided) {
  BridgeOptions o;
  std::vector<std::string> asked;
  std::mutex m;
  o.assets = [&](std::string_view target) -> std::optional<Asset> {
    {
      std::lock_guard lock(m);
      asked.emplace_back(target);
    }
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/" || path == "/index.html") {
      return Asset{"text/html", "<html>quelby</html>", "", {{"Content-Security-Policy", "script-src 'self'"}}};
    }
    if (path == "/assets/app.js") return Asset{"text/javascript", std::string("\x1b\x00\x01", 3), "br", {}};
    return std::nullopt;
  };
  start(std::move(o));
  auto page = http(bridge_->port(), "GET", "/?token=whatever", {});
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>quelby</html>");
  EXPECT_EQ(page.headers["content-type"], "text/html");
  EXPECT_EQ(page.headers.count("content-encoding"), 0u);
  EXPECT_EQ(page.headers["content-security-policy"], "script-src 'self'");
  auto js = http(bridge_->port(), "GET", "/assets/app.js", {});
  ASSERT_EQ(js.status, 200);
  EXPECT_EQ(js.body, std::string("\x1b\x00\x01", 3));
  EXPECT_EQ(js.headers["content-encoding"], "br");
  EXPECT_EQ(http(bridge_->port(), "GET", "/missing.png", {}).status, 404);
  std::lock_guard lock(m);
  EXPECT_EQ(asked.front(), "/?token=whatever");  // the target as sent
}

TEST_F(BridgeTest, EmittedEventsArriveOverTheWebSocket) {
  auto ws = core::WsClient::connect(events_url(), ws_options());
  ASSERT_TRUE(ws.has_value()) << ws.error().message;
  ASSERT_TRUE(test::eventually([&] { return bridge_->event_sessions() == 1; }));
  AppHandle h = app_->handle();
  ASSERT_TRUE(h.emit("settings-changed", "null").has_value());
  ASSERT_TRUE(h.emit("notification-action", R"({"kind":"open-note","url":"abc"})").has_value());
  auto first = (*ws)->receive(10s);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(Json::parse(first->data), Json::parse(R"({"event":"settings-changed","payload":null})"));
  auto second = (*ws)->receive(10s);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(Json::parse(second->data),
            Json::parse(R"({"event":"notification-action","payload":{"kind":"open-note","url":"abc"}})"));
  // Closed sessions are forgotten.
  ASSERT_TRUE((*ws)->close().has_value());
  EXPECT_TRUE(test::eventually([&] { return bridge_->event_sessions() == 0; }));
  EXPECT_TRUE(h.emit("settings-changed", "null").has_value());
}

TEST_F(BridgeTest, TheEventStreamChecksTokenOriginAndWindow) {
  struct Case {
    const char* name;
    std::string query;
    bool origin;
    int status;
  };
  const std::string token = bridge_->token();
  const Case cases[] = {
      {"no token", "?window=main", true, 401},
      {"wrong token", "?token=" + std::string(64, 'a') + "&window=main", true, 401},
      {"no Origin", "?token=" + token + "&window=main", false, 403},
      {"no window", "?token=" + token, true, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> h = {{"Upgrade", "websocket"},
                                                          {"Connection", "Upgrade"},
                                                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                          {"Sec-WebSocket-Version", "13"}};
    if (c.origin) h.emplace_back("Origin", bridge_->origin());
    EXPECT_EQ(http(bridge_->port(), "GET", "/events" + c.query, h).status, c.status);
  }
  // An opening handshake that passes every check but carries no valid key.
  for (const char* key : {"", "not-base64", "AAAAAAAAAAAAAAAAAAAA"}) {
    SCOPED_TRACE(key);
    auto c = test::RawWsClient::connect(bridge_->port(), "/events?token=" + token + "&window=main", std::string(key),
                                        "Origin: " + bridge_->origin() + "\r\n");
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->response.status, 400);
  }
  EXPECT_EQ(bridge_->event_sessions(), 0u);
  // The header form works for clients that can send one.
  auto o = ws_options();
  o.headers.emplace_back("Authorization", "Bearer " + token);
  o.headers.emplace_back("X-Quelby-Window", "main");
  auto ws = core::WsClient::connect("ws://127.0.0.1:" + std::to_string(bridge_->port()) + "/events", o);
  ASSERT_TRUE(ws.has_value()) << ws.error().message;
  EXPECT_TRUE(test::eventually([&] { return bridge_->event_sessions() == 1; }));
}

TEST_F(BridgeTest, AFloodFromTheClientDoesNotBreakTheBridge) {
  auto flood = core::WsClient::connect(events_url(), ws_options());
  ASSERT_TRUE(flood.has_value()) << flood.error().message;
  auto listener = core::WsClient::connect(events_url(), ws_options());
  ASSERT_TRUE(listener.has_value()) << listener.error().message;
  ASSERT_TRUE(test::eventually([&] { return bridge_->event_sessions() == 2; }));
  const std::string junk(4096, 'j');
  for (int i = 0; i < 2000; ++i) {
    if (!(*flood)->send_text(junk).has_value()) break;  // being dropped is fine too
  }
  ASSERT_TRUE(app_->handle().emit("after-flood", "1").has_value());
  auto got = (*listener)->receive(10s);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(Json::parse(got->data), Json::parse(R"({"event":"after-flood","payload":1})"));
  EXPECT_EQ(invoke("echo", "[1]").status, 200);
}

TEST_F(BridgeTest, TheUrlFileIsPrivateAndGoesAtStop) {
  const fs::path file = tmp_.path() / "bridge-url";
  ASSERT_EQ(bridge_->url_file(), file);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::read_file(file), bridge_->url() + "\n");
  const std::string prefix = "http://127.0.0.1:" + std::to_string(bridge_->port()) + "/?token=";
  ASSERT_TRUE(bridge_->url().starts_with(prefix));
  EXPECT_EQ(bridge_->url().substr(prefix.size()), bridge_->token());
  bridge_->stop();
  EXPECT_FALSE(fs::exists(file));
  bridge_->stop();  // idempotent
}

TEST_F(BridgeTest, AStaleWideUrlFileIsReplacedNotReused) {
  bridge_.reset();
  const fs::path file = tmp_.path() / "bridge-url";
  test::write_file(file, "http://127.0.0.1:1/?token=old\n");
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  start({});
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::read_file(file), bridge_->url() + "\n");
}

TEST_F(BridgeTest, PrintsOneUrlLineWhenAsked) {
  BridgeOptions o;
  o.print_url = true;
  testing::internal::CaptureStdout();
  start(std::move(o));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "bridge: " + bridge_->url() + "\n");
}

TEST(BridgeToken, FreshRandomHexEachTime) {
  auto a = make_bridge_token();
  auto b = make_bridge_token();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(BridgeToken, ComparisonIsExact) {
  const std::string t(64, 'a');
  struct Case {
    std::string other;
    bool equal;
  } cases[] = {{t, true}, {std::string(63, 'a') + "b", false}, {std::string(63, 'a'), false},
               {t + "a", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(tokens_equal(c.other, t), c.equal) << c.other;
  EXPECT_FALSE(tokens_equal("", ""));
}

}  // namespace
}  // namespace quelby::host
