/*
 * Runs HttpServer on loopback and compares what a client reads from the socket with what handlers,
 * streams and WebSocket callbacks saw. That server-side code runs on other threads, so results
 * come back through mutex-guarded fields, atomics and promises; these are declared before the
 * server, so they are still alive while it shuts down. Plain HTTP cases use raw connections.
 * WebSocket cases use either raw frames, to control pongs and close answers by hand, or WsClient,
 * which the parameterized fixture runs over both TCP and TLS.
 */
#include "core/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/ws.h"
#include "fakes/raw_http.h"
#include "fakes/raw_ws.h"
#include "fakes/test_cert.h"
#include "support/test_support.h"

namespace quelby::core {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;
using test::raw_request;
using test::kWaitLimit;

// A failed start is recorded with EXPECT, which does not leave the test, and comes back as
// nullptr. Callers therefore need their own ASSERT_TRUE before they touch the pointer.
std::unique_ptr<HttpServer> start_server(HttpServer::Handler handler, HttpServerOptions opts = {},
                                         std::vector<WsRoute> routes = {}) {
  auto s = HttpServer::start(std::move(opts), std::move(handler), std::move(routes));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return s ? std::move(*s) : nullptr;
}

ServerResponse ok_text(const ServerRequest&) { return ServerResponse::text(200, "ok"); }

TEST(HttpServer, HandsTheHandlerADecodedRequest) {
  std::mutex mu;
  ServerRequest seen;
  // The handler's request is copied out under the lock, because the reference belongs to the
  // server's call and the checks below run later on the test thread.
  auto server = start_server([&](const ServerRequest& r) {
    std::lock_guard lk(mu);
    seen = r;
    return ServerResponse::json(201, R"({"ok":true})");
  });
  ASSERT_TRUE(server);
  EXPECT_EQ(server->base_url(), "http://127.0.0.1:" + std::to_string(server->port()));
  // One target packs the decoding cases together: an escaped space in the path, a repeated x,
  // escaped UTF-8 next to a plus, and a flag without a value. The headers repeat one name in two
  // spellings.
  auto res = raw_request(server->port(), "POST", "/a%20b/c?x=1&name=J%C3%BCrgen+K&flag&x=2", "payload",
                         "X-Token: abc\r\nx-multi: one\r\nX-Multi: two\r\n");
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, R"({"ok":true})");
  EXPECT_EQ(res->header("content-type"), "application/json");

  std::lock_guard lk(mu);
  EXPECT_EQ(seen.method, "POST");
  // The target keeps its escapes and query exactly as sent, while path has the query cut off and
  // is decoded: "/a%20b/c?x=1..." gives "/a b/c".
  EXPECT_EQ(seen.target, "/a%20b/c?x=1&name=J%C3%BCrgen+K&flag&x=2");
  EXPECT_EQ(seen.path, "/a b/c");
  EXPECT_EQ(seen.query.at("name"), "J\xC3\xBCrgen K");
  // Of x=1 and x=2 the later one wins, since query holds one value for a name.
  EXPECT_EQ(seen.query.at("x"), "2");
  EXPECT_EQ(seen.query.at("flag"), "");
  EXPECT_EQ(seen.header("x-token"), "abc");
  EXPECT_EQ(seen.header("X-TOKEN"), "abc");
  // Lookup ignores case, so x-multi and X-Multi are one header, with the values joined in the
  // order they arrived.
  EXPECT_EQ(seen.header("X-Multi"), "one, two");
  EXPECT_EQ(seen.header("absent"), "");
  EXPECT_EQ(seen.body, "payload");
  EXPECT_EQ(seen.peer_address, "127.0.0.1");
  EXPECT_NE(seen.peer_port, 0);
}

TEST(HttpServer, PercentDecode) {
  struct Case {
    std::string in;
    bool plus;
    std::string out;
  };
  // The plus flag decides whether '+' means a space, as in a query, or stays itself, as in a path.
  // A '%' without two hex digits after it is copied through, so "%zz%4" comes back unchanged.
  // Decoding is done once: "100%25" ends as "100%".
  for (const auto& c : std::vector<Case>{{"a%20b", false, "a b"},
                                         {"a+b", false, "a+b"},
                                         {"a+b", true, "a b"},
                                         {"%zz%4", false, "%zz%4"},
                                         {"%", false, "%"},
                                         {"100%25", false, "100%"},
                                         {"%2F..%2f", false, "/../"}}) {
    EXPECT_EQ(percent_decode(c.in, c.plus), c.out) << c.in;
  }
}

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  // Counts handler calls across the whole connection, so the number in each body shows the order
  // in which the requests were handled.
  std::atomic<int> n{0};
  auto server = start_server([&](const ServerRequest& r) { return ServerResponse::text(200, r.path + "#" + std::to_string(++n)); });
  ASSERT_TRUE(server);
  auto conn = RawConnection::connect(server->port());
  ASSERT_TRUE(conn);
  for (int i = 1; i <= 3; ++i) {
    // HTTP/1.1 keeps a connection open unless told otherwise, so no Connection header is needed
    // for the next round to reuse it.
    ASSERT_TRUE(conn->send("GET /k HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto res = conn->read_response(kWaitLimit);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, "/k#" + std::to_string(i));
  }
  // Two pipelined requests, answered in order.
  ASSERT_TRUE(conn->send("GET /p1 HTTP/1.1\r\nHost: x\r\n\r\nGET /p2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto a = conn->read_response(kWaitLimit);
  auto b = conn->read_response(kWaitLimit);
  ASSERT_TRUE(a && b);
  // The loop used up counts 1 to 3, so the pipelined pair must get 4 and 5 in that order.
  EXPECT_EQ(a->body, "/p1#4");
  EXPECT_EQ(b->body, "/p2#5");
  EXPECT_TRUE(conn->wait_closed(kWaitLimit)) << "Connection: close must end the connection";
}

TEST(HttpServer, RunsRequestsConcurrentlyOnThePool) {
  constexpr int kThreads = 4;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  HttpServerOptions opts;
  // The pool needs at least kThreads threads here; with fewer, that many handlers could never be
  // inside together and the wait below would run out.
  opts.threads = kThreads;
  auto server = start_server(
      [&](const ServerRequest&) {
        // wait_for gives up the mutex while it waits, which is what lets the other handlers enter
        // and raise the count. The last one to arrive finds the condition already true and does
        // not block.
        std::unique_lock lk(mu);
        ++inside;
        cv.notify_all();
        // Every handler waits until all are inside at once: a server that
        // ran them one by one would time out here.
        bool all = cv.wait_for(lk, kWaitLimit, [&] { return inside >= kThreads; });
        return ServerResponse::text(all ? 200 : 503, "");
      },
      opts);
  ASSERT_TRUE(server);
  std::vector<std::future<int>> results;
  for (int i = 0; i < kThreads; ++i) {
    // std::launch::async gives each request its own thread. The default policy may defer the call
    // until get(), which would send the requests one after another and make the handlers time out.
    results.push_back(std::async(std::launch::async, [&] {
      auto res = raw_request(server->port(), "GET", "/c");
      return res ? res->status : -1;
    }));
  }
  for (auto& f : results) EXPECT_EQ(f.get(), 200);
}

TEST(HttpServer, OversizedRequestsGet413AndTheServerGoesOn) {
  HttpServerOptions opts;
  opts.max_body_bytes = 1024;
  opts.max_header_bytes = 2048;
  std::atomic<int> calls{0};
  auto server = start_server([&](const ServerRequest&) {
    ++calls;
    return ServerResponse::text(200, "ok");
  }, opts);
  ASSERT_TRUE(server);
  std::string big(4096, 'x');
  // Chunk sizes are hexadecimal, so "400" is 1024 bytes. Each chunk alone just fits
  // max_body_bytes, but together they make 2048, so the limit has to be applied to the running
  // total.
  std::string chunked_body = "400\r\n" + std::string(1024, 'y') + "\r\n400\r\n" + std::string(1024, 'y') + "\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
  };
  // The 4096-byte filler exceeds both the 1024-byte body limit and the 2048-byte header limit. In
  // the second case the body never comes, so the answer must be given on the announced length
  // alone; a server that waited for the body would not answer in time.
  std::vector<Case> cases = {
      {"content-length over the limit",
       "POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big},
      {"announced length over the limit, body never sent",
       "POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n"},
      {"chunked body over the limit",
       "POST /u HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body},
      {"headers over the limit", "GET /u HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto conn = RawConnection::connect(server->port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send(c.request));
    auto res = conn->read_response(kWaitLimit);
    ASSERT_TRUE(res) << c.name << ": " << res.error().message;
    EXPECT_EQ(res->status, 413) << c.name;
    // The connection has to end after a 413: the rest of the refused request may still be on its
    // way and must not be read as the start of another one.
    EXPECT_TRUE(conn->wait_closed(kWaitLimit)) << c.name;
  }
  // Refused requests are answered before the handler is reached.
  EXPECT_EQ(calls.load(), 0);
  // Exactly 1024 bytes still passes, so the limit is inclusive, and the four refusals have not
  // harmed the server.
  auto fine = raw_request(server->port(), "POST", "/u", std::string(1024, 'z'));
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200);
}

TEST(HttpServer, MalformedRequestGets400) {
  auto server = start_server(ok_text);
  ASSERT_TRUE(server);
  auto conn = RawConnection::connect(server->port());
  ASSERT_TRUE(conn);
  // The length is not a number, so the server cannot tell where the body ends and has to refuse
  // the request rather than guess.
  ASSERT_TRUE(conn->send("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n"));
  auto res = conn->read_response(kWaitLimit);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 400);
}

TEST(HttpServer, SlowAndIdleClientsAreDroppedAfterTheReadTimeout) {
  HttpServerOptions opts;
  // Three stages of a connection are held to this timeout: a head that is never finished, the
  // pause after an answered request, and a connection that never sends a byte.
  opts.read_timeout = 200ms;
  auto server = start_server(ok_text, opts);
  ASSERT_TRUE(server);

  auto slow = RawConnection::connect(server->port());
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->send("GET / HTTP/1.1\r\nHost: x\r\n"));  // never finishes the head
  EXPECT_TRUE(slow->wait_closed(kWaitLimit));
  // A half-sent request is dropped without a response, so no bytes may be waiting here.
  EXPECT_EQ(slow->pending(), "");

  auto idle = RawConnection::connect(server->port());
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto res = idle->read_response(kWaitLimit);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(idle->wait_closed(kWaitLimit)) << "an idle keep-alive connection must be closed";

  auto silent = RawConnection::connect(server->port());
  ASSERT_TRUE(silent);
  EXPECT_TRUE(silent->wait_closed(kWaitLimit));
}

TEST(HttpServer, AThrowingHandlerAnswers500AndTheServerGoesOn) {
  auto server = start_server([](const ServerRequest& r) -> ServerResponse {
    if (r.path == "/std") throw std::runtime_error("boom");
    // An int does not derive from std::exception, so this case needs a catch-all in the server;
    // catching std::exception alone would let it escape.
    if (r.path == "/int") throw 42;
    return ServerResponse::text(200, "fine");
  });
  ASSERT_TRUE(server);
  for (auto path : {"/std", "/int"}) {
    auto res = raw_request(server->port(), "GET", path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 500) << path;
  }
  auto res = raw_request(server->port(), "GET", "/ok");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "fine");
}

TEST(HttpServer, BindingATakenPortIsAnErrorValue) {
  auto first = start_server(ok_text);
  ASSERT_TRUE(first);
  HttpServerOptions opts;
  // The first server stays alive until the end of the test and so keeps the port occupied.
  opts.port = first->port();
  // Calls HttpServer::start directly, because start_server would record the expected failure as a
  // test failure.
  auto second = HttpServer::start(opts, ok_text);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::Network);
  EXPECT_NE(second.error().message.find(std::to_string(first->port())), std::string::npos);

  opts.address = "not an address";
  // Port 0 lets the system pick a free one, so the address is the sole reason left for this start
  // to fail. The two causes are told apart by their kind: Network for the taken port, Invalid for
  // the address.
  opts.port = 0;
  auto bad = HttpServer::start(opts, ok_text);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Invalid);
}

TEST(HttpServer, StreamsChunksInOrder) {
  auto server = start_server([](const ServerRequest&) {
    ServerResponse r;
    r.headers["Content-Type"] = "text/event-stream";
    // No Content-Length is set, so the body goes out chunked, as the check on res->chunked below
    // expects.
    r.stream = [](ResponseWriter& w) {
      for (int i = 0; i < 5; ++i) {
        // write returns false once the response can no longer be sent, and the stream then ends
        // early.
        if (!w.write("data: " + std::to_string(i) + "\n\n")) return;
      }
    };
    return r;
  });
  ASSERT_TRUE(server);
  auto res = raw_request(server->port(), "GET", "/events");
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->chunked);
  EXPECT_EQ(res->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(res->body, "data: 0\n\ndata: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4\n\n");
}

TEST(HttpServer, AStreamLearnsThatThePeerWentAway) {
  std::promise<bool> saw_close;
  auto server = start_server([&](const ServerRequest&) {
    ServerResponse r;
    // The stream runs after the handler has returned, so it may refer to saw_close, which belongs
    // to the test, but not to the handler's own locals.
    r.stream = [&](ResponseWriter& w) {
      // The client waits for this text before it closes, which makes sure the connection goes away
      // while the stream is running and not before.
      w.write("hello");
      // Waits until the client leaves; the full wait would fail the test.
      bool full = w.wait_for(std::chrono::milliseconds(kWaitLimit));
      // wait_for returns true when the full time has passed and false when it was cut short;
      // peer_closed then confirms that the client's leaving was the cause.
      saw_close.set_value(!full && w.peer_closed());
    };
    return r;
  });
  ASSERT_TRUE(server);
  auto conn = RawConnection::connect(server->port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(conn->wait_for_text("hello", kWaitLimit));
  conn->close();
  auto f = saw_close.get_future();
  ASSERT_EQ(f.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(HttpServer, AStreamShorterThanItsContentLengthClosesTheConnection) {
  auto server = start_server([](const ServerRequest&) {
    ServerResponse r;
    // The head promises 10 bytes and the stream writes 3. The client would go on waiting for the
    // other 7, so closing the connection is how it learns that the body is incomplete, and reading
    // the response fails.
    r.headers["Content-Length"] = "10";
    r.stream = [](ResponseWriter& w) { w.write("abc"); };
    return r;
  });
  ASSERT_TRUE(server);
  auto conn = RawConnection::connect(server->port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto res = conn->read_response(kWaitLimit);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ErrorKind::Network);
}

TEST(HttpServer, StopClosesOpenConnectionsStreamsAndSessions) {
  std::promise<void> stream_running;
  std::atomic<bool> stream_saw_stop{false};
  std::promise<std::uint16_t> ws_closed;
  std::promise<void> ws_opened;
  WsRoute ws;
  ws.path = "/ws";
  ws.on_open = [&](const std::shared_ptr<WsSession>& s, const ServerRequest&) {
    // A promise can be set once, and a second set_value throws, so this relies on on_close running
    // a single time for the session.
    s->set_on_close([&](std::uint16_t code, const std::string&) { ws_closed.set_value(code); });
    ws_opened.set_value();
  };
  auto server = start_server(
      [&](const ServerRequest&) {
        ServerResponse r;
        r.stream = [&](ResponseWriter& w) {
          // Sends the head without waiting for body data, so the response is already under way
          // when the test calls stop().
          w.flush_headers();
          stream_running.set_value();
          // The hour is far longer than the test, so the loop ends only if something interrupts
          // it. The stop token, read after it, tells a stop from a client that left.
          while (w.wait_for(std::chrono::hours(1))) {
          }
          stream_saw_stop = w.stop_token().stop_requested();
        };
        return r;
      },
      {}, {ws});
  ASSERT_TRUE(server);

  auto idle = RawConnection::connect(server->port());
  auto streaming = RawConnection::connect(server->port());
  ASSERT_TRUE(idle && streaming);
  ASSERT_TRUE(streaming->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // This wait and the one for ws_opened make sure that the stream and the session are both live;
  // otherwise stop() could run before there was anything to close.
  ASSERT_EQ(stream_running.get_future().wait_for(kWaitLimit), std::future_status::ready);
  auto client = WsClient::connect("ws://127.0.0.1:" + std::to_string(server->port()) + "/ws");
  ASSERT_TRUE(client) << client.error().message;
  ASSERT_EQ(ws_opened.get_future().wait_for(kWaitLimit), std::future_status::ready);

  server->stop();
  // Checked without a wait: stop() has to return only after the running stream has ended.
  EXPECT_TRUE(stream_saw_stop.load());
  EXPECT_TRUE(idle->wait_closed(kWaitLimit));
  EXPECT_TRUE(streaming->wait_closed(kWaitLimit));
  auto code = ws_closed.get_future();
  ASSERT_EQ(code.wait_for(kWaitLimit), std::future_status::ready) << "on_close must run on stop";
  EXPECT_EQ(code.get(), 1001) << "the client answers the stop's close frame";
  // WsClient answered the close frame without a receive call while this thread was inside stop().
  // The frame is still delivered to the caller here.
  auto msg = (*client)->receive(kWaitLimit);
  ASSERT_TRUE(msg) << msg.error().message;
  EXPECT_EQ(msg->type, WsMessageType::Close);
  EXPECT_EQ(msg->close_code, 1001);
  EXPECT_FALSE(RawConnection::connect(server->port())) << "the listener must be closed";
  server->stop();  // idempotent
}

TEST(HttpServer, WebSocketMessagesOverTheLimitEndTheSessionWith1009) {
  HttpServerOptions opts;
  opts.max_ws_message_bytes = 1024;
  std::promise<std::uint16_t> closed;
  std::atomic<int> messages{0};
  WsRoute route;
  route.path = "/ws";
  route.on_open = [&](const std::shared_ptr<WsSession>& s, const ServerRequest&) {
    s->set_on_message([&](const WsServerMessage&) { ++messages; });
    s->set_on_close([&](std::uint16_t code, const std::string&) { closed.set_value(code); });
  };
  auto server = start_server(ok_text, opts, {route});
  ASSERT_TRUE(server);
  auto client = WsClient::connect("ws://127.0.0.1:" + std::to_string(server->port()) + "/ws");
  ASSERT_TRUE(client) << client.error().message;
  // The first message is exactly at the limit and is accepted, the second is one byte over.
  // on_message only counts and sends nothing back, so the next thing the client receives is the
  // close.
  ASSERT_TRUE((*client)->send_text(std::string(1024, 'a')));
  ASSERT_TRUE((*client)->send_text(std::string(1025, 'b')));
  auto m = (*client)->receive(kWaitLimit);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->type, WsMessageType::Close);
  EXPECT_EQ(m->close_code, 1009);
  auto code = closed.get_future();
  ASSERT_EQ(code.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_EQ(code.get(), 1009);
  // Read after on_close has run. The count of 1 shows that the 1024-byte message was delivered and
  // the 1025-byte one was not.
  EXPECT_EQ(messages.load(), 1);
}

// ---- WebSocket, as an independent client on a plain socket sees it ---------------

struct RawWsServer {
  // Declared before server so that it is destroyed after it; on_open increments it through this.
  std::atomic<int> opened{0};
  std::unique_ptr<HttpServer> server;

  explicit RawWsServer(HttpServerOptions opts = {}) {
    WsRoute route;
    route.path = "/ws";
    route.on_open = [this](const std::shared_ptr<WsSession>& s, const ServerRequest&) {
      ++opened;
      // The callback is stored in the session, so a shared_ptr captured here would make the
      // session own itself and never be freed. lock() gives null once the session is gone, and the
      // echo is skipped.
      std::weak_ptr<WsSession> weak = s;
      s->set_on_message([weak](const WsServerMessage& m) {
        if (auto s2 = weak.lock()) s2->send_text(m.data);
      });
    };
    server = start_server(ok_text, std::move(opts), {route});
  }
};

TEST(HttpServerWs, AnOpeningHandshakeWithoutOneValidKeyIs400) {
  RawWsServer ws;
  ASSERT_TRUE(ws.server);
  // A valid key is the base64 form of exactly 16 bytes. 17 bytes also encode to 24 characters, so
  // checking the text length is not enough; the decoded size has to be checked. The two-keys case
  // repeats the same valid key, which is still refused. nullopt stands for no key header at all,
  // unlike an empty one.
  struct Case {
    const char* label;
    std::optional<std::string> key;
    std::string extra;
  } cases[] = {
      {"no key", std::nullopt, ""},
      {"empty key", "", ""},
      {"not base64", "not a key at all!", ""},
      {"15 bytes", "AAAAAAAAAAAAAAAAAAAA", ""},
      {"17 bytes", "AAAAAAAAAAAAAAAAAAAAAAA=", ""},
      {"two keys", "dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto client = test::RawWsClient::connect(ws.server->port(), "/ws", c.key, c.extra);
    ASSERT_TRUE(client) << client.error().message;
    EXPECT_EQ(client->response.status, 400);
    EXPECT_FALSE(client->accepted());
  }
  EXPECT_EQ(ws.opened.load(), 0);
  // The key of RFC 6455's own example, and a fresh one, are accepted.
  for (const std::string& key : {std::string("dGhlIHNhbXBsZSBub25jZQ=="), test::raw_ws_key()}) {
    auto client = test::RawWsClient::connect(ws.server->port(), "/ws", key);
    ASSERT_TRUE(client) << client.error().message;
    EXPECT_EQ(client->response.status, 101);
    EXPECT_TRUE(client->accepted()) << client->response.header("Sec-WebSocket-Accept");
    // An echo shows that the connection really switched to frames after the 101 and that its
    // on_open callback ran.
    ASSERT_TRUE(client->send_frame(test::kWsText, "echo"));
    auto frame = client->next_frame(kWaitLimit);
    ASSERT_TRUE(frame) << frame.error().message;
    EXPECT_EQ(frame->payload, "echo");
  }
}

TEST(HttpServerWs, APeerThatMissesItsPongIsToldItIsGoingAwayThenDropped) {
  HttpServerOptions opts;
  // The client stays silent from here on, so the frames should come in a fixed order: a ping after
  // the idle time, then a close when no pong follows.
  opts.ws_idle_timeout = 400ms;
  RawWsServer ws(opts);
  ASSERT_TRUE(ws.server);
  auto client = test::RawWsClient::connect(ws.server->port(), "/ws");
  ASSERT_TRUE(client && client->accepted());
  auto ping = client->next_frame(kWaitLimit);
  ASSERT_TRUE(ping) << ping.error().message;
  EXPECT_EQ(ping->opcode, test::kWsPing);
  // No pong.
  auto close = client->next_frame(kWaitLimit);
  ASSERT_TRUE(close) << close.error().message;
  EXPECT_EQ(close->opcode, test::kWsClose);
  EXPECT_EQ(close->close_code(), 1001);
  EXPECT_EQ(close->close_reason(), "going away");
  // The close frame is not answered either, so the server has to drop the connection without
  // waiting for the handshake to finish.
  EXPECT_TRUE(client->wait_closed(kWaitLimit));
}

TEST(HttpServerWs, APeerThatAnswersItsPingsStaysConnected) {
  HttpServerOptions opts;
  opts.ws_idle_timeout = 300ms;
  RawWsServer ws(opts);
  ASSERT_TRUE(ws.server);
  auto client = test::RawWsClient::connect(ws.server->port(), "/ws");
  ASSERT_TRUE(client && client->accepted());
  // Several idle periods, each ping answered and nothing else sent.
  for (int round = 0; round < 4; ++round) {
    auto ping = client->next_frame(kWaitLimit);
    ASSERT_TRUE(ping) << ping.error().message;
    ASSERT_EQ(ping->opcode, test::kWsPing) << "round " << round << ": " << ping->payload;
    // A pong must carry the payload of the ping it answers. Four rounds show that each pong starts
    // a new idle period rather than granting a single extension.
    ASSERT_TRUE(client->send_frame(test::kWsPong, ping->payload));
  }
  ASSERT_TRUE(client->send_frame(test::kWsText, "still here"));
  for (;;) {
    auto frame = client->next_frame(kWaitLimit);
    ASSERT_TRUE(frame) << frame.error().message;
    // Another idle period may run out before the echo arrives, so a ping can come first and is
    // skipped.
    if (frame->opcode == test::kWsPing) continue;
    EXPECT_EQ(frame->opcode, test::kWsText);
    EXPECT_EQ(frame->payload, "still here");
    break;
  }
}

TEST(HttpServerWs, AStopSendsEverySessionGoingAway) {
  RawWsServer ws;
  ASSERT_TRUE(ws.server);
  auto client = test::RawWsClient::connect(ws.server->port(), "/ws");
  ASSERT_TRUE(client && client->accepted());
  // The client may see its handshake accepted before on_open is counted, so the test waits until
  // the server has the session before stopping it.
  ASSERT_TRUE(test::eventually([&] { return ws.opened.load() == 1; }));
  // stop() gets its own thread because the close frame it sends is read and answered by this one.
  // The jthread is declared after ws and client, so it is joined before they are destroyed, also
  // when an ASSERT returns early.
  std::jthread stopper([&] { ws.server->stop(); });
  auto close = client->next_frame(kWaitLimit);
  ASSERT_TRUE(close) << close.error().message;
  EXPECT_EQ(close->opcode, test::kWsClose);
  EXPECT_EQ(close->close_code(), 1001);
  EXPECT_EQ(close->close_reason(), "going away");
  // The closing handshake's answer; the server then closes the connection.
  ASSERT_TRUE(client->send_frame(test::kWsClose, close->payload));
  EXPECT_TRUE(client->wait_closed(kWaitLimit));
}

// ---- WebSocket -----------------------------------------------------------------

// Every case over plain TCP and over TLS (the parameter): the sessions, the
// client and the closing handshakes run over both streams.
struct WsFixture : ::testing::TestWithParam<bool> {
  // Guards sessions and closes, which server threads fill and the test thread reads. cv is
  // notified after either one grows.
  std::mutex mu;
  std::condition_variable cv;
  // Holds strong references, so a test can still query a session after its connection has ended.
  std::vector<std::shared_ptr<WsSession>> sessions;
  std::vector<std::pair<std::uint16_t, std::string>> closes;

  std::unique_ptr<HttpServer> server;
  std::string ca_pem;  // TLS: the server's certificate, which the client trusts

  bool tls() const { return GetParam(); }

  void SetUp() override {
    HttpServerOptions so;
    if (tls()) {
      auto cert = test::make_self_signed_cert();
      ASSERT_TRUE(cert) << cert.error().message;
      // The certificate is self-signed, so the same PEM serves as the server's identity and as the
      // authority that the client is told to trust.
      so.tls_cert_pem = cert->cert_pem;
      so.tls_key_pem = cert->key_pem;
      ca_pem = cert->cert_pem;
    }
    WsRoute route;
    route.path = "/events";
    // Returning a response refuses the upgrade with that status, and nullopt lets it proceed. The
    // token is checked before the origin, so a bad token gives 401 whatever the origin is. A
    // client that sends no Origin passes.
    route.accept = [](const ServerRequest& r) -> std::optional<ServerResponse> {
      if (r.header("Authorization") != "Bearer good") return ServerResponse::text(401, "unauthorized");
      auto origin = r.header("Origin");
      if (!origin.empty() && origin != "http://127.0.0.1") return ServerResponse::text(403, "forbidden");
      return std::nullopt;
    };
    route.on_open = [this](const std::shared_ptr<WsSession>& s, const ServerRequest&) {
      std::weak_ptr<WsSession> weak = s;
      s->set_on_message([weak](const WsServerMessage& m) {
        auto s2 = weak.lock();
        if (!s2) return;
        if (m.data == "close-me") return s2->close(4001, "as asked");
        if (m.binary) {
          s2->send_binary(m.data);
        } else {
          // The prefix marks a text reply as coming from this callback; binary data goes back byte
          // for byte.
          s2->send_text("echo:" + m.data);
        }
      });
      s->set_on_close([this](std::uint16_t code, const std::string& reason) {
        std::lock_guard lk(mu);
        closes.emplace_back(code, reason);
        cv.notify_all();
      });
      // The session is published after both callbacks are set, so a test that picks it up finds
      // them in place.
      std::lock_guard lk(mu);
      sessions.push_back(s);
      cv.notify_all();
    };
    server = start_server([](const ServerRequest&) { return ServerResponse::text(404, "nope"); }, std::move(so),
                          {route});
    ASSERT_TRUE(server);
  }

  std::string url() const {
    return std::string(tls() ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(server->port()) + "/events";
  }

  WsClientOptions options(std::vector<std::pair<std::string, std::string>> headers) const {
    WsClientOptions o;
    o.headers = std::move(headers);
    o.extra_ca_pem = ca_pem;
    return o;
  }
  WsClientOptions authorized() const { return options({{"Authorization", "Bearer good"}}); }

  // Returns the newest session, and at once if an earlier connection already left one in the list;
  // it does not wait for a new one. A timeout with none gives nullptr.
  std::shared_ptr<WsSession> wait_session() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, kWaitLimit, [&] { return !sessions.empty(); });
    return sessions.empty() ? nullptr : sessions.back();
  }

  // Like wait_session, this is satisfied by an old entry, so a test that expects a second close
  // must clear closes first.
  std::optional<std::pair<std::uint16_t, std::string>> wait_close() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, kWaitLimit, [&] { return !closes.empty(); });
    if (closes.empty()) return std::nullopt;
    return closes.back();
  }
};

TEST_P(WsFixture, TheUpgradeCallbackAcceptsOrRefuses) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int expect;  // 0: accepted
  };
  std::vector<Case> cases = {
      {{}, 401},
      {{{"Authorization", "Bearer bad"}}, 401},
      {{{"Authorization", "Bearer good"}, {"Origin", "http://evil.example"}}, 403},
      {{{"Authorization", "Bearer good"}, {"Origin", "http://127.0.0.1"}}, 0},
      {{{"Authorization", "Bearer good"}}, 0},
  };
  for (const auto& c : cases) {
    auto client = WsClient::connect(url(), options(c.headers));
    if (c.expect == 0) {
      EXPECT_TRUE(client) << (client ? "" : client.error().message);
    } else {
      ASSERT_FALSE(client);
      // A refused upgrade reaches the caller as an Http error whose message contains the status
      // code, such as 401 or 403.
      EXPECT_EQ(client.error().kind, ErrorKind::Http);
      EXPECT_NE(client.error().message.find(std::to_string(c.expect)), std::string::npos) << client.error().message;
    }
  }
  // A plain request to the WebSocket path still reaches the handler.
  if (tls()) return;
  // The request carries no Authorization header, so accept would have answered 401. The 404 comes
  // from the fixture's handler and shows that accept is not consulted without an upgrade.
  auto res = raw_request(server->port(), "GET", "/events");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST_P(WsFixture, EchoesAndSendsFromTheServerSide) {
  auto client = WsClient::connect(url(), authorized());
  ASSERT_TRUE(client) << client.error().message;
  auto session = wait_session();
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->is_open());

  ASSERT_TRUE((*client)->send_text("hi"));
  auto m = (*client)->receive(kWaitLimit);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->type, WsMessageType::Text);
  EXPECT_EQ(m->data, "echo:hi");

  // The length is given because the data starts with a zero byte; without it the string would end
  // there and be empty. The 0xff byte is not valid UTF-8, so these bytes could not be sent as
  // text.
  std::string bytes("\x00\x01\xff", 3);
  ASSERT_TRUE((*client)->send_binary(bytes));
  m = (*client)->receive(kWaitLimit);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, WsMessageType::Binary);
  EXPECT_EQ(m->data, bytes);

  // Server-initiated sends from several threads all arrive, each whole.
  std::vector<std::jthread> senders;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    senders.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) session->send_text("push-" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  // Destroying the jthreads joins them, so all 100 send calls have returned before the client
  // reads its first message.
  senders.clear();
  std::map<int, int> next;
  for (int i = 0; i < 100; ++i) {
    auto p = (*client)->receive(kWaitLimit);
    ASSERT_TRUE(p) << i;
    // "push-" is five characters, so index 5 holds the sender's digit: "push-2-7" gives 2. This
    // works while there are at most ten senders. next[t] starts at 0 and counts up for each
    // sender, so senders may interleave but none may lose or reorder a message.
    int t = p->data[5] - '0';
    EXPECT_EQ(p->data, "push-" + std::to_string(t) + "-" + std::to_string(next[t]++)) << "one sender's order is kept";
  }
}

TEST_P(WsFixture, OnOpenHasRunByTheTimeTheClientIsConnected) {
  auto client = WsClient::connect(url(), authorized());
  ASSERT_TRUE(client) << client.error().message;
  // No wait: a message the server sends the moment the client is connected
  // (an event) must find the session already there.
  std::shared_ptr<WsSession> session;
  {
    std::lock_guard lk(mu);
    // Checks the list directly instead of calling wait_session, which would hide an on_open that
    // ran late.
    ASSERT_EQ(sessions.size(), 1u);
    session = sessions.back();
  }
  ASSERT_TRUE(session->send_text("first"));
  auto m = (*client)->receive(kWaitLimit);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->data, "first");
}

TEST_P(WsFixture, CloseCodesTravelBothWays) {
  {
    auto client = WsClient::connect(url(), authorized());
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->send_text("close-me"));
    auto m = (*client)->receive(kWaitLimit);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->type, WsMessageType::Close);
    EXPECT_EQ(m->close_code, 4001);
    EXPECT_EQ(m->close_reason, "as asked");
    // The close is delivered as a message once; a further receive fails with Unavailable.
    auto after = (*client)->receive(kWaitLimit);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, ErrorKind::Unavailable);
    // The server's on_close must have run before closes is cleared below. A late entry would
    // otherwise be mistaken for the close of the second connection.
    auto c = wait_close();
    ASSERT_TRUE(c);
  }
  {
    std::lock_guard lk(mu);
    closes.clear();
  }
  auto client = WsClient::connect(url(), authorized());
  ASSERT_TRUE(client);
  auto session = wait_session();
  ASSERT_TRUE((*client)->close(4100, "client done"));
  auto c = wait_close();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first, 4100);
  EXPECT_EQ(c->second, "client done");
  EXPECT_FALSE((*client)->is_open());
  // After its own close the client refuses to send and reports this by its return value.
  EXPECT_FALSE((*client)->send_text("late"));
}

TEST_P(WsFixture, AClientThatVanishesEndsTheSession) {
  {
    auto client = WsClient::connect(url(), authorized());
    ASSERT_TRUE(client);
    ASSERT_TRUE(wait_session());
  }  // destroyed without a close frame
  auto c = wait_close();
  ASSERT_TRUE(c);
  // 1006 is never sent in a close frame; it is the code reported locally when a connection ends
  // without one.
  EXPECT_EQ(c->first, 1006);
  // The fixture still holds the ended session, so this returns at once, and both calls on it must
  // give false.
  auto session = wait_session();
  EXPECT_FALSE(session->is_open());
  EXPECT_FALSE(session->send_text("to nobody"));
}

// Runs each TEST_P twice, with false for plain TCP and true for TLS. The lambda supplies the last
// part of the test name, which has to differ between the two.
INSTANTIATE_TEST_SUITE_P(Streams, WsFixture, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace quelby::core
