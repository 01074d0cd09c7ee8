#pragma once
// A scriptable HTTP and WebSocket server on 127.0.0.1 for tests: routes with
// canned or computed answers, delays, stalls, dropped connections, bodies cut
// short, gzip, chunked bodies, server-sent events and request capture.
// The cloud-service and provider fakes build on it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http_server.h"

namespace quelby::test {

struct CapturedRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // decoded, without the query
  std::map<std::string, std::string> query;
  core::HeaderFields headers;
  std::string body;  // as received (not decompressed)
  std::uint16_t peer_port = 0;  // tells the client's connections apart

  std::string header(const std::string& name) const;
};

enum class Behaviour {
  Answer,        // the response (or computed one), as configured below
  Stall,         // read the request, never answer until the peer leaves or stop()
  Drop,          // close the connection without answering
  CloseMidBody,  // announce the full Content-Length, send part, close
};

struct FakeResponse {
  int status = 200;
  core::HeaderFields headers;
  std::string body;
  // Stall or Drop from a computed answer: no answer at all.
  Behaviour behaviour = Behaviour::Answer;

  static FakeResponse json(std::string body, int status = 200);
  static FakeResponse text(std::string body, int status = 200);
  static FakeResponse of(Behaviour behaviour);
};

struct SseEvent {
  std::string data;   // split on '\n' into data: lines
  std::string event;  // "event:" line when not empty
  std::string id;     // "id:" line when not empty
  std::chrono::milliseconds pause_before{0};
  // When set, written as it stands in place of the fields above (malformed
  // or split streams).
  std::optional<std::string> raw;
};

struct Route {
  Behaviour behaviour = Behaviour::Answer;
  FakeResponse response;
  // When set, computes the answer in place of `response`.
  std::function<FakeResponse(const CapturedRequest&)> compute;
  std::chrono::milliseconds delay{0};  // before answering
  bool gzip = false;                   // gzip the body, Content-Encoding: gzip
  std::size_t chunk_size = 0;          // above zero: chunked body in pieces of this size
  std::chrono::milliseconds chunk_pause{0};  // between chunks
  std::vector<SseEvent> sse;           // non-empty: a text/event-stream answer
  bool sse_hold_open = false;          // after the events, keep the stream open until the peer leaves
  std::size_t mid_body_bytes = 0;      // CloseMidBody: bytes sent before closing (default: half)

  static Route answer(FakeResponse r);
  static Route computed(std::function<FakeResponse(const CapturedRequest&)> fn);
  static Route of(Behaviour b);
  static Route events(std::vector<SseEvent> events);
};

struct WsReceived {
  std::uint64_t session = 0;
  bool binary = false;
  std::string data;
};

struct WsScript {
  bool echo = true;  // echo every message back with its type
  // Refuse the upgrade with this answer (401, 403, ...).
  std::optional<FakeResponse> refuse;
  std::vector<std::string> greeting;  // text messages sent on open
  // When set, called per message in place of echo.
  std::function<void(core::WsSession&, const core::WsServerMessage&)> on_message;
  // After the greeting: close with this code and reason.
  std::optional<std::pair<std::uint16_t, std::string>> close_after_greeting;
};

struct FakeHttpServerOptions {
  bool tls = false;  // https:// and wss:// with a certificate made at start
  std::size_t threads = 8;
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  // Off: requests() keeps each request without its body (a benchmark's
  // uploads of a whole meeting would otherwise pile up in memory).
  bool keep_bodies = true;
};

class FakeHttpServer {
public:
  using Clock = std::chrono::steady_clock;

  // Starts at once on 127.0.0.1 with a free port; a failure to start fails
  // the current test (ADD_FAILURE) and leaves port() at 0.
  FakeHttpServer();
  explicit FakeHttpServer(FakeHttpServerOptions options);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Routes. method "*" matches any. An exact path beats a prefix, a longer
  // prefix beats a shorter one, and a later route beats an earlier one with
  // the same method and path (so a test can re-script). No match: 404.
  FakeHttpServer& on(std::string method, std::string path, Route route);
  FakeHttpServer& on_prefix(std::string method, std::string prefix, Route route);
  // Shorthands for canned and computed answers.
  FakeHttpServer& respond(std::string method, std::string path, int status, std::string body,
                          core::HeaderFields headers = {});
  FakeHttpServer& handle(std::string method, std::string path,
                         std::function<FakeResponse(const CapturedRequest&)> fn);
  void clear_routes();

  // WebSocket on an exact path.
  FakeHttpServer& on_websocket(std::string path, WsScript script = {});
  // Sends to every open WebSocket session; answers how many got it.
  std::size_t ws_broadcast_text(const std::string& text);
  std::size_t ws_open_sessions() const;
  std::vector<WsReceived> ws_received() const;
  bool wait_for_ws_messages(std::size_t n, std::chrono::milliseconds timeout) const;

  // "http://127.0.0.1:PORT" ("https://" with TLS).
  std::string base_url() const;
  std::string url(const std::string& path) const;     // base_url() + path
  std::string ws_url(const std::string& path) const;  // "ws://..." or "wss://..."
  std::uint16_t port() const;
  // The PEM to trust with TLS ("" without).
  const std::string& ca_pem() const;

  // Every request seen (WebSocket upgrades included), in arrival order.
  std::vector<CapturedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least n requests arrived; false at the deadline.
  bool wait_for_requests(std::size_t n, Clock::time_point deadline) const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  void clear_requests();

  // Ends stalls and streams, closes connections; idempotent.
  void stop();

private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quelby::test
