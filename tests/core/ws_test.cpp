#include "core/ws.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/http_server.h"
#include "fakes/http_fake.h"
#include "fakes/test_cert.h"
#include "fakes/ws_peer.h"
#include "support/test_support.h"

namespace quelby::core {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeHttpServerOptions;
using test::WsScript;
using test::kWaitLimit;

std::unique_ptr<WsClient> must_connect(const std::string& url, WsClientOptions o = {}) {
  auto c = WsClient::connect(url, std::move(o));
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  return c ? std::move(*c) : nullptr;
}

// A listener that never accepts: TCP connects, nothing ever answers.
struct SilentListener {
  int fd = -1;
  std::uint16_t port = 0;
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

TEST(WsClient, EchoesTextAndBinaryAndSendsTheExtraHeaders) {
  FakeHttpServer fake;
  fake.on_websocket("/v1/listen");
  WsClientOptions o;
  o.headers = {{"Authorization", "Token secret-1"}};
  auto c = must_connect(fake.ws_url("/v1/listen?encoding=linear16"), o);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->is_open());
  ASSERT_TRUE(c->send_text("hello"));
  std::string pcm("\x00\x80\x7f\xff", 4);
  ASSERT_TRUE(c->send_binary(pcm));
  auto a = c->receive(kWaitLimit);
  auto b = c->receive(kWaitLimit);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->type, WsMessageType::Text);
  EXPECT_EQ(a->data, "hello");
  EXPECT_EQ(b->type, WsMessageType::Binary);
  EXPECT_EQ(b->data, pcm);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("authorization"), "Token secret-1");
  EXPECT_EQ(reqs[0].query.at("encoding"), "linear16");
}

TEST(WsClient, RejectsMalformedUrls) {
  for (auto url : {"http://127.0.0.1/", "ws://", "ws://:80/", "ws://host:99999/", "ws://user@host/", "ws://h:8x/",
                   "127.0.0.1:80"}) {
    auto c = WsClient::connect(url);
    ASSERT_FALSE(c) << url;
    EXPECT_EQ(c.error().kind, ErrorKind::Invalid) << url;
  }
}

TEST(WsClient, ReportsARefusedConnection) {
  std::uint16_t port = 0;
  {
    auto s = HttpServer::start({}, [](const ServerRequest&) { return ServerResponse::text(200, ""); });
    ASSERT_TRUE(s);
    port = (*s)->port();
  }
  auto c = WsClient::connect("ws://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ErrorKind::Network);
  EXPECT_NE(c.error().message.find("refused"), std::string::npos) << c.error().message;
}

TEST(WsClient, ConnectTimesOutOrIsCancelled) {
  SilentListener silent;
  auto url = "ws://127.0.0.1:" + std::to_string(silent.port) + "/";
  WsClientOptions o;
  o.connect_timeout = 200ms;
  auto c = WsClient::connect(url, o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ErrorKind::Timeout);

  o.connect_timeout = 60s;
  std::stop_source stop;
  std::jthread canceller([&] { stop.request_stop(); });
  auto d = WsClient::connect(url, o, stop.get_token());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, ErrorKind::Cancelled);
}

TEST(WsClient, ChecksTheServerCertificate) {
  auto other = test::make_self_signed_cert({"other.example"}, {});
  ASSERT_TRUE(other);
  FakeHttpServerOptions fo;
  fo.tls = true;
  FakeHttpServer fake(fo);
  fake.on_websocket("/ws");
  ASSERT_EQ(fake.ws_url("/ws").rfind("wss://", 0), 0u);
  test::TempDir dir;
  test::write_file(dir / "ca.pem", fake.ca_pem());

  struct Case {
    std::string name;
    std::string pem;
    std::filesystem::path file;
    bool ok;
  };
  std::vector<Case> cases = {
      {"system store only", "", {}, false},
      {"trusted PEM", fake.ca_pem(), {}, true},
      {"trusted CA file", "", dir / "ca.pem", true},
      {"a different certificate", other->cert_pem, {}, false},
  };
  for (const auto& c : cases) {
    WsClientOptions o;
    o.extra_ca_pem = c.pem;
    o.extra_ca_file = c.file;
    auto client = WsClient::connect(fake.ws_url("/ws"), o);
    if (c.ok) {
      ASSERT_TRUE(client) << c.name << ": " << client.error().message;
      ASSERT_TRUE((*client)->send_text("over tls"));
      auto m = (*client)->receive(kWaitLimit);
      ASSERT_TRUE(m) << c.name;
      EXPECT_EQ(m->data, "over tls");
    } else {
      ASSERT_FALSE(client) << c.name;
      EXPECT_EQ(client.error().kind, ErrorKind::Network) << c.name;
      EXPECT_NE(client.error().message.find("TLS"), std::string::npos) << client.error().message;
    }
  }
}

TEST(WsClient, RefusesACertificateForAnotherHost) {
  auto cert = test::make_self_signed_cert({"other.example"}, {});
  ASSERT_TRUE(cert);
  HttpServerOptions so;
  so.tls_cert_pem = cert->cert_pem;
  so.tls_key_pem = cert->key_pem;
  WsRoute route;
  route.path = "/";
  auto server = HttpServer::start(so, [](const ServerRequest&) { return ServerResponse::text(200, ""); }, {route});
  ASSERT_TRUE(server) << server.error().message;
  WsClientOptions o;
  o.extra_ca_pem = cert->cert_pem;  // trusted, but issued for other.example
  auto c = WsClient::connect("wss://127.0.0.1:" + std::to_string((*server)->port()) + "/", o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ErrorKind::Network);
}

TEST(WsClient, ReceiveTimesOutAndStaysUsable) {
  FakeHttpServer fake;
  fake.on_websocket("/ws");
  auto c = must_connect(fake.ws_url("/ws"));
  ASSERT_TRUE(c);
  auto none = c->receive(50ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::Timeout);

  std::stop_source stop;
  stop.request_stop();
  auto cancelled = c->receive(kWaitLimit, stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::Cancelled);

  ASSERT_TRUE(c->send_text("still here"));
  auto m = c->receive(kWaitLimit);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->data, "still here");
}

TEST(WsClient, EnforcesTheMessageSizeLimit) {
  FakeHttpServer fake;
  fake.on_websocket("/ws");
  WsClientOptions o;
  o.max_message_bytes = 1024;
  auto c = must_connect(fake.ws_url("/ws"), o);
  ASSERT_TRUE(c);

  auto big_send = c->send_text(std::string(2000, 'a'));
  ASSERT_FALSE(big_send);
  EXPECT_EQ(big_send.error().kind, ErrorKind::TooLarge);
  ASSERT_TRUE(c->send_text(std::string(1024, 'b')));
  auto m = c->receive(kWaitLimit);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data.size(), 1024u);

  ASSERT_TRUE(fake.ws_broadcast_text(std::string(2000, 'c')) == 1);
  auto big = c->receive(kWaitLimit);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, ErrorKind::TooLarge);
  EXPECT_FALSE(c->is_open());
}

TEST(WsClient, SeesThePeersCloseCodeOnce) {
  FakeHttpServer fake;
  WsScript script;
  script.greeting = {"hello"};
  script.close_after_greeting = std::pair<std::uint16_t, std::string>{4000, "bye now"};
  fake.on_websocket("/ws", script);
  auto c = must_connect(fake.ws_url("/ws"));
  ASSERT_TRUE(c);
  auto hello = c->receive(kWaitLimit);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->data, "hello");
  auto close = c->receive(kWaitLimit);
  ASSERT_TRUE(close) << close.error().message;
  EXPECT_EQ(close->type, WsMessageType::Close);
  EXPECT_EQ(close->close_code, 4000);
  EXPECT_EQ(close->close_reason, "bye now");
  auto after = c->receive(kWaitLimit);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, ErrorKind::Unavailable);
  auto send = c->send_text("late");
  ASSERT_FALSE(send);
  EXPECT_EQ(send.error().kind, ErrorKind::Unavailable);
}

TEST(WsClient, ReportsALostConnection) {
  // The server's socket closes with no close frame.
  test::FakeWsServer server(
      [](test::WsPeer& peer) {
        if (peer.accept()) peer.drop();
      },
      false);
  auto c = must_connect(server.url("/ws"));
  ASSERT_TRUE(c);
  auto m = c->receive(kWaitLimit);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, ErrorKind::Network);
}

TEST(WsClient, SendsWhileAnotherThreadReceives) {
  FakeHttpServer fake;
  fake.on_websocket("/ws");
  auto c = must_connect(fake.ws_url("/ws"));
  ASSERT_TRUE(c);
  constexpr int kCount = 200;
  std::jthread writer([&] {
    for (int i = 0; i < kCount; ++i) {
      if (!c->send_text(std::to_string(i))) return;
    }
  });
  for (int i = 0; i < kCount; ++i) {
    auto m = c->receive(kWaitLimit);
    ASSERT_TRUE(m) << i;
    ASSERT_EQ(m->data, std::to_string(i));
  }
}

TEST(WsClient, AnswersPingsWhileIdle) {
  HttpServerOptions so;
  so.ws_idle_timeout = 300ms;  // the server pings at half of it and drops a silent peer
  WsRoute route;
  route.path = "/ws";
  route.on_open = [](const std::shared_ptr<WsSession>& s, const ServerRequest&) {
    std::weak_ptr<WsSession> weak = s;
    s->set_on_message([weak](const WsServerMessage& m) {
      if (auto s2 = weak.lock()) s2->send_text(m.data);
    });
  };
  auto server = HttpServer::start(so, [](const ServerRequest&) { return ServerResponse::text(404, ""); }, {route});
  ASSERT_TRUE(server);
  auto c = must_connect("ws://127.0.0.1:" + std::to_string((*server)->port()) + "/ws");
  ASSERT_TRUE(c);
  // Several idle periods pass with nobody receiving or sending.
  auto quiet = c->receive(1200ms);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().kind, ErrorKind::Timeout) << quiet.error().message;
  ASSERT_TRUE(c->send_text("alive"));
  auto m = c->receive(kWaitLimit);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->data, "alive");
}

}  // namespace
}  // namespace quelby::core

namespace quelby::core {
namespace {

// A frame that is only partly there when a receive times out is kept, and
// a close frame without status code reaches the peer as one; the peer's
// answer then arrives as a Close message.
TEST(WsClient, KeepsAPartFrameAcrossTimeOutsAndClosesWithoutACode) {
  std::mutex mu;
  std::condition_variable cv;
  bool rest = false;
  std::optional<test::WsFrame> seen_close;
  const std::string frame = test::ws_text_frame("a message in two pieces");
  test::FakeWsServer server(
      [&](test::WsPeer& peer) {
        ASSERT_TRUE(peer.accept());
        peer.send_raw(frame.substr(0, 7));
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return rest; });
        }
        peer.send_raw(frame.substr(7));
        while (auto f = peer.read()) {
          if (f->kind == test::WsFrame::Kind::Close) {
            std::lock_guard lock(mu);
            seen_close = f;
          }
        }
      },
      false);
  auto c = must_connect(server.url("/"));
  ASSERT_TRUE(c);
  auto early = c->receive(std::chrono::milliseconds(30));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, ErrorKind::Timeout);
  {
    std::lock_guard lock(mu);
    rest = true;
  }
  cv.notify_all();
  auto whole = c->receive(kWaitLimit);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->data, "a message in two pieces");

  ASSERT_TRUE(c->close_without_code());
  EXPECT_FALSE(c->send_text("after the close"));
  auto answer = c->receive(kWaitLimit);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->type, WsMessageType::Close);
  server.stop();
  std::lock_guard lock(mu);
  ASSERT_TRUE(seen_close);
  EXPECT_EQ(seen_close->close_code, std::nullopt);
}

}  // namespace
}  // namespace quelby::core
