#pragma once
// A small HTTP/1.1 server for loopback use: the front-end bridge, the MCP
// server, sign-in listeners and the test fakes. Keep-alive, bounded request
// sizes, idle, header and body read time-outs, a cap on open connections,
// answers given at once or later (deferred), streamed answers and WebSocket
// upgrades on chosen paths. No Beast or Asio in this header.
//
// Threads: a few I/O threads do every socket operation, each connection's
// work in order on its own strand; a fixed pool of handler threads runs the
// request handler and the WebSocket callbacks, so a slow handler holds a
// pool thread, never the I/O. A handler may be run on the I/O thread that
// read its request instead (handler_place): that saves the two hand-overs
// between threads per request, and with io_relief_after the I/O threads
// take turns, so a request wakes no second thread either.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace quelby::core {

// ASCII case-insensitive ordering, for header names.
struct HeaderNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// Header fields by name, any case. A repeated request header is joined with
// ", " as HTTP allows.
using HeaderFields = std::map<std::string, std::string, HeaderNameLess>;

struct ServerRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: "/a%20b?x=1"
  std::string path;    // percent-decoded path without the query: "/a b"
  std::map<std::string, std::string> query;  // decoded; a repeated key keeps its last value
  HeaderFields headers;
  // Every header field as it arrived, in order (for rules where the first of
  // a repeated header decides).
  std::vector<std::pair<std::string, std::string>> header_list;
  std::string body;
  std::string peer_address;  // "127.0.0.1"
  std::uint16_t peer_port = 0;

  // The header's value, or "" when absent.
  std::string header(std::string_view name) const;
  // The query parameter's value, if present.
  std::optional<std::string> query_param(std::string_view name) const;
};

// Handed to a streaming answer. Every call is made from the handler thread
// that runs the stream function.
class ResponseWriter {
public:
  virtual ~ResponseWriter() = default;
  // Sends the status line and headers now (otherwise the first write does).
  virtual bool flush_headers() = 0;
  // Sends one piece of the body (as one chunk unless the answer set its own
  // Content-Length). false when the peer has gone away, the write timed out
  // or the server is stopping; later writes then fail at once.
  virtual bool write(std::string_view data) = 0;
  // True once the peer closed the connection or the server is stopping.
  virtual bool peer_closed() const = 0;
  // Waits up to `d`; returns early, with false, when the peer closes or the
  // server stops. true when the full time passed.
  virtual bool wait_for(std::chrono::milliseconds d) = 0;
  // Closes the connection at once without finishing the answer (before the
  // headers went out, nothing at all is sent).
  virtual void abort() = 0;
  // Triggered when the server stops.
  virtual std::stop_token stop_token() const = 0;
};

struct ServerResponse {
  int status = 200;
  HeaderFields headers;  // Content-Length is set by the server for plain bodies
  std::string body;
  // When set, `body` is ignored: the stream function writes the body over
  // time (chunked, unless `headers` carries a Content-Length). Returning
  // ends the answer; an answer with a Content-Length that wrote fewer bytes
  // closes the connection.
  std::function<void(ResponseWriter&)> stream;

  static ServerResponse text(int status, std::string body,
                             std::string content_type = "text/plain; charset=utf-8");
  static ServerResponse json(int status, std::string body);
};

// The answer to one request, given once: at once or later, from any thread.
// Copies share the one answer; the first respond() counts, later ones are
// dropped. When the last copy goes without an answer, the request is
// answered 500. When the server stops first, it answers with its
// stop_response and respond() then answers false.
class Responder {
public:
  struct State;  // inside the server
  Responder() = default;  // answers nothing
  explicit Responder(std::shared_ptr<State> state);

  // false when an answer went out already, the server stopped or the
  // connection is gone: this one is dropped.
  bool respond(ServerResponse response) const;
  bool answered() const;
  // Triggered when the server stops.
  std::stop_token stop_token() const;

private:
  std::shared_ptr<State> state_;
};

// ---- WebSocket -------------------------------------------------------------

struct WsServerMessage {
  bool binary = false;
  std::string data;
};

// One accepted WebSocket connection. Thread-safe: sends are queued and go
// out in order; they may be made from any thread, callbacks included.
// The server keeps the session alive while it is open and drops both
// callbacks when it ends, so they may capture the session.
class WsSession {
public:
  virtual ~WsSession() = default;
  // false when the session is closed (nothing queued).
  virtual bool send_text(std::string text) = 0;
  virtual bool send_binary(std::string bytes) = 0;
  // Sends a close frame after the queued messages; on_close follows.
  virtual void close(std::uint16_t code = 1000, std::string reason = {}) = 0;
  virtual bool is_open() const = 0;
  virtual std::uint64_t id() const = 0;  // unique within the server
  // Set these in on_open; messages are read only after on_open returns.
  // Callbacks run on a handler thread, one at a time per session, in order.
  virtual void set_on_message(std::function<void(const WsServerMessage&)> fn) = 0;
  // Called once when the session ends for any reason: the close code and
  // reason from the peer's close frame, or 1006 and "" when there was none.
  virtual void set_on_close(std::function<void(std::uint16_t code, const std::string& reason)> fn) = 0;
};

struct WsRoute {
  std::string path;  // e.g. "/events"; the first route that matches serves
  bool prefix = false;  // also match every path that starts with `path`
  // Decides from the upgrade request (token, Origin): std::nullopt accepts,
  // a response refuses with it (401, 403, ...). Unset accepts every request.
  std::function<std::optional<ServerResponse>(const ServerRequest&)> accept;
  // Called on a handler thread once the upgrade is accepted, before the
  // handshake's answer goes out: the client gets every message sent from
  // here on (they wait for the handshake), and messages are read only after
  // on_open returns.
  std::function<void(const std::shared_ptr<WsSession>&, const ServerRequest&)> on_open;
};

// ---- Server ------------------------------------------------------------------

// Where a request's handler runs.
enum class HandlerPlace : std::uint8_t {
  // A pool thread: the handler may block as long as it likes.
  Pool,
  // The I/O thread that read the request, whatever the handler does: until
  // it returns, that thread serves nothing else. For handlers that never
  // block, and for a server with one I/O thread that answers its requests
  // strictly one after another.
  IoThread,
  // The I/O thread, as long as another I/O thread stays free of such
  // handlers; otherwise a pool thread. For handlers that may block a while
  // (files, locks) on a server with several I/O threads.
  IoThreadSparingOne,
};

// A WebSocket client whose unsent messages pass this is disconnected.
inline constexpr std::size_t kDefaultWsQueueBytes = 8 * 1024 * 1024;

struct HttpServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;       // 0: the system picks one (see port())
  std::size_t threads = 4;      // handler threads
  std::size_t io_threads = 2;   // at least 1; 0: one per processor the process may use (at least 2)
  // Unset: the I/O threads share the work, each waking another as work
  // comes in. Set (with several I/O threads): they take turns instead, one
  // doing the socket work and the handlers run in place while the others
  // sleep, so no request wakes a second thread; a handler run in place that
  // has held its thread for between one and two of these is relieved: a
  // sleeping I/O thread is woken to serve the other connections meanwhile,
  // and sleeps again once no handler holds an I/O thread. (What such a
  // handler posts to the I/O waits until it returns.)
  std::optional<std::chrono::milliseconds> io_relief_after;
  std::string name = "http";    // prefix of the thread names
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 16 * 1024 * 1024;  // over either: 413, then close
  // The answer to a request over either limit; unset: a plain-text 413.
  std::optional<ServerResponse> too_large_response;
  // Reading a request's body, and the default of the two below.
  std::chrono::milliseconds read_timeout{30'000};
  // Waiting for the first byte of a request (a kept-alive connection between
  // requests included); 0: read_timeout.
  std::chrono::milliseconds idle_timeout{0};
  // From a request's first byte to the end of its head; 0: read_timeout.
  std::chrono::milliseconds header_timeout{0};
  std::chrono::milliseconds write_timeout{30'000};  // per write
  // Bound on stop(): answers still owed go out with stop_response, then
  // connections close and threads are joined within it. A handler that
  // holds an I/O thread does not stretch it for the clients either: its
  // request gets stop_response at once all the same (written from the
  // stopping thread; plain HTTP only, over TLS it waits for the handler),
  // the listener closes at once, and connections still open at the
  // deadline are shut down.
  std::chrono::milliseconds stop_deadline{2'000};
  // Open connections (WebSocket sessions included). At the cap a new
  // connection first closes one whose request head has been arriving for
  // longer than slow_head_grace (the longest-running such head), else the
  // one idle longest: answered and waiting for its next request with nothing
  // received, or silent since its accept for a second. With none of these,
  // new connections wait in the listen queue until a place comes free; a
  // request whose head arrived whole is never closed for room.
  std::size_t max_connections = 1024;
  // How long a request head may take to arrive before the cap may close
  // its connection for a new one (a client trickling heads cannot keep
  // complete requests waiting).
  std::chrono::milliseconds slow_head_grace{1000};
  // Sent for every request still owed an answer when the server stops.
  ServerResponse stop_response = ServerResponse::text(503, "the server is stopping");
  // Decides, per request, where its handler runs. Unset: always the pool.
  std::function<HandlerPlace(const ServerRequest&)> handler_place;
  std::size_t max_ws_message_bytes = 16 * 1024 * 1024;
  std::size_t max_ws_queue_bytes = kDefaultWsQueueBytes;
  // A silent WebSocket peer is pinged at half this time and, silent still,
  // sent the close frame 1001 "going away" after it and then dropped.
  std::chrono::milliseconds ws_idle_timeout{60'000};
  // TLS (PEM). Both empty: plain HTTP.
  std::string tls_cert_pem;
  std::string tls_key_pem;
};

class HttpServer {
public:
  using Handler = std::function<ServerResponse(const ServerRequest&)>;
  // Answers through the responder, at once or later from any thread; no
  // thread waits for an answer that comes later.
  using DeferredHandler = std::function<void(ServerRequest request, Responder responder)>;

  // Binds and starts serving. A handler that throws answers 500 (logged).
  // Errors: Network when the address cannot be bound (port taken),
  // Invalid for a bad address or TLS material.
  static Result<std::unique_ptr<HttpServer>> start(HttpServerOptions options, Handler handler,
                                                   std::vector<WsRoute> ws_routes = {});
  static Result<std::unique_ptr<HttpServer>> start(HttpServerOptions options, DeferredHandler handler,
                                                   std::vector<WsRoute> ws_routes = {});
  ~HttpServer();  // stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;  // the bound port
  const std::string& address() const;
  // "http://127.0.0.1:PORT" ("https://" with TLS), no trailing slash.
  std::string base_url() const;
  bool tls() const;
  std::size_t io_threads() const;
  std::size_t open_connections() const;  // WebSocket sessions included

  // Closes the listener, answers every request still owed an answer with
  // stop_response, lets the answers go out, closes every connection (open
  // streams, and WebSocket sessions after the close frame 1001 "going
  // away") and joins the threads, all within stop_deadline. Idempotent. Called from one of the server's own
  // threads (a handler stopping its own server) it returns at once: the
  // answer of that handler still goes out, then the server winds down by
  // itself; the destructor joins what is left.
  void stop();

private:
  struct Impl;
  explicit HttpServer(std::shared_ptr<Impl> impl);
  static Result<std::unique_ptr<HttpServer>> launch(HttpServerOptions options, std::vector<WsRoute> ws_routes,
                                                    Handler handler, DeferredHandler deferred);
  std::shared_ptr<Impl> impl_;
};

// Percent-decodes `text`; with `plus_as_space`, '+' becomes ' ' (query
// strings). Malformed escapes are kept as they are.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

}  // namespace quelby::core
