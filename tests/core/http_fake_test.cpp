// The scriptable fake server is what most later tests stand on, so its own
// modes are checked here against a plain socket client.
#include "fakes/http_fake.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <future>
#include <thread>

#include "core/ws.h"
#include "fakes/raw_http.h"
#include "support/test_support.h"

namespace quelby::test {
namespace {

using namespace std::chrono_literals;

// Failure comes back as a marker string instead of an error, so the caller's comparison fails and
// prints it.
std::string gunzip(const std::string& in) {
  z_stream zs{};
  // 15 is the largest window; adding 16 makes zlib accept a gzip wrapper and nothing else.
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  // Z_OK means there is more to do. Truncated input ends the loop too: once no progress is
  // possible inflate returns Z_BUF_ERROR, and the marker is returned.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the space left unused, so the difference is what this round produced. It is
    // appended before rc is looked at, which keeps the final piece.
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

TEST(FakeHttpServer, PicksTheMostSpecificRoute) {
  FakeHttpServer fake;
  fake.respond("GET", "/api/notes", 200, "exact");
  fake.on_prefix("*", "/api/", Route::answer(FakeResponse::text("short prefix", 201)));
  fake.on_prefix("GET", "/api/notes/", Route::answer(FakeResponse::text("long prefix", 202)));
  fake.respond("POST", "/api/notes", 200, "post");
  // Scripting the same method and path again replaces the earlier answer, so the POST below
  // expects 409 and not 200. The GET route on that path stays as it was.
  fake.respond("POST", "/api/notes", 409, "re-scripted");
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // The method counts as well as the length of the prefix: DELETE /api/notes/abc fits the longer
  // prefix by path, but that route is for GET, so the "*" route answers 201. A query string does
  // not stop an exact match.
  for (const auto& c : std::vector<Case>{{"GET", "/api/notes", 200, "exact"},
                                         {"GET", "/api/notes?cursor=3", 200, "exact"},
                                         {"GET", "/api/notes/abc", 202, "long prefix"},
                                         {"DELETE", "/api/notes/abc", 201, "short prefix"},
                                         {"POST", "/api/notes", 409, "re-scripted"},
                                         {"GET", "/other", 404, ""}}) {
    auto res = raw_request(fake.port(), c.method, c.target);
    ASSERT_TRUE(res) << c.method << " " << c.target;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.target;
    // An empty expected body means "not checked", which leaves the wording of the 404 open.
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body) << c.method << " " << c.target;
    }
  }
  // The unmatched /other request is counted too.
  EXPECT_EQ(fake.request_count(), 6u);
}

TEST(FakeHttpServer, ComputesAnswersAndCapturesRequests) {
  FakeHttpServer fake;
  // The handler sees the query already decoded, so a%20b arrives as "a b". It asks for the header
  // in lower case although the client sends "Authorization".
  fake.handle("POST", "/echo", [](const CapturedRequest& r) {
    auto res = FakeResponse::json("{\"got\":\"" + r.body + "\",\"q\":\"" + r.query.at("q") + "\"}");
    res.headers["X-Seen-Auth"] = r.header("authorization");
    return res;
  });
  EXPECT_EQ(fake.base_url(), "http://127.0.0.1:" + std::to_string(fake.port()));
  // raw_request blocks until its answer is in, so it runs on another thread while this one waits
  // for the capture.
  auto later = std::async(std::launch::async, [&] {
    return raw_request(fake.port(), "POST", "/echo?q=a%20b", "body!", "Authorization: Bearer t\r\n");
  });
  ASSERT_TRUE(fake.wait_for_requests(1, kWaitLimit));
  auto res = later.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"got":"body!","q":"a b"})");
  EXPECT_EQ(res->header("X-Seen-Auth"), "Bearer t");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/echo");
  // target keeps the request line's form, escapes and query included, while path stops before the
  // question mark.
  EXPECT_EQ(reqs[0].target, "/echo?q=a%20b");
  EXPECT_EQ(reqs[0].body, "body!");
  // No second request is coming, so this wait has to run out and report false.
  EXPECT_FALSE(fake.wait_for_requests(2, 20ms));
  fake.clear_requests();
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(FakeHttpServer, EncodesBodiesAsAsked) {
  FakeHttpServer fake;
  std::string text;
  // The repetitive text comes to 1690 bytes, enough for gzip to make it clearly smaller. Cut into
  // sevens it fills 241 chunks and leaves 3 bytes for a last one.
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + "\n";
  Route gz = Route::answer(FakeResponse::text(text));
  gz.gzip = true;
  fake.on("GET", "/gz", gz);
  Route chunked = Route::answer(FakeResponse::text(text));
  chunked.chunk_size = 7;
  fake.on("GET", "/chunked", chunked);

  auto a = raw_request(fake.port(), "GET", "/gz");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->header("Content-Encoding"), "gzip");
  EXPECT_LT(a->body.size(), text.size());
  EXPECT_EQ(gunzip(a->body), text);

  auto b = raw_request(fake.port(), "GET", "/chunked");
  ASSERT_TRUE(b);
  // The flag shows the transfer really was chunked; the body alone, already joined by the client,
  // could not.
  EXPECT_TRUE(b->chunked);
  EXPECT_EQ(b->body, text);
}

TEST(FakeHttpServer, StreamsServerSentEvents) {
  FakeHttpServer fake;
  std::vector<SseEvent> events(3);
  events[0].data = "first";
  events[1].event = "delta";
  events[1].id = "7";
  // A line break cannot stand inside a data field, so this event must go out as two data lines.
  events[1].data = "two\nlines";
  events[1].pause_before = 20ms;
  // A raw event is sent as it stands, so it has to bring its own field name and closing blank
  // line.
  events[2].raw = std::string("data: [DONE]\n\n");
  fake.on("POST", "/v1/chat/completions", Route::events(events));
  auto res = raw_request(fake.port(), "POST", "/v1/chat/completions", "{}");
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(res->body, "data: first\n\nevent: delta\nid: 7\ndata: two\ndata: lines\n\ndata: [DONE]\n\n");
}

TEST(FakeHttpServer, MisbehavesOnRequest) {
  FakeHttpServer fake;
  fake.on("GET", "/drop", Route::of(Behaviour::Drop));
  // The head still promises 100 bytes while only 30 are sent, which is how a client can tell the
  // body was cut.
  Route mid = Route::answer(FakeResponse::text(std::string(100, 'm')));
  mid.behaviour = Behaviour::CloseMidBody;
  mid.mid_body_bytes = 30;
  fake.on("GET", "/mid", mid);
  fake.on("GET", "/stall", Route::of(Behaviour::Stall));

  {
    auto conn = RawConnection::connect(fake.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send("GET /drop HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(conn->read_until_close(kWaitLimit), "") << "a drop sends nothing at all";
  }
  {
    auto conn = RawConnection::connect(fake.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send("GET /mid HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got = conn->read_until_close(kWaitLimit);
    EXPECT_NE(got.find("Content-Length: 100\r\n"), std::string::npos) << got;
    // The 4 skips the blank line that ends the head, leaving just the body bytes.
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), std::string(30, 'm'));
  }
  auto stalled = RawConnection::connect(fake.port());
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(stalled->send("GET /stall HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The short limit is meant to run out. Timeout as the error kind shows the connection was still
  // open, and the empty pending text shows that not even part of a head arrived.
  auto none = stalled->read_response(100ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, core::ErrorKind::Timeout);
  EXPECT_EQ(stalled->pending(), "");
  fake.stop();
  EXPECT_TRUE(stalled->wait_closed(kWaitLimit)) << "stop ends a stall";
}

TEST(FakeHttpServer, AStalledClientThatLeavesFreesItsThread) {
  FakeHttpServerOptions o;
  // With a single handler thread, /ok can be answered only if the stalled request has let go of
  // it.
  o.threads = 1;
  FakeHttpServer fake(o);
  fake.on("GET", "/stall", Route::of(Behaviour::Stall));
  fake.respond("GET", "/ok", 200, "ok");
  {
    auto conn = RawConnection::connect(fake.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send("GET /stall HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The stall must have the request before the scope ends and closes the connection; otherwise
    // the client might leave before there was anything to free.
    ASSERT_TRUE(fake.wait_for_requests(1, kWaitLimit));
  }
  // The only handler thread was stalled; it must come back once the peer left.
  auto res = raw_request(fake.port(), "GET", "/ok");
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "ok");
}

TEST(FakeHttpServer, ScriptsWebSockets) {
  FakeHttpServer fake;
  WsScript scripted;
  // With echo on, the binary message would come back as well and the receives below would no
  // longer match one to one.
  scripted.echo = false;
  scripted.greeting = {R"({"type":"Begin"})"};
  scripted.on_message = [](core::WsSession& s, const core::WsServerMessage& m) {
    // Only binary messages are answered, with their size: 320 zero bytes give {"bytes":320}.
    if (m.binary) s.send_text("{\"bytes\":" + std::to_string(m.data.size()) + "}");
  };
  fake.on_websocket("/v3/ws", scripted);
  WsScript refuse;
  refuse.refuse = FakeResponse::text("bad token", 401);
  fake.on_websocket("/locked", refuse);

  auto c = core::WsClient::connect(fake.ws_url("/v3/ws"));
  ASSERT_TRUE(c) << c.error().message;
  auto begin = (*c)->receive(kWaitLimit);
  ASSERT_TRUE(begin);
  EXPECT_EQ(begin->data, R"({"type":"Begin"})");
  ASSERT_TRUE((*c)->send_binary(std::string(320, '\0')));
  auto reply = (*c)->receive(kWaitLimit);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, R"({"bytes":320})");
  ASSERT_TRUE(fake.wait_for_ws_messages(1, kWaitLimit));
  EXPECT_TRUE(fake.ws_received()[0].binary);
  EXPECT_EQ(fake.ws_open_sessions(), 1u);
  // The broadcast returns how many sessions it reached, here the one open client.
  EXPECT_EQ(fake.ws_broadcast_text("pushed"), 1u);
  auto pushed = (*c)->receive(kWaitLimit);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->data, "pushed");

  // One path is refused by its script with 401, the other was never scripted. The client reports
  // both as an Http error, not as a lost connection.
  for (auto path : {"/locked", "/unknown"}) {
    auto r = core::WsClient::connect(fake.ws_url(path));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, core::ErrorKind::Http) << path;
  }
}

TEST(FakeHttpServer, ServesTlsWithTheGeneratedCertificate) {
  FakeHttpServerOptions o;
  o.tls = true;
  FakeHttpServer fake(o);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // port after it varies.
  EXPECT_EQ(fake.base_url().rfind("https://127.0.0.1:", 0), 0u);
  EXPECT_NE(fake.ca_pem().find("BEGIN CERTIFICATE"), std::string::npos);
  // Without a script the route echoes, which the last check relies on.
  fake.on_websocket("/ws");
  core::WsClientOptions wo;
  // The certificate is generated by the fake, so the client is handed its CA to verify the
  // connection against.
  wo.extra_ca_pem = fake.ca_pem();
  auto c = core::WsClient::connect(fake.ws_url("/ws"), wo);
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_TRUE((*c)->send_text("secure"));
  auto m = (*c)->receive(kWaitLimit);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "secure");
}

}  // namespace
}  // namespace quelby::test
