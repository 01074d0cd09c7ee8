/*
 * Runs the HTTP client against servers in the same process and checks both what the caller gets
 * back and what went over the wire. The usual path is to register a route on a FakeHttpServer,
 * build a client with make_client, send a request made by get, then compare the Result with the
 * requests the server recorded. Failures are told apart by ErrorKind, and a request that must not
 * leave the client is proved by a request count that does not move. Tests that count requests
 * inside a loop clear the record first, so each pass sees its own. The later tests cover proxy
 * choice, which partly depends on process-wide environment variables, and URL encoding, which
 * needs no server.
 */
#include "core/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/compress.h"
#include "core/http_server.h"
#include "core/thread_group.h"
#include "fakes/http_fake.h"
#include "support/test_support.h"

namespace quelby::core {
namespace {

using namespace std::chrono_literals;
using test::Behaviour;
using test::FakeHttpServer;
using test::FakeResponse;
using test::Route;

// Moves the client out of the Result that create returns. The check is an EXPECT because the
// ASSERT macros return without a value and do not compile in a function that returns something.
HttpClient make_client(HttpClientOptions options = {}) {
  auto c = HttpClient::create(std::move(options));
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// The total time-out bounds a whole exchange made with send. For an event stream it does not limit
// the length of the body, which StreamLongerThanTheTotalTimeOutIsNotCut relies on.
HttpClientOptions timeout_of(std::chrono::milliseconds total) {
  HttpClientOptions o;
  o.total_timeout = total;
  return o;
}

// The pause comes before the event, so pauses add up over a list: eight events of 120 ms each
// stretch a stream to about 960 ms.
test::SseEvent ev(std::string data, std::chrono::milliseconds pause = 0ms) {
  test::SseEvent e;
  e.data = std::move(data);
  e.pause_before = pause;
  return e;
}

// Leaves the method at the default of HttpRequest, which the routes registered for GET depend on.
// Tests that need another method set it afterwards.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

TEST(HttpClient, RequestReachesTheServerAsBuilt) {
  FakeHttpServer server;
  server.handle("POST", "/api/items", [](const test::CapturedRequest&) {
    FakeResponse r = FakeResponse::json(R"({"ok":true})", 201);
    r.headers["X-Answer"] = "42";
    return r;
  });
  auto client = make_client();
  HttpRequest req;
  req.method = "POST";
  // The value "a b&c=d" holds the two characters that structure a query. build_query sends it as
  // a%20b%26c%3Dd, so the server finds two pairs, q and name; unescaped, the & would start a third
  // pair called c.
  req.url = server.url("/api/items?" + build_query({{"q", "a b&c=d"}, {"name", "Zoë/ü"}}));
  req.headers.add("Content-Type", "application/json");
  req.headers.add("Authorization", "Bearer t0k");
  req.body = R"({"text":"hello"})";

  auto res = client.send(req);
  // The streamed message is evaluated just when the assertion fails, so error() is not called on a
  // Result that holds a value. The same pattern is used throughout these tests.
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->reason, "Created");
  EXPECT_EQ(res->body, R"({"ok":true})");
  // The server set the header as X-Answer, so both spellings here differ from it: lookup must
  // ignore case, and a header that is absent gives an empty optional rather than an empty string.
  EXPECT_EQ(res->headers.get("x-answer"), "42");
  EXPECT_EQ(res->headers.get("X-ANSWER"), "42");
  EXPECT_FALSE(res->headers.get("X-Missing").has_value());

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/items");
  EXPECT_EQ(seen[0].query.at("q"), "a b&c=d");
  EXPECT_EQ(seen[0].query.at("name"), "Zoë/ü");
  EXPECT_EQ(seen[0].body, R"({"text":"hello"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer t0k");
  // An Expect header would ask the server for an interim answer before the body is sent, which can
  // cost a wait. The request has to go out without one.
  EXPECT_EQ(seen[0].header("Expect"), "");
}

TEST(HttpClient, MethodsAndBodiesAsAsked) {
  FakeHttpServer server;
  // The star stands for any method, so one route serves the five cases and the recorded method
  // shows what was really sent.
  server.handle("*", "/m", [](const test::CapturedRequest&) { return FakeResponse::text("done"); });
  auto client = make_client();
  struct Case {
    std::string method;
    std::string body;
  };
  for (const auto& c : {Case{"GET", ""}, Case{"DELETE", ""}, Case{"PUT", "put body"}, Case{"PATCH", "{}"},
                        Case{"POST", ""}}) {
    // Without this the record would grow with each pass and the size check below would fail from
    // the second method on.
    server.clear_requests();
    HttpRequest req = get(server.url("/m"));
    req.method = c.method;
    req.body = c.body;
    auto res = client.send(req);
    ASSERT_TRUE(res.has_value()) << c.method << ": " << res.error().message;
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u) << c.method;
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].body, c.body) << c.method;
    // No form content type slipped in for a body the caller left untyped.
    EXPECT_EQ(seen[0].header("Content-Type"), "") << c.method;
  }
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAsked) {
  FakeHttpServer server;
  // A 307 keeps method and body, and /new is registered for POST alone. A client that turned the
  // redirect into a GET would miss that route and not get "arrived".
  server.respond("POST", "/old", 307, "moved", {{"Location", "/new"}});
  server.respond("POST", "/new", 200, "arrived");
  auto client = make_client();
  for (bool follow : {true, false}) {
    HttpRequest req = get(server.url("/old"));
    req.method = "POST";
    req.body = "payload";
    req.follow_redirects = follow;
    auto res = client.send(req);
    ASSERT_TRUE(res.has_value()) << follow << ": " << res.error().message;
    EXPECT_EQ(res->status, follow ? 200 : 307) << follow;
    EXPECT_EQ(res->body, follow ? "arrived" : "moved") << follow;
    // effective_url names the address that gave the final answer, so it moves to /new when the
    // redirect is followed and stays at /old when it is not.
    EXPECT_EQ(res->effective_url, server.url(follow ? "/new" : "/old")) << follow;
  }
}

TEST(HttpClient, ErrorStatusIsAnAnswerNotAFailure) {
  FakeHttpServer server;
  server.respond("GET", "/missing", 404, "no such thing");
  auto client = make_client();
  auto res = client.send(get(server.url("/missing")));
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "no such thing");
  // send succeeds as soon as a complete answer arrives, whatever its status. Turning a 404 into an
  // error is a separate step that the caller takes with check_status.
  auto st = check_status(*res);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind, ErrorKind::Http);
  EXPECT_EQ(st.error().message, "HTTP 404 Not Found");

  // Built by hand with just a status, which shows that check_status needs no exchange behind the
  // response. 204 lies in the 2xx range and passes.
  HttpResponse fine;
  fine.status = 204;
  EXPECT_TRUE(check_status(fine).has_value());
}

TEST(HttpClient, GzipBodiesBothWays) {
  FakeHttpServer server;
  // A run of one repeated character packs very tightly, so the compressed upload falls far below
  // the 10000 bytes (a tenth of the original) allowed further down.
  const std::string big(100000, 'z');
  server.handle("POST", "/up", [](const test::CapturedRequest&) { return FakeResponse::text("got"); });
  Route down = Route::answer(FakeResponse::text(big));
  down.gzip = true;
  server.on("GET", "/down", down);
  auto client = make_client();

  HttpRequest up = get(server.url("/up"));
  up.method = "POST";
  up.body = big;
  up.gzip_body = true;
  ASSERT_TRUE(client.send(up).has_value());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Content-Encoding"), "gzip");
  EXPECT_LT(seen[0].body.size(), big.size() / 10);
  // The server records the body as it came over the wire, still compressed. It has to be unpacked
  // here before it can be compared with the original.
  auto unpacked = gzip_decompress(seen[0].body);
  ASSERT_TRUE(unpacked.has_value());
  EXPECT_EQ(*unpacked, big);

  auto res = client.send(get(server.url("/down")));
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->body, big);
}

// Splits a multipart body into (headers, content) per part.
std::vector<std::pair<std::string, std::string>> split_parts(const std::string& body, const std::string& boundary) {
  std::vector<std::pair<std::string, std::string>> parts;
  const std::string delim = "--" + boundary;
  // Worked example with boundary B and body "--B CRLF H CRLF CRLF de CRLF --B--", without the
  // spaces: the delimiter is at 0, the headers start at 5, head_end is 6 and next is 12. That
  // gives the headers "H" and the content "de" from offset 10, length 12 - 6 - 4 = 2.
  std::size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    // A delimiter is followed either by "--", which closes the whole body, or by a CRLF and the
    // next part's headers.
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    const auto head_end = body.find("\r\n\r\n", pos);
    // The CRLF in front of a delimiter belongs to the delimiter, not to the content, so it is part
    // of the search and stays out of the part. If head_end is npos this search finds nothing
    // either, and the check below ends the loop for both cases.
    const auto next = body.find("\r\n" + delim, head_end);
    if (head_end == std::string::npos || next == std::string::npos) break;
    parts.emplace_back(body.substr(pos, head_end - pos), body.substr(head_end + 4, next - head_end - 4));
    // Skips the CRLF to land on the delimiter itself, which is where the top of the loop expects
    // pos to be when it adds delim.size().
    pos = next + 2;
  }
  return parts;
}

TEST(HttpClient, MultipartFormAsTheServerSeesIt) {
  test::TempDir dir;
  // The length is given because the data contains zero bytes; built from the bare literal, the
  // string would end at the first of them and hold just "RIFF". The count is 4 + 4 + 8 + 2 = 18.
  const std::string wav("RIFF\0\0\0\0WAVEdata\x01\x02", 18);
  test::write_file(dir / "clip.wav", wav);
  FakeHttpServer server;
  server.respond("POST", "/inference", 200, "{}");
  auto client = make_client();

  HttpRequest req = get(server.url("/inference"));
  req.method = "POST";
  req.multipart = std::vector<MultipartPart>{
      MultipartPart::file_path("file", dir / "clip.wav", "audio.wav", "audio/wav"),
      MultipartPart::text("language", "de"),
      MultipartPart::file_data("notes", "n.txt", "line1\r\nline2", "text/plain"),
  };
  auto res = client.send(req);
  ASSERT_TRUE(res.has_value()) << res.error().message;

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const std::string type = seen[0].header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  // The boundary is whatever follows the first equals sign. The prefix checked above guarantees
  // that this is the one after "boundary".
  const auto parts = split_parts(seen[0].body, type.substr(type.find('=') + 1));
  ASSERT_EQ(parts.size(), 3u) << seen[0].body;
  EXPECT_NE(parts[0].first.find(R"(name="file"; filename="audio.wav")"), std::string::npos) << parts[0].first;
  EXPECT_NE(parts[0].first.find("Content-Type: audio/wav"), std::string::npos);
  EXPECT_EQ(parts[0].second, wav);
  EXPECT_NE(parts[1].first.find(R"(name="language")"), std::string::npos);
  // A filename is what marks a part as an upload, so a plain text field must not carry one.
  EXPECT_EQ(parts[1].first.find("filename"), std::string::npos);
  EXPECT_EQ(parts[1].second, "de");
  EXPECT_NE(parts[2].first.find(R"(filename="n.txt")"), std::string::npos);
  // The CRLF inside this content must arrive unchanged. split_parts does not cut there, since it
  // looks for a CRLF followed directly by the delimiter.
  EXPECT_EQ(parts[2].second, "line1\r\nline2");

  // A file that cannot be read fails before anything is sent.
  req.multipart = std::vector<MultipartPart>{MultipartPart::file_path("file", dir / "gone.wav")};
  auto missing = client.send(req);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
  // The count is still 1 from the first send, so the request with the unreadable file never
  // reached the server.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClient, StalledServerTimesOut) {
  FakeHttpServer server;
  server.on("*", "/stall", Route::of(Behaviour::Stall));
  auto client = make_client(timeout_of(300ms));

  auto res = client.send(get(server.url("/stall")));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, ErrorKind::Timeout);

  // The wait for the head of a streamed answer is bounded the same way, and
  // a per-request override wins.
  auto client_long = make_client(timeout_of(60s));
  HttpRequest req = get(server.url("/stall"));
  // The client allows 60 s, so ending after 300 ms depends on the request's own value taking
  // precedence.
  req.timeout = 300ms;
  auto streamed = client_long.send_streaming(req, nullptr, nullptr);
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(streamed.error().kind, ErrorKind::Timeout);
}

TEST(HttpClient, CancelFromAnotherThread) {
  FakeHttpServer server;
  server.on("*", "/stall", Route::of(Behaviour::Stall));
  server.on("GET", "/sse", [] {
    Route r = Route::events({ev("first")});
    // Keeps the connection open after the last event. The stream then does not end by itself, and
    // the outcome is decided by the cancel.
    r.sse_hold_open = true;
    return r;
  }());
  auto client = make_client(timeout_of(60s));

  // The two paths are cancelled in different phases: /stall while the client still waits for an
  // answer, /sse once a stream has been opened.
  for (const char* path : {"/stall", "/sse"}) {
    server.clear_requests();
    std::stop_source stop;
    HttpRequest req = get(server.url(path));
    req.cancel = stop.get_token();
    // Waits until the server has recorded the request, so the stop meets an exchange in progress
    // and not one that has yet to start. The thread is declared after stop and joins in its
    // destructor, so the references it captured stay valid while it runs.
    std::jthread canceller([&] {
      if (server.wait_for_requests(1, 10s)) stop.request_stop();
    });
    auto res = std::string(path) == "/stall"
                   ? client.send(req)
                   : client.send_sse(req, nullptr, [](const SseEvent&) { return StreamAction::Continue; });
    ASSERT_FALSE(res.has_value()) << path;
    EXPECT_EQ(res.error().kind, ErrorKind::Cancelled) << path;
  }

  // A token stopped before the call: nothing is sent.
  std::stop_source stopped;
  stopped.request_stop();
  server.clear_requests();
  HttpRequest req = get(server.url("/stall"));
  req.cancel = stopped.get_token();
  auto res = client.send(req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(server.request_count(), 0u);
}

// The thread an exchange runs on is stopped by its owner (a thread group,
// as the program's quit does): the exchange ends at once, and one started
// after the stop is never sent.
TEST(HttpClient, TheCallingThreadsStopEndsItsExchange) {
  FakeHttpServer server;
  server.on("*", "/stall", Route::of(Behaviour::Stall));
  // Owned by the thread too: one that outlives the test touches nothing of it.
  struct Outcomes {
    std::optional<Result<HttpResponse>> first, second;
  };
  auto got = std::make_shared<Outcomes>();
  ThreadGroup group;
  // The thread ignores its stop token and sets no cancel on the requests, so the client has to
  // notice by itself that the calling thread was asked to stop. The client is moved in and the URL
  // computed beforehand, so the thread has no reference to the test's locals.
  group.start("http-owner", [got, client = make_client(timeout_of(60s)), url = server.url("/stall")](std::stop_token) {
    got->first = client.send(get(url));
    got->second = client.send(get(url));
  });
  ASSERT_TRUE(server.wait_for_requests(1, 10s));
  // A result of 0 means no thread was left running when the wait ended. The outcomes are read
  // after this point because the thread has finished writing them by then.
  ASSERT_EQ(group.stop_all(10s), 0u) << "the exchange outlived its thread's stop";
  ASSERT_TRUE(got->first && got->second);
  ASSERT_FALSE(got->first->has_value());
  EXPECT_EQ(got->first->error().kind, ErrorKind::Cancelled);
  ASSERT_FALSE(got->second->has_value());
  EXPECT_EQ(got->second->error().kind, ErrorKind::Cancelled);
  // The first exchange is the one that was counted; the second started after the stop and added
  // nothing.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClient, StreamLongerThanTheTotalTimeOutIsNotCut) {
  FakeHttpServer server;
  std::vector<test::SseEvent> events;
  // The whole stream takes about 8 x 120 = 960 ms, more than twice the 400 ms total time-out used
  // below, while each single gap stays well under it.
  for (int i = 0; i < 8; ++i) events.push_back(ev("part " + std::to_string(i), 120ms));
  server.on("GET", "/stream", Route::events(events));
  auto client = make_client(timeout_of(400ms));

  std::vector<std::string> got;
  int head_status = 0;
  auto res = client.send_sse(
      get(server.url("/stream")),
      [&](const HttpResponse& h) {
        head_status = h.status;
        return StreamAction::Continue;
      },
      [&](const SseEvent& e) {
        got.push_back(e.data);
        return StreamAction::Continue;
      });
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(head_status, 200);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got.back(), "part 7");

  // The same answer read whole is bounded by the total time-out.
  auto whole = client.send(get(server.url("/stream")));
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().kind, ErrorKind::Timeout);
}

TEST(HttpClient, StreamThatGoesQuietTimesOut) {
  FakeHttpServer server;
  server.on("GET", "/quiet", [] {
    Route r = Route::events({ev("hello")});
    r.sse_hold_open = true;
    return r;
  }());
  auto client = make_client(timeout_of(60s));
  HttpRequest req = get(server.url("/quiet"));
  // The limit applies to silence between pieces of data. With 60 s as the total, this is the limit
  // that ends the stream after its one event.
  req.idle_timeout = 300ms;
  std::vector<std::string> got;
  auto res = client.send_sse(req, nullptr, [&](const SseEvent& e) {
    got.push_back(e.data);
    return StreamAction::Continue;
  });
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, ErrorKind::Timeout);
  // An event that arrived before the silence has still been delivered, so a caller can hold
  // partial data together with a time-out error.
  EXPECT_EQ(got, std::vector<std::string>{"hello"});
}

TEST(HttpClient, StreamStopsWhenTheCallerSaysSo) {
  FakeHttpServer server;
  server.on("GET", "/sse", [] {
    // The third event shows that nothing is delivered after Stop, and the open connection shows
    // that the client leaves without waiting for the server to finish.
    Route r = Route::events({ev("a"), ev("[DONE]"), ev("never")});
    r.sse_hold_open = true;
    return r;
  }());
  auto client = make_client(timeout_of(60s));
  std::vector<std::string> got;
  auto res = client.send_sse(get(server.url("/sse")), nullptr, [&](const SseEvent& e) {
    got.push_back(e.data);
    return e.data == "[DONE]" ? StreamAction::Stop : StreamAction::Continue;
  });
  // Stopping from the callback counts as success, unlike a cancel, which gives
  // ErrorKind::Cancelled.
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(got, (std::vector<std::string>{"a", "[DONE]"}));
}

TEST(HttpClient, ExceptionFromACallbackReachesTheCaller) {
  FakeHttpServer server;
  server.respond("GET", "/x", 200, "body");
  auto client = make_client();
  // The lambda does nothing but throw, so its return type is spelled out; it would otherwise be
  // deduced as void and not fit the callback.
  EXPECT_THROW(client.send_streaming(get(server.url("/x")), nullptr,
                                     [](std::string_view) -> StreamAction { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // The handle went back to the pool in a usable state.
  auto res = client.send(get(server.url("/x")));
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->body, "body");
}

TEST(HttpClient, SseErrorAnswerKeepsItsBody) {
  FakeHttpServer server;
  server.respond("POST", "/chat", 429, R"({"error":"slow down"})");
  auto client = make_client();
  HttpRequest req = get(server.url("/chat"));
  req.method = "POST";
  // The 429 answer is not an event stream. Its text lands in the body of the result and the event
  // callback is not called, so the caller can still read the server's explanation.
  int events = 0;
  auto res = client.send_sse(req, nullptr, [&](const SseEvent&) {
    ++events;
    return StreamAction::Continue;
  });
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status, 429);
  EXPECT_EQ(res->body, R"({"error":"slow down"})");
  EXPECT_EQ(events, 0);
}

TEST(HttpClient, BodyCutShortIsAnError) {
  FakeHttpServer server;
  Route cut = Route::answer(FakeResponse::text(std::string(50000, 'x')));
  cut.behaviour = Behaviour::CloseMidBody;
  server.on("GET", "/cut", cut);
  server.on("GET", "/drop", Route::of(Behaviour::Drop));
  auto client = make_client();

  // Both paths run through send and send_streaming, since the two deliver a body differently but
  // must report a broken connection alike.
  for (const char* path : {"/cut", "/drop"}) {
    auto res = client.send(get(server.url(path)));
    ASSERT_FALSE(res.has_value()) << path << " gave a body of " << res->body.size();
    EXPECT_EQ(res.error().kind, ErrorKind::Network) << path;

    // Chunks may reach the callback before the connection breaks, so a streaming caller learns
    // from the Result, not from the callback, that the body is incomplete.
    std::size_t streamed = 0;
    auto s = client.send_streaming(get(server.url(path)), nullptr, [&](std::string_view c) {
      streamed += c.size();
      return StreamAction::Continue;
    });
    ASSERT_FALSE(s.has_value()) << path;
    EXPECT_EQ(s.error().kind, ErrorKind::Network) << path;
  }
}

TEST(HttpClient, BodyOverTheLimitIsRefused) {
  FakeHttpServer server;
  server.respond("GET", "/big", 200, std::string(200000, 'b'));
  Route chunked = Route::answer(FakeResponse::text(std::string(200000, 'c')));
  chunked.chunk_size = 4096;  // no Content-Length to judge by
  server.on("GET", "/chunked", chunked);
  // 20 << 20 is 20971520 zero bytes, which gzip packs into roughly 20 KB. That is below the 100000
  // byte limit, so the answer is refused only if the limit counts decoded bytes.
  Route bomb = Route::answer(FakeResponse::text(std::string(20 << 20, '\0')));
  bomb.gzip = true;  // small on the wire, large once decoded
  server.on("GET", "/bomb", bomb);
  auto client = make_client([] {
    HttpClientOptions o;
    o.max_response_bytes = 100000;
    return o;
  }());

  for (const char* path : {"/big", "/chunked", "/bomb"}) {
    auto res = client.send(get(server.url(path)));
    ASSERT_FALSE(res.has_value()) << path;
    EXPECT_EQ(res.error().kind, ErrorKind::TooLarge) << path;
  }
  // A per-request limit overrides the client's.
  HttpRequest req = get(server.url("/big"));
  // 300000 lies above the 200000 bytes of /big, while the client's own 100000 would refuse it.
  req.max_response_bytes = 300000;
  auto res = client.send(req);
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->body.size(), 200000u);
}

// Binding to port 0 lets the kernel pick a free port, and getsockname writes the choice back into
// addr. The port is stored in network byte order, hence ntohs on the way out.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);  // bound, never listening: connecting is refused
  return ntohs(addr.sin_port);
}

TEST(HttpClient, RefusedConnectionIsANetworkError) {
  auto client = make_client();
  auto res = client.send(get("http://127.0.0.1:" + std::to_string(closed_port()) + "/"));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, ErrorKind::Network);
}

TEST(HttpClient, BadRequestsAreRefusedBeforeSending) {
  FakeHttpServer server;
  // The route would answer any method with 200, so a bad request to /x that slipped through would
  // show up both as a success and in the request count.
  server.respond("*", "/x", 200, "ok");
  auto client = make_client();
  struct Case {
    const char* name;
    HttpRequest req;
  };
  std::vector<Case> cases;
  {
    HttpRequest r = get(server.url("/x"));
    // Written out as it stands, the CRLF would end this header and make X-Evil a header of its
    // own.
    r.headers.add("X-Injected", "a\r\nX-Evil: 1");
    cases.push_back({"header value with CRLF", r});
  }
  {
    HttpRequest r = get(server.url("/x"));
    r.headers.add("Bad Name", "v");
    cases.push_back({"header name with a space", r});
  }
  {
    HttpRequest r = get(server.url("/x"));
    // The method comes first on the request line, so this value would put a complete request line
    // of its own in front of the real one.
    r.method = "GET /other HTTP/1.1\r\n";
    cases.push_back({"method with spaces", r});
  }
  {
    // A URL that names a local file must be refused as Invalid and not be opened.
    HttpRequest r = get("file:///etc/passwd");
    cases.push_back({"file scheme", r});
  }
  {
    HttpRequest r = get(server.url("/x"));
    // body and multipart both claim to be the content of the request. Setting both is refused
    // rather than one silently winning.
    r.body = "b";
    r.multipart = std::vector<MultipartPart>{MultipartPart::text("a", "b")};
    cases.push_back({"body and multipart", r});
  }
  for (const auto& c : cases) {
    auto res = client.send(c.req);
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_EQ(res.error().kind, ErrorKind::Invalid) << c.name << ": " << res.error().message;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, TlsIsVerified) {
  test::FakeHttpServerOptions tls;
  tls.tls = true;
  FakeHttpServer server(tls);
  server.respond("GET", "/secure", 200, "secret");
  ASSERT_TRUE(server.base_url().starts_with("https://"));

  // This client has no ca_file, so the certificate of the test server does not lead to an
  // authority it accepts. The failed handshake is reported as ErrorKind::Network.
  auto untrusting = make_client();
  auto refused = untrusting.send(get(server.url("/secure")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Network);

  // Declared before the trusting client and so removed after it, which keeps ca.pem on disk for as
  // long as that client may read it.
  test::TempDir dir;
  test::write_file(dir / "ca.pem", server.ca_pem());
  auto trusting = make_client([&] {
    HttpClientOptions o;
    o.ca_file = dir / "ca.pem";
    return o;
  }());
  auto res = trusting.send(get(server.url("/secure")));
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->body, "secret");
}

TEST(HttpClient, ConcurrentRequestsOnOneClientAndItsCopies) {
  FakeHttpServer server;
  server.handle("GET", "/echo", [](const test::CapturedRequest& r) { return FakeResponse::text(r.query.at("n")); });
  const auto client = make_client();
  std::atomic<int> good{0};
  {
    // The inner block makes the threads join when the vector is destroyed, so the counter is final
    // before it is compared with 4 x 10 = 40.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop changes it while the threads run, and each thread
      // sends through its own copy of the client.
      threads.emplace_back([&, t, copy = client] {
        for (int i = 0; i < 10; ++i) {
          // Each number is used once: thread 2 in round 7 sends "207", and i stays below 100. An
          // answer handed to the wrong request would therefore not match and not be counted.
          const std::string n = std::to_string(t * 100 + i);
          auto res = copy.send(get(server.url("/echo?" + build_query({{"n", n}}))));
          if (res && res->body == n) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 40);
}

TEST(HttpClient, ConnectionsAreReusedAcrossRequestsAndCopies) {
  // Declared before the server so that they outlive it, as the handler refers to both. The mutex
  // is needed because the handler can run on a thread other than the test's.
  std::mutex mu;
  std::vector<std::uint16_t> ports;
  auto server = HttpServer::start({}, [&](const ServerRequest& r) {
    std::lock_guard lock(mu);
    // The peer port is the client's end of the TCP connection. Equal ports on successive requests
    // show that the same connection carried them.
    ports.push_back(r.peer_port);
    return ServerResponse::text(200, "ok");
  });
  ASSERT_TRUE(server.has_value()) << server.error().message;
  const auto client = make_client();
  const auto copy = client;
  // Going from the original to the copy and back shows that an idle connection is shared in both
  // directions.
  for (const HttpClient* c : {&client, &copy, &client}) {
    auto res = c->send(get((*server)->base_url() + "/r"));
    ASSERT_TRUE(res.has_value()) << res.error().message;
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[1], ports[0]);
  EXPECT_EQ(ports[2], ports[0]);
}

TEST(ProxyEnv, ResolvesLikeTheUsualVariables) {
  using Env = std::map<std::string, std::string>;
  // An empty proxy means a direct connection. The no_proxy cases show the matching rule:
  // "example.com" covers api.example.com with or without a leading dot, but "ample.com" does not,
  // because a match has to begin at a label boundary.
  struct Case {
    const char* name;
    Env env;
    const char* url;
    const char* proxy;
  };
  const std::vector<Case> cases = {
      {"none", {}, "https://api.example.com/x", ""},
      {"lower http", {{"http_proxy", "http://p:1"}}, "http://a.example/", "http://p:1"},
      {"upper http when lower unset", {{"HTTP_PROXY", "http://P:2"}}, "http://a.example/", "http://P:2"},
      {"lower beats upper", {{"http_proxy", "http://p:1"}, {"HTTP_PROXY", "http://P:2"}}, "http://a/", "http://p:1"},
      {"empty lower falls to upper", {{"http_proxy", ""}, {"HTTP_PROXY", "http://P:2"}}, "http://a/", "http://P:2"},
      {"http proxy not for https", {{"http_proxy", "http://p:1"}}, "https://a.example/", ""},
      {"https upper", {{"HTTPS_PROXY", "http://s:3"}}, "https://a.example/", "http://s:3"},
      {"all as fallback", {{"ALL_PROXY", "socks5://all:4"}}, "https://a.example/", "socks5://all:4"},
      {"scheme proxy beats all", {{"all_proxy", "http://all:4"}, {"https_proxy", "http://s:3"}}, "https://a/", "http://s:3"},
      {"no_proxy exact", {{"https_proxy", "http://s:3"}, {"no_proxy", "api.example.com"}}, "https://api.example.com/", ""},
      {"no_proxy subdomain", {{"https_proxy", "http://s:3"}, {"NO_PROXY", "example.com"}}, "https://api.example.com/", ""},
      {"no_proxy leading dot", {{"https_proxy", "http://s:3"}, {"no_proxy", ".example.com"}}, "https://api.example.com/", ""},
      {"no_proxy not a suffix of a label", {{"https_proxy", "http://s:3"}, {"no_proxy", "ample.com"}}, "https://api.example.com/", "http://s:3"},
      {"no_proxy list with spaces", {{"http_proxy", "http://p:1"}, {"no_proxy", "a.org , localhost,127.0.0.1"}}, "http://127.0.0.1:8080/", ""},
      {"no_proxy star", {{"all_proxy", "http://all:4"}, {"no_proxy", "*"}}, "http://anything/", ""},
      {"no_proxy case", {{"http_proxy", "http://p:1"}, {"no_proxy", "Example.COM"}}, "http://WWW.example.com/", ""},
      {"no_proxy ipv6", {{"http_proxy", "http://p:1"}, {"no_proxy", "::1"}}, "http://[::1]:9/", ""},
      {"other host still proxied", {{"http_proxy", "http://p:1"}, {"no_proxy", "localhost"}}, "http://example.org/", "http://p:1"},
  };
  for (const auto& c : cases) {
    // The lookup reads the case's map and not the process environment, so cases cannot affect one
    // another. nullopt stands for an unset variable; a variable set to "" is returned as such, and
    // the "empty lower falls to upper" case expects it to be passed over.
    const auto env = ProxyEnv::from_lookup([&](std::string_view n) -> std::optional<std::string> {
      auto it = c.env.find(std::string(n));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(env.proxy_for(c.url), c.proxy) << c.name;
  }
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
  // Keeps only the pointer to the name, so the name must outlive the object; string literals do.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, since changing the variable can invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // An unset variable is removed again instead of being left empty, which keeps the difference
  // between unset and empty for later tests.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ProxyEnv, ClientUsesTheProxyFromTheEnvironment) {
  FakeHttpServer proxy;
  proxy.handle("*", "/", [](const test::CapturedRequest&) { return FakeResponse::text("via proxy"); });
  // The empty values mask whatever the machine running the tests has set. An empty http_proxy is
  // passed over, so the address in HTTP_PROXY is the one used.
  const ScopedEnv lower("http_proxy", "");
  const ScopedEnv upper("HTTP_PROXY", proxy.base_url());
  const ScopedEnv all("ALL_PROXY", "");
  const ScopedEnv none("no_proxy", "");
  const ScopedEnv none_upper("NO_PROXY", "");
  auto client = make_client();
  // The .invalid domain is reserved and does not resolve, so an answer can come only through the
  // proxy.
  auto res = client.send(get("http://upstream.invalid/path?x=1"));
  ASSERT_TRUE(res.has_value()) << res.error().message;
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  // A proxy gets the full URL as request target because it has to know which host to contact; a
  // server reached directly gets just the path and query.
  EXPECT_EQ(seen[0].target, "http://upstream.invalid/path?x=1");
}

TEST(ProxyEnv, RequestProxyReplacesTheEnvironment) {
  FakeHttpServer env_proxy, chosen_proxy, origin;
  origin.respond("GET", "/direct", 200, "direct");
  const ScopedEnv lower("http_proxy", env_proxy.base_url());
  const ScopedEnv upper("HTTP_PROXY", "");
  const ScopedEnv all("ALL_PROXY", "");
  const ScopedEnv none("no_proxy", "");
  const ScopedEnv none_upper("NO_PROXY", "");
  auto client = make_client();

  // The chosen proxy, though the environment names another.
  auto via = get("http://upstream.invalid/path?x=1");
  via.proxy = chosen_proxy.base_url();
  auto res = client.send(via);
  ASSERT_TRUE(res.has_value()) << res.error().message;
  auto seen = chosen_proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://upstream.invalid/path?x=1");

  // "" connects directly, though the environment names a proxy.
  auto direct = get(origin.url("/direct"));
  // An empty string differs from leaving proxy unset: unset falls back to the environment, as in
  // the test above, while "" overrides it.
  direct.proxy = "";
  res = client.send(direct);
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->body, "direct");
  // The bare path as target confirms that the request went straight to the origin and not in the
  // form meant for a proxy.
  EXPECT_EQ(origin.requests().at(0).target, "/direct");
  EXPECT_EQ(env_proxy.request_count(), 0u);
}

// Unreserved characters pass through and other bytes are escaped one by one, so "ü" becomes the
// two UTF-8 bytes %C3%BC. A component that is just "." or ".." has its dots escaped too, since a
// path would read it as a step; in "a.b" and "../etc/passwd" the dots stay.
TEST(UrlEncoding, ComponentsAndQueries) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"AZaz09-._~", "AZaz09-._~"},
                                         {"a b", "a%20b"},
                                         {"../etc/passwd", "..%2Fetc%2Fpasswd"},
                                         {"..", "%2E%2E"},
                                         {".", "%2E"},
                                         {"a.b", "a.b"},
                                         {"?&=#+%", "%3F%26%3D%23%2B%25"},
                                         {"ü", "%C3%BC"},
                                         {std::string("\0\r\n", 3), "%00%0D%0A"}}) {
    EXPECT_EQ(url_encode_component(c.in), c.out) << c.in;
  }
  EXPECT_EQ(build_query({}), "");
  // The = and & that join the pairs stay literal, while the same characters inside a value are
  // escaped, so the query splits back into the original two pairs.
  EXPECT_EQ(build_query({{"a", "1"}, {"b c", "x&y=z"}}), "a=1&b%20c=x%26y%3Dz");
}

}  // namespace
}  // namespace quelby::core
