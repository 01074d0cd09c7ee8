// The HTTP server under load and misuse: answers given later, several I/O
// threads, the cap on connections, slow and silent clients, WebSocket
// clients that stop reading or send huge frames, and the stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/http_server.h"
#include "fakes/raw_http.h"
#include "support/test_support.h"

namespace quelby::core {
namespace {

using namespace std::chrono_literals;
using test::kWaitLimit;
using test::raw_request;
using test::RawConnection;

// Responders the test answers when it chooses.
struct ParkedAnswers {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<ServerRequest, Responder>> parked;

  void park(ServerRequest req, Responder r) {
    {
      std::lock_guard lk(mu);
      parked.emplace_back(std::move(req), std::move(r));
    }
    cv.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kWaitLimit, [&] { return parked.size() >= n; });
  }
  std::deque<std::pair<ServerRequest, Responder>> take() {
    std::lock_guard lk(mu);
    return std::exchange(parked, {});
  }
};

std::unique_ptr<HttpServer> load_server(HttpServer::DeferredHandler handler, HttpServerOptions opts = {},
                                        std::vector<WsRoute> routes = {}) {
  auto s = HttpServer::start(std::move(opts), std::move(handler), std::move(routes));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return s ? std::move(*s) : nullptr;
}

std::string load_thread_name() {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// A raw socket connected to 127.0.0.1:port, or -1.
int load_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(HttpServerDeferred, ManyAnswersOweNoThreadAndArriveWhenGiven) {
  constexpr std::size_t kInFlight = 300;
  ParkedAnswers parked;
  HttpServerOptions opts;
  opts.threads = 1;
  auto server = load_server([&](ServerRequest req, Responder r) { parked.park(std::move(req), std::move(r)); }, opts);
  ASSERT_TRUE(server);
  const std::size_t threads_before = test::thread_count();
  std::vector<RawConnection> clients;
  for (std::size_t i = 0; i < kInFlight; ++i) {
    auto c = RawConnection::connect(server->port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send("GET /n/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    clients.push_back(std::move(*c));
  }
  // One handler thread, yet every request is in the handler's hands at once.
  ASSERT_TRUE(parked.wait_for(kInFlight));
  EXPECT_LT(test::thread_count(), threads_before + 10);
  auto all = parked.take();
  std::jthread answerer([&] {
    for (auto& [req, r] : all) EXPECT_TRUE(r.respond(ServerResponse::text(200, "for " + req.path)));
  });
  for (std::size_t i = 0; i < kInFlight; ++i) {
    auto res = clients[i].read_response(kWaitLimit);
    ASSERT_TRUE(res) << i << ": " << res.error().message;
    EXPECT_EQ(res->body, "for /n/" + std::to_string(i));
  }
}

TEST(HttpServerDeferred, TheFirstAnswerCountsAndADroppedResponderAnswers500) {
  ParkedAnswers parked;
  auto server = load_server([&](ServerRequest req, Responder r) {
    if (req.path == "/twice") {
      EXPECT_TRUE(r.respond(ServerResponse::text(200, "first")));
      EXPECT_TRUE(r.answered());
      EXPECT_FALSE(r.respond(ServerResponse::text(201, "second")));
      return;
    }
    if (req.path == "/never") return;  // the responder goes out of scope unanswered
    parked.park(std::move(req), std::move(r));
  });
  ASSERT_TRUE(server);
  auto twice = raw_request(server->port(), "GET", "/twice");
  ASSERT_TRUE(twice) << twice.error().message;
  EXPECT_EQ(twice->status, 200);
  EXPECT_EQ(twice->body, "first");

  auto never = raw_request(server->port(), "GET", "/never");
  ASSERT_TRUE(never) << never.error().message;
  EXPECT_EQ(never->status, 500);

  // Copies share one answer: the last copy dropped unanswered answers.
  auto conn = RawConnection::connect(server->port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->send("GET /kept HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(parked.wait_for(1));
  {
    auto held = parked.take();
    Responder copy = held.front().second;
    held.clear();
    EXPECT_FALSE(copy.answered());
  }
  auto dropped = conn->read_response(kWaitLimit);
  ASSERT_TRUE(dropped) << dropped.error().message;
  EXPECT_EQ(dropped->status, 500);
  // The connection is still good for the next request.
  ASSERT_TRUE(conn->send("GET /twice HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto next = conn->read_response(kWaitLimit);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "first");
}

TEST(HttpServerDeferred, AHandlerThatThrowsAnswers500) {
  auto server = load_server([](ServerRequest, Responder) { throw std::runtime_error("boom"); });
  ASSERT_TRUE(server);
  auto res = raw_request(server->port(), "GET", "/");
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 500);
}

TEST(HttpServerThreads, QuickHandlersRunOnTheIoThreadsTheOthersOnThePool) {
  HttpServerOptions opts;
  opts.name = "ldsrv";
  opts.handler_place = [](const ServerRequest& r) {
    return r.path == "/quick" ? HandlerPlace::IoThread : HandlerPlace::Pool;
  };
  auto server = load_server(
      [](ServerRequest, Responder r) { r.respond(ServerResponse::text(200, load_thread_name())); }, opts);
  ASSERT_TRUE(server);
  EXPECT_GE(server->io_threads(), 2u);
  auto quick = raw_request(server->port(), "GET", "/quick");
  auto slow = raw_request(server->port(), "GET", "/slow");
  ASSERT_TRUE(quick && slow);
  EXPECT_EQ(quick->body.rfind("ldsrv-io", 0), 0u) << quick->body;
  EXPECT_EQ(slow->body.rfind("ldsrv-", 0), 0u) << slow->body;
  EXPECT_NE(slow->body.rfind("ldsrv-io", 0), 0u) << slow->body;
}

// Left to itself the server starts an I/O thread per processor the process
// may use, not per processor online.
TEST(HttpServerThreads, IoThreadsFollowTheProcessorsTheProcessMayUse) {
  const bool ran = test::run_on_processors(3, [] {
    HttpServerOptions opts;
    opts.io_threads = 0;
    auto server = load_server([](ServerRequest, Responder r) { r.respond(ServerResponse::text(200, "")); }, opts);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->io_threads(), 3u);
  });
  if (!ran) GTEST_SKIP() << "this process may use fewer than three processors";
}

// Whether the I/O threads share the work or take turns (the other one then
// sleeps until the held one has held it past the relief time, and hands the
// work back once it is let go).
TEST(HttpServerThreads, ABlockedIoThreadDoesNotHoldTheOtherConnections) {
  for (const std::optional<std::chrono::milliseconds> relief : {std::optional<std::chrono::milliseconds>(), {5ms}}) {
    SCOPED_TRACE(relief ? "taking turns" : "sharing");
    test::Gate release;
    std::promise<void> blocked;
    std::atomic<bool> first{true};
    HttpServerOptions opts;
    opts.name = "bksrv";
    opts.io_threads = 2;
    opts.io_relief_after = relief;
    opts.handler_place = [](const ServerRequest&) { return HandlerPlace::IoThread; };
    auto server = load_server(
        [&](ServerRequest req, Responder r) {
          if (req.path == "/block" && first.exchange(false)) {
            blocked.set_value();
            release.wait();
          }
          r.respond(ServerResponse::text(200, req.path == "/who" ? load_thread_name() : req.path));
        },
        opts);
    ASSERT_TRUE(server);
    auto holder = std::async(std::launch::async, [&] { return raw_request(server->port(), "GET", "/block"); });
    ASSERT_EQ(blocked.get_future().wait_for(kWaitLimit), std::future_status::ready);
    // One I/O thread is held; new connections land on the other, while it
    // is still held.
    for (int i = 0; i < 8; ++i) {
      auto res = raw_request(server->port(), "GET", "/free");
      if (!res) release.open();
      ASSERT_TRUE(res) << res.error().message;
      EXPECT_EQ(res->body, "/free");
    }
    EXPECT_EQ(holder.wait_for(0s), std::future_status::timeout) << "the held handler was let go first";
    release.open();
    auto held = holder.get();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->body, "/block");
    if (!relief) continue;
    // The first I/O thread has the work again; the other waits for the next
    // handler that holds it.
    auto conn = RawConnection::connect(server->port());
    ASSERT_TRUE(conn) << conn.error().message;
    std::vector<std::string> served_on;
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(conn->send("GET /who HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto res = conn->read_response(kWaitLimit);
      ASSERT_TRUE(res) << res.error().message;
      served_on.push_back(res->body);
    }
    EXPECT_EQ(std::vector<std::string>(served_on.begin() + 10, served_on.end()), std::vector<std::string>(10, "bksrv-io0"))
        << ::testing::PrintToString(served_on);
  }
}

// Taking turns, quick requests wake no second I/O thread: while no handler
// holds one past the relief time, the same one serves request after request
// on every connection (sharing the work, they change hands every few
// requests).
TEST(HttpServerThreads, IoThreadsTakingTurnsServeQuickRequestsOnOne) {
  HttpServerOptions opts;
  opts.name = "ttsrv";
  opts.io_threads = 2;
  opts.io_relief_after = std::chrono::hours(1);
  opts.handler_place = [](const ServerRequest&) { return HandlerPlace::IoThread; };
  auto server = load_server([](ServerRequest, Responder r) { r.respond(ServerResponse::text(200, load_thread_name())); },
                            opts);
  ASSERT_TRUE(server);
  std::vector<std::string> served_on;
  for (int c = 0; c < 4; ++c) {
    auto conn = RawConnection::connect(server->port());
    ASSERT_TRUE(conn) << conn.error().message;
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(conn->send("GET /q HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto res = conn->read_response(kWaitLimit);
      ASSERT_TRUE(res) << res.error().message;
      ASSERT_TRUE(res->body.starts_with("ttsrv-io")) << res->body;
      served_on.push_back(res->body);
    }
  }
  EXPECT_EQ(std::set<std::string>(served_on.begin(), served_on.end()).size(), 1u)
      << ::testing::PrintToString(served_on);
}

// Handlers that may block run on an I/O thread only while another stays free.
TEST(HttpServerThreads, HandlersThatMayBlockLeaveOneIoThreadFree) {
  test::Gate release;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> blocked_on;
  HttpServerOptions opts;
  opts.name = "spsrv";
  opts.io_threads = 2;
  opts.handler_place = [](const ServerRequest& r) {
    return r.path == "/quick" ? HandlerPlace::IoThread : HandlerPlace::IoThreadSparingOne;
  };
  auto server = load_server(
      [&](ServerRequest req, Responder r) {
        if (req.path == "/block") {
          {
            std::lock_guard lk(mu);
            blocked_on.push_back(load_thread_name());
          }
          cv.notify_all();
          release.wait(kWaitLimit);
        }
        r.respond(ServerResponse::text(200, load_thread_name()));
      },
      opts);
  ASSERT_TRUE(server);
  auto blocked = [&](std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kWaitLimit, [&] { return blocked_on.size() >= n; });
  };
  auto first = std::async(std::launch::async, [&] { return raw_request(server->port(), "GET", "/block"); });
  ASSERT_TRUE(blocked(1));
  auto second = std::async(std::launch::async, [&] { return raw_request(server->port(), "GET", "/block"); });
  ASSERT_TRUE(blocked(2));
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(blocked_on[0].starts_with("spsrv-io")) << blocked_on[0];
    // One I/O thread is held already: the second goes to the pool.
    EXPECT_TRUE(blocked_on[1].starts_with("spsrv-") && !blocked_on[1].starts_with("spsrv-io")) << blocked_on[1];
  }
  // The free I/O thread still serves.
  auto quick = raw_request(server->port(), "GET", "/quick");
  ASSERT_TRUE(quick) << quick.error().message;
  EXPECT_TRUE(quick->body.starts_with("spsrv-io")) << quick->body;
  release.open();
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  // Once it is given back, the next such handler takes an I/O thread again.
  auto after = raw_request(server->port(), "GET", "/other");
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_TRUE(after->body.starts_with("spsrv-io")) << after->body;
}

TEST(HttpServerLimits, AtTheCapTheConnectionIdleLongestMakesRoom) {
  ParkedAnswers parked;
  HttpServerOptions opts;
  opts.max_connections = 4;
  // A connection counts as idle once the server is done with its answer,
  // which a second I/O thread may do after the client already read it and
  // the next connection was served: with one, each is done before the next
  // connection is accepted.
  opts.io_threads = 1;
  auto server = load_server(
      [&](ServerRequest req, Responder r) {
        if (req.path == "/park") return parked.park(std::move(req), std::move(r));
        r.respond(ServerResponse::text(200, "ok " + req.path));
      },
      opts);
  ASSERT_TRUE(server);
  // Each answered and kept, one after another, so the order of idleness is known.
  std::vector<RawConnection> idle;
  for (int i = 0; i < 4; ++i) {
    auto c = RawConnection::connect(server->port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c->read_response(kWaitLimit));
    idle.push_back(std::move(*c));
  }
  auto fresh = raw_request(server->port(), "GET", "/x");
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(fresh->status, 200);
  EXPECT_TRUE(idle[0].wait_closed(kWaitLimit)) << "the oldest idle connection goes first";
  // The others are still good for their next request.
  ASSERT_TRUE(idle[1].send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto again = idle[1].read_response(kWaitLimit);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->body, "ok /again");

  // With every place owed an answer, a new connection waits to be accepted
  // with its request, and is answered once a place comes free.
  for (auto& c : idle) c.close();
  ASSERT_TRUE(test::eventually([&] { return server->open_connections() == 0; }));
  std::vector<RawConnection> busy;
  for (int i = 0; i < 4; ++i) {
    auto c = RawConnection::connect(server->port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send("GET /park HTTP/1.1\r\nHost: x\r\n\r\n"));
    busy.push_back(std::move(*c));
  }
  ASSERT_TRUE(parked.wait_for(4));
  auto waiting = RawConnection::connect(server->port());
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(waiting->send("GET /waited HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_LE(server->open_connections(), 4u);
  for (auto& [req, r] : parked.take()) r.respond(ServerResponse::text(200, "late"));
  for (auto& c : busy) {
    auto res = c.read_response(kWaitLimit);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, "late");
  }
  auto waited = waiting->read_response(kWaitLimit);
  ASSERT_TRUE(waited) << waited.error().message;
  EXPECT_EQ(waited->body, "ok /waited");
}

TEST(HttpServerLimits, AtTheCapARequestOnItsWayIsNeverClosedButASilentConnectionIsAfterAWhile) {
  HttpServerOptions opts;
  opts.max_connections = 2;
  opts.header_timeout = 10min;  // nothing but the cap may close them
  opts.idle_timeout = 10min;
  opts.slow_head_grace = 10min;  // the head on its way is within its time
  auto server = load_server([](ServerRequest req, Responder r) { r.respond(ServerResponse::text(200, req.path)); },
                            opts);
  ASSERT_TRUE(server);
  // The older one has begun its request; the younger has sent nothing.
  auto started = RawConnection::connect(server->port());
  ASSERT_TRUE(started);
  ASSERT_TRUE(started->send("GET /started HTTP/1.1\r\nHo"));
  ASSERT_TRUE(test::eventually([&] { return server->open_connections() == 1; }));
  auto silent = RawConnection::connect(server->port());
  ASSERT_TRUE(silent);
  ASSERT_TRUE(test::eventually([&] { return server->open_connections() == 2; }));

  auto fresh = raw_request(server->port(), "GET", "/fresh");
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(fresh->body, "/fresh");
  EXPECT_TRUE(silent->wait_closed(kWaitLimit));
  EXPECT_EQ(silent->pending(), "");
  ASSERT_TRUE(started->send("st: x\r\n\r\n"));
  auto res = started->read_response(kWaitLimit);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "/started");
}

// Clients that trickle their heads cannot hold every place: at the cap the
// head that has lagged longest is closed and a complete request on a new
// connection is served.
TEST(HttpServerLimits, AtTheCapAHeadThatLagsIsClosedForACompleteRequest) {
  HttpServerOptions opts;
  opts.max_connections = 4;
  opts.header_timeout = 10min;  // only the cap may close them
  opts.idle_timeout = 10min;
  opts.slow_head_grace = 100ms;
  auto server = load_server([](ServerRequest req, Responder r) { r.respond(ServerResponse::text(200, req.path)); },
                            opts);
  ASSERT_TRUE(server);
  std::vector<RawConnection> slow;
  for (int i = 0; i < 4; ++i) {
    auto c = RawConnection::connect(server->port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send("GET /slow HTTP/1.1\r\nHo"));
    ASSERT_TRUE(test::eventually([&] { return server->open_connections() == static_cast<std::size_t>(i + 1); }));
    slow.push_back(std::move(*c));
  }
  auto fresh = raw_request(server->port(), "GET", "/fresh");
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(fresh->body, "/fresh");
  EXPECT_TRUE(slow[0].wait_closed(kWaitLimit)) << "the head that began first goes first";
  // A head that completes late is still answered.
  ASSERT_TRUE(slow[3].send("st: x\r\n\r\n"));
  auto late = slow[3].read_response(kWaitLimit);
  ASSERT_TRUE(late) << late.error().message;
  EXPECT_EQ(late->body, "/slow");
}

TEST(HttpServerLimits, AtTheCapALaggingHeadGoesBeforeAnIdleConnection) {
  HttpServerOptions opts;
  opts.max_connections = 5;
  opts.io_threads = 1;  // one thread sees every connection's bytes in order
  opts.header_timeout = 10min;
  opts.idle_timeout = 10min;
  opts.slow_head_grace = 0ms;
  auto server = load_server([](ServerRequest req, Responder r) { r.respond(ServerResponse::text(200, req.path)); },
                            opts);
  ASSERT_TRUE(server);
  auto answered = [&](const char* path) {
    auto c = RawConnection::connect(server->port());
    EXPECT_TRUE(c);
    EXPECT_TRUE(c->send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto res = c->read_response(kWaitLimit);
    EXPECT_TRUE(res && res->body == path);
    return std::move(*c);
  };
  // Idle longest of all: answered before any head began.
  RawConnection idle = answered("/idle");
  std::vector<RawConnection> slow;
  for (int i = 0; i < 3; ++i) {
    auto c = RawConnection::connect(server->port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send("GET /slow HTTP/1.1\r\nHo"));
    slow.push_back(std::move(*c));
  }
  // Its answer comes after the heads' first bytes were read.
  RawConnection probe = answered("/probe");
  ASSERT_EQ(server->open_connections(), 5u);
  auto fresh = raw_request(server->port(), "GET", "/fresh");
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_TRUE(slow[0].wait_closed(kWaitLimit));
  ASSERT_TRUE(idle.send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto again = idle.read_response(kWaitLimit);
  ASSERT_TRUE(again) << "the idle connection was closed before the lagging head";
  EXPECT_EQ(again->body, "/again");
}

TEST(HttpServerLimits, AHeadSentByteByByteIsCutOffByTheHeaderTimeout) {
  HttpServerOptions opts;
  opts.header_timeout = 200ms;
  opts.idle_timeout = 10min;  // so only the header time-out can close it
  opts.read_timeout = 10min;
  auto server = load_server([](ServerRequest, Responder r) { r.respond(ServerResponse::text(200, "ok")); }, opts);
  ASSERT_TRUE(server);
  auto slow = RawConnection::connect(server->port());
  ASSERT_TRUE(slow);
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  bool closed = false;
  for (std::size_t i = 0; i < head.size() && !closed; ++i) {
    if (!slow->send(head.substr(i, 1))) break;
    // Each byte comes later than the last; the whole head never completes
    // within the header time-out.
    closed = slow->wait_closed(50ms);
  }
  EXPECT_TRUE(closed || slow->wait_closed(kWaitLimit));
  EXPECT_EQ(slow->pending(), "");
  // A real client is still answered.
  auto res = raw_request(server->port(), "GET", "/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(HttpServerLimits, ABurstOfTenThousandConnectionsLeavesRoomForARealClient) {
  constexpr std::size_t kBurst = 10'000;
  const std::size_t limit = test::raise_descriptor_limit(kBurst + 2'000);
  HttpServerOptions opts;
  opts.max_connections = 256;
  auto server = load_server([](ServerRequest, Responder r) { r.respond(ServerResponse::text(200, "ok")); }, opts);
  ASSERT_TRUE(server);
  const std::size_t before = test::resident_bytes();
  // The oldest of the client's own sockets are closed as the burst goes on:
  // the silent ones the server holds at its cap wait for a while before it
  // closes them, and the others wait to be accepted.
  const std::size_t keep = std::min<std::size_t>(500, limit > 1'500 ? limit - 1'000 : 500);
  std::deque<int> open;
  std::size_t connected = 0;
  for (std::size_t i = 0; i < kBurst; ++i) {
    int fd = load_connect(server->port());
    if (fd >= 0) {
      ++connected;
      open.push_back(fd);
    }
    while (open.size() > keep) {
      ::close(open.front());
      open.pop_front();
    }
  }
  EXPECT_GT(connected, kBurst / 2);
  // Closes of the connections that made room may still be on their way.
  EXPECT_TRUE(test::eventually([&] { return server->open_connections() <= opts.max_connections + 1; }))
      << server->open_connections();
  auto res = raw_request(server->port(), "GET", "/real");
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  for (int fd : open) ::close(fd);
  ASSERT_TRUE(test::eventually([&] { return server->open_connections() == 0; }));
  EXPECT_LT(test::resident_bytes(), before + (64u << 20));
}

// ---- WebSocket ------------------------------------------------------------------

constexpr std::string_view kLoadUpgrade =
    "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

struct LoadWsFixture : ::testing::Test {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<WsSession> session;
  std::optional<std::uint16_t> close_code;
  std::unique_ptr<HttpServer> server;

  void start(HttpServerOptions opts) {
    WsRoute route;
    route.path = "/ws";
    route.on_open = [this](const std::shared_ptr<WsSession>& s, const ServerRequest&) {
      s->set_on_message([](const WsServerMessage&) {});
      s->set_on_close([this](std::uint16_t code, const std::string&) {
        std::lock_guard lk(mu);
        close_code = code;
        cv.notify_all();
      });
      std::lock_guard lk(mu);
      session = s;
      cv.notify_all();
    };
    server = load_server([](ServerRequest, Responder r) { r.respond(ServerResponse::text(404, "")); }, opts, {route});
  }

  // A client that upgrades and then reads nothing more.
  RawConnection upgraded() {
    auto c = RawConnection::connect(server->port());
    EXPECT_TRUE(c);
    EXPECT_TRUE(c->send(kLoadUpgrade));
    EXPECT_TRUE(c->wait_for_text("\r\n\r\n", kWaitLimit));
    EXPECT_NE(c->pending().find(" 101 "), std::string::npos) << c->pending();
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, kWaitLimit, [&] { return session != nullptr; }));
    return std::move(*c);
  }

  std::optional<std::uint16_t> wait_close() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, kWaitLimit, [&] { return close_code.has_value(); });
    return close_code;
  }
};

TEST_F(LoadWsFixture, AClientThatStopsReadingIsDisconnectedPastTheQueueLimit) {
  HttpServerOptions opts;
  opts.max_ws_queue_bytes = 1 << 20;
  start(opts);
  ASSERT_TRUE(server);
  auto client = upgraded();
  const std::size_t before = test::resident_bytes();
  const std::string message(64 * 1024, 'x');
  std::size_t sent = 0;
  // Bounded: far more than the queue limit and the sockets' buffers hold.
  while (sent < 8'192 && session->send_text(message)) ++sent;
  EXPECT_LT(sent, 8'192u) << "sends must be refused once the queue is full";
  auto code = wait_close();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1006);
  EXPECT_FALSE(session->is_open());
  EXPECT_FALSE(session->send_text("more"));
  EXPECT_TRUE(client.wait_closed(kWaitLimit * 3));
  EXPECT_LT(test::resident_bytes(), before + (64u << 20));
}

TEST_F(LoadWsFixture, AHundredMegabyteFrameEndsTheSessionWithoutBeingRead) {
  start({});
  ASSERT_TRUE(server);
  auto client = upgraded();
  const std::size_t before = test::resident_bytes();
  // A masked text frame announcing 100 MB, then the first megabytes of it.
  const std::uint64_t length = 100ull << 20;
  std::string head = "\x81\xff";
  for (int i = 7; i >= 0; --i) head.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  head += std::string("\x01\x02\x03\x04", 4);
  ASSERT_TRUE(client.send(head));
  const std::string chunk(1 << 20, 'a');
  for (int i = 0; i < 8; ++i) {
    if (!client.send(chunk)) break;  // the server may have closed already
  }
  auto code = wait_close();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1009);
  EXPECT_TRUE(client.wait_closed(kWaitLimit));
  EXPECT_LT(test::resident_bytes(), before + (64u << 20));
}

// ---- stop -----------------------------------------------------------------------

TEST(HttpServerStop, OwedAnswersGetTheStopAnswerAndLateOnesAreDropped) {
  ParkedAnswers parked;
  test::Gate release;
  test::Gate stuck_entered;
  HttpServerOptions opts;
  opts.stop_response = ServerResponse::text(503, "going away");
  opts.stop_deadline = 500ms;
  auto server = load_server(
      [&](ServerRequest req, Responder r) {
        if (req.path == "/stuck") {
          // A handler that does not return in time: the stop is still bounded.
          stuck_entered.open();
          release.wait();
          r.respond(ServerResponse::text(200, "too late"));
          return;
        }
        parked.park(std::move(req), std::move(r));
      },
      opts);
  ASSERT_TRUE(server);
  std::vector<RawConnection> clients;
  for (int i = 0; i < 5; ++i) {
    auto c = RawConnection::connect(server->port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send("GET /p HTTP/1.1\r\nHost: x\r\n\r\n"));
    clients.push_back(std::move(*c));
  }
  auto stuck = RawConnection::connect(server->port());
  ASSERT_TRUE(stuck);
  ASSERT_TRUE(stuck->send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(parked.wait_for(5));
  ASSERT_TRUE(stuck_entered.wait(kWaitLimit));
  server->stop();
  release.open();
  auto late = parked.take();
  for (auto& [req, r] : late) EXPECT_FALSE(r.respond(ServerResponse::text(200, "late")));
  for (auto& c : clients) {
    auto res = c.read_response(kWaitLimit);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->body, "going away");
    EXPECT_TRUE(c.wait_closed(kWaitLimit));
  }
  auto res = stuck->read_response(kWaitLimit);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 503);
  EXPECT_FALSE(RawConnection::connect(server->port()));
}

// One I/O thread answering one request after another: a handler that does
// not return holds it, yet the stop keeps its bound for every client.
TEST(HttpServerStop, AHandlerHoldingTheOnlyIoThreadDoesNotHoldTheStop) {
  // Shared with the handler: the stop leaves its thread running past the test.
  auto release = std::make_shared<test::Gate>();
  auto entered = std::make_shared<test::Gate>();
  struct OpenAtEnd {
    std::shared_ptr<test::Gate> gate;
    ~OpenAtEnd() { gate->open(); }
  } open_at_end{release};
  HttpServerOptions opts;
  opts.io_threads = 1;
  opts.threads = 1;
  opts.stop_deadline = 300ms;
  opts.stop_response = ServerResponse::text(503, "going away");
  opts.handler_place = [](const ServerRequest&) { return HandlerPlace::IoThread; };
  auto server = load_server(
      [release, entered](ServerRequest req, Responder r) {
        if (req.path == "/stuck") {
          entered->open();
          release->wait(std::chrono::seconds(30));
        }
        r.respond(ServerResponse::text(200, "answered " + req.path));
      },
      opts);
  ASSERT_TRUE(server);
  const std::uint16_t port = server->port();
  auto idle = RawConnection::connect(port);  // answered, then kept open
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle->read_response(kWaitLimit));
  auto stuck = RawConnection::connect(port);
  ASSERT_TRUE(stuck);
  ASSERT_TRUE(stuck->send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered->wait(kWaitLimit));
  // Its request waits behind the held thread, not yet read.
  auto behind = RawConnection::connect(port);
  ASSERT_TRUE(behind);
  ASSERT_TRUE(behind->send("GET /behind HTTP/1.1\r\nHost: x\r\n\r\n"));

  const auto began = std::chrono::steady_clock::now();
  server->stop();
  // Returned with the handler still running (it waits far longer otherwise).
  EXPECT_LT(std::chrono::steady_clock::now() - began, kWaitLimit);
  auto res = stuck->read_response(kWaitLimit);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "going away");
  EXPECT_TRUE(stuck->wait_closed(kWaitLimit));
  EXPECT_TRUE(idle->wait_closed(kWaitLimit));
  EXPECT_TRUE(behind->wait_closed(kWaitLimit));
  EXPECT_FALSE(RawConnection::connect(port));
  // The port is free for a successor at once.
  HttpServerOptions next;
  next.port = port;
  auto successor = load_server([](ServerRequest, Responder r) { r.respond(ServerResponse::text(200, "next")); }, next);
  ASSERT_TRUE(successor);
  auto fresh = raw_request(port, "GET", "/");
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(fresh->body, "next");
}

TEST(HttpServerStop, AHandlerMayStopItsOwnServerAndStillAnswer) {
  struct Case {
    const char* name;
    bool deferred;
    bool answer_first;
  };
  for (const Case c : {Case{"sync handler", false, false}, Case{"deferred, stop then answer", true, false},
                       Case{"deferred, answer then stop", true, true}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<HttpServer> server;
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    auto wait_ready = [&] {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return ready; });
    };
    HttpServerOptions opts;
    Result<std::unique_ptr<HttpServer>> started = fail(ErrorKind::Internal, "not started");
    if (c.deferred) {
      started = HttpServer::start(opts, [&, c](ServerRequest, Responder r) {
        wait_ready();
        if (c.answer_first) r.respond(ServerResponse::text(200, "signed in"));
        server->stop();
        if (!c.answer_first) r.respond(ServerResponse::text(200, "signed in"));
      });
    } else {
      started = HttpServer::start(opts, [&](const ServerRequest&) {
        wait_ready();
        server->stop();
        return ServerResponse::text(200, "signed in");
      });
    }
    ASSERT_TRUE(started);
    server = std::move(*started);
    {
      std::lock_guard lk(mu);
      ready = true;
    }
    cv.notify_all();
    auto res = raw_request(server->port(), "GET", "/callback");
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "signed in");
    EXPECT_TRUE(test::eventually([&] { return !RawConnection::connect(server->port()); }));
    server.reset();  // joins what is left
  }
}

// Answers given from a thread of the test's own, in order.
class LoadLaterAnswers {
public:
  LoadLaterAnswers() : thread_([this](std::stop_token st) { run(st); }) {}
  ~LoadLaterAnswers() {
    thread_.request_stop();
    cv_.notify_all();
  }
  void add(Responder r) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(r));
    }
    cv_.notify_all();
  }

private:
  void run(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (cv_.wait(lk, st, [&] { return !queue_.empty(); })) {
      Responder r = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      r.respond(ServerResponse::text(200, "later"));
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Responder> queue_;
  std::jthread thread_;
};

TEST(HttpServerStop, AStopDuringAFloodIsBoundedAndHoldsNoMemory) {
  auto flood_once = [] {
    LoadLaterAnswers later;
    HttpServerOptions opts;
    opts.stop_deadline = 1s;
    auto server = load_server(
        [&](ServerRequest req, Responder r) {
          // Half answered at once, half a little later from another thread.
          if (req.path == "/now") return (void)r.respond(ServerResponse::text(200, "now"));
          later.add(std::move(r));
        },
        opts);
    if (!server) return;
    std::atomic<bool> go{true};
    std::atomic<std::size_t> answered{0};
    std::vector<std::jthread> clients;
    for (int t = 0; t < 8; ++t) {
      clients.emplace_back([&, t] {
        while (go.load()) {
          auto res = raw_request(server->port(), "GET", t % 2 ? "/now" : "/later", {}, {}, kWaitLimit);
          if (!res) continue;  // refused or closed by the stop
          if (res->status == 200 || res->status == 503) {
            ++answered;
          } else {
            ADD_FAILURE() << "unexpected status " << res->status;
          }
        }
      });
    }
    EXPECT_TRUE(test::eventually([&] { return answered.load() > 200; }));
    server->stop();
    go = false;
    clients.clear();
  };
  flood_once();  // the first run grows the allocator's pools
  const std::size_t before = test::resident_bytes();
  flood_once();
  EXPECT_LT(test::resident_bytes(), before + (32u << 20));
}

// ---- descriptors ---------------------------------------------------------------

TEST(HttpServerDescriptors, EverySocketOfTheServerIsCloseOnExec) {
  WsRoute route;
  route.path = "/ws";
  route.on_open = [](const std::shared_ptr<WsSession>&, const ServerRequest&) {};
  auto server = load_server([](ServerRequest, Responder r) { r.respond(ServerResponse::text(200, "ok")); }, {},
                            {route});
  ASSERT_TRUE(server);
  auto idle = RawConnection::connect(server->port());
  auto ws = RawConnection::connect(server->port());
  ASSERT_TRUE(idle && ws);
  ASSERT_TRUE(ws->send(kLoadUpgrade));
  ASSERT_TRUE(ws->wait_for_text("\r\n\r\n", kWaitLimit));
  ASSERT_TRUE(test::eventually([&] { return server->open_connections() == 2; }));
  std::size_t server_side = 0;
  for (const auto& d : test::tcp_descriptors()) {
    if (d.local_port != server->port()) continue;
    ++server_side;
    EXPECT_TRUE(d.close_on_exec) << "descriptor " << d.fd << (d.listening ? " (listening)" : "");
  }
  EXPECT_EQ(server_side, 3u);  // the listener and two connections
}

}  // namespace
}  // namespace quelby::core
