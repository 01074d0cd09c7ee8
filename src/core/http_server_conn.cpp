// Inside the HTTP server: one connection and one WebSocket session, over
// one stream type for plain TCP and TLS (beast_stream.h) and with the two
// erased handler types, so Beast's operations are instantiated once.
// Everything a connection does on its socket runs on its own strand.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <limits>
#include <sstream>

#include "core/beast_stream.h"
#include "core/http_server_io.h"
#include "core/log.h"

namespace quelby::core::http_server_detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using beast_glue::AnyStream;
using beast_glue::on_done;
using beast_glue::on_io;
using beast_glue::continues;

inline constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kDrainTime{1000};
inline constexpr std::size_t kReadChunk = 16 * 1024;
// How long the stop's own write of an answer may wait for room in the socket.
inline constexpr std::chrono::milliseconds kOutsideWriteTime{100};
// How long a WebSocket peer told it is going away may take to answer the
// close frame before its connection is closed all the same.
inline constexpr std::chrono::milliseconds kGoingAwayGrace{1000};
using Impl = ServerCore;

inline std::string_view to_std(beast::string_view s) { return {s.data(), s.size()}; }

inline std::chrono::milliseconds or_default(std::chrono::milliseconds v, std::chrono::milliseconds fallback) {
  return v.count() > 0 ? v : fallback;
}

struct WsCallbacks {
  std::mutex mu;
  std::function<void(const WsServerMessage&)> on_message;
  std::function<void(std::uint16_t, const std::string&)> on_close;
};

class WsSessionCore : public Closable, public std::enable_shared_from_this<WsSessionCore> {
public:
  WsSessionCore(Impl& srv, AnyStream stream, std::uint64_t id)
      : srv_(srv), ws_(std::move(stream)), keep_alive_(ws_.get_executor()), id_(id) {
    session = true;
  }

  std::uint64_t id() const { return id_; }
  bool is_open() const { return open_.load(); }
  WsCallbacks& callbacks() { return callbacks_; }

  // On the connection's strand.
  void start(std::shared_ptr<http::request<http::string_body>> req, const WsRoute* route,
             std::shared_ptr<ServerRequest> sreq, std::shared_ptr<WsSession> handle) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = srv_.opts.read_timeout;
    // The keep-alive is the session's own (keep_alive): the library's drops
    // a silent peer without the close frame that tells it why.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard_ = true; });
    ws_.read_message_max(srv_.opts.max_ws_message_bytes);
    // The open session keeps its handle, so callers may hold it weakly.
    handle_ = handle;
    live_id_ = srv_.add_live(this->weak_from_this());
    open_ = true;
    // on_open runs before the handshake's answer goes out: whatever the
    // client may be sent from the moment it is connected (events) reaches
    // it; messages sent meanwhile wait for the handshake.
    auto self = this->shared_from_this();
    srv_.post_job([self, req, route, sreq, handle] {
      if (route->on_open) run_user("WebSocket on_open", [&] { route->on_open(handle, *sreq); });
      net::post(self->ws_.get_executor(), [self, req] { self->handshake(req); });
    });
  }

  // Any thread, with the server alive. false when the session is over its
  // queue limit: it is being disconnected.
  bool enqueue(bool binary, std::string data) {
    const std::size_t size = data.size();
    const std::size_t before = queued_bytes_.fetch_add(size);
    // One message larger than the limit still goes out to a reading client;
    // a queue that keeps growing behind unsent messages does not.
    if (before > 0 && before + size > srv_.opts.max_ws_queue_bytes) {
      queued_bytes_.fetch_sub(size);
      if (!over_limit_.exchange(true)) {
        log::warn(kLog, "[http-server] WebSocket session {} stopped reading ({} bytes unsent); disconnected", id_,
                  before);
        close_soon();
      }
      return false;
    }
    net::post(ws_.get_executor(), [self = this->shared_from_this(), binary, data = std::move(data)]() mutable {
      if (self->ended_ || self->close_requested_) {
        self->queued_bytes_.fetch_sub(data.size());
        return;
      }
      self->queue_.emplace_back(binary, std::move(data));
      if (!self->writing_) self->write_next();
    });
    return true;
  }

  void request_close(std::uint16_t code, std::string reason) {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
      if (self->ended_ || self->close_requested_) return;
      self->close_requested_ = true;
      self->close_reason_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
      if (!self->writing_) self->write_next();
    });
  }

  void close_soon() override {
    net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->force_close(); });
  }

  // Messages not yet on their way are dropped; the one being written ends
  // first, as a frame cannot be cut.
  void close_for_stop() override {
    net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->going_away(); });
  }

  void shutdown_now() override {
    std::lock_guard lk(socket_mu_);
    if (socket_closed_) return;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
  }

private:
  void handshake(const std::shared_ptr<http::request<http::string_body>>& req) {
    if (ended_) return;
    if (socket_closed_) return end(net::error::operation_aborted);
    ws_.async_accept(*req, on_done([self = this->shared_from_this(), req](beast::error_code ec) {
      if (ec) {
        log::debug(kLog, "[http-server] WebSocket handshake failed: {}", ec.message());
        return self->end(ec);
      }
      self->handshaken_ = true;
      self->read_next();
      if (!self->writing_) self->write_next();
      // A close asked for meanwhile keeps its own deadline (going_away).
      if (!self->close_requested_) self->keep_alive();
    }));
  }

  // The close frame 1001 "going away", then the socket: a peer that does
  // not answer the close frame within kGoingAwayGrace is not waited for.
  void going_away() {
    if (ended_ || socket_closed_) return;
    // A handshake still under way completes and then sends the close frame.
    keep_alive_.cancel();
    keep_alive_.expires_after(kGoingAwayGrace);
    keep_alive_.async_wait(on_done([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->force_close();
    }));
    if (!close_requested_) {
      close_requested_ = true;
      close_reason_ = websocket::close_reason(websocket::close_code::going_away, "going away");
      // Only the message being written stays.
      std::size_t dropped = 0;
      for (std::size_t i = writing_ ? 1 : 0; i < queue_.size(); ++i) dropped += queue_[i].second.size();
      queue_.resize(writing_ && !queue_.empty() ? 1 : 0);
      queued_bytes_.fetch_sub(dropped);
    }
    if (!writing_) write_next();
  }

  // A silent peer is pinged at half the idle time; one still silent at the
  // full time is told it is going away and then dropped. Anything it sends,
  // a pong included, counts as heard.
  void keep_alive() {
    const auto idle = srv_.opts.ws_idle_timeout;
    if (idle.count() <= 0 || ended_) return;
    keep_alive_.expires_after(std::max(idle / 2, std::chrono::milliseconds(1)));
    keep_alive_.async_wait(on_done([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->ended_ || self->socket_closed_) return;
      // While a message is being handled nothing is read: no silence then.
      if (self->heard_ || !self->reading_) {
        self->heard_ = false;
        self->silent_ticks_ = 0;
      } else {
        ++self->silent_ticks_;
      }
      if (self->silent_ticks_ >= 2) {
        log::debug(kLog, "[http-server] WebSocket session {} missed its pong; closing", self->id_);
        return self->going_away();
      }
      if (self->silent_ticks_ == 1 && !self->close_requested_ && !self->pinging_) {
        self->pinging_ = true;
        self->ws_.async_ping({}, on_done([self](beast::error_code) { self->pinging_ = false; }));
      }
      self->keep_alive();
    }));
  }

  // On the strand. Closing the socket ends the pending read, which ends the
  // session (on_close).
  void force_close() {
    {
      std::lock_guard lk(socket_mu_);
      if (socket_closed_) return;
      socket_closed_ = true;
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
    }
    if (ended_) srv_.remove_live(live_id_);
  }

  void read_next() {
    if (ended_) return;
    reading_ = true;
    ws_.async_read(buffer_, on_io([self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->reading_ = false;
      self->heard_ = true;
      if (ec) return self->end(ec);
      WsServerMessage msg;
      msg.binary = !self->ws_.got_text();
      msg.data = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      self->srv_.post_job([self, msg = std::move(msg)] {
        std::function<void(const WsServerMessage&)> fn;
        {
          std::lock_guard lk(self->callbacks_.mu);
          fn = self->callbacks_.on_message;
        }
        if (fn) run_user("WebSocket on_message", [&] { fn(msg); });
        net::post(self->ws_.get_executor(), [self] { self->read_next(); });
      });
    }));
  }

  void write_next() {
    if (ended_ || !handshaken_) return;
    if (queue_.empty()) {
      if (close_requested_ && !close_sent_) {
        close_sent_ = true;
        writing_ = true;
        ws_.async_close(close_reason_, on_done([self = this->shared_from_this()](beast::error_code ec) {
          self->writing_ = false;
          if (ec) self->force_close();
          // Without a read in flight (a stop drops the handler's job that
          // would start the next one) nothing else ends the session.
          if (!self->reading_) self->end(ec ? ec : beast::error_code(websocket::error::closed));
        }));
      }
      return;
    }
    writing_ = true;
    ws_.text(!queue_.front().first);
    ws_.async_write(net::buffer(queue_.front().second),
                    on_io([self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      self->writing_ = false;
                      if (ec) {
                        self->force_close();
                        return;
                      }
                      self->queued_bytes_.fetch_sub(self->queue_.front().second.size());
                      self->queue_.pop_front();
                      self->write_next();
                    }));
  }

  void end(beast::error_code ec) {
    if (ended_) return;
    ended_ = true;
    open_ = false;
    keep_alive_.cancel();
    std::size_t dropped = 0;
    for (auto& m : queue_) dropped += m.second.size();
    queued_bytes_.fetch_sub(dropped);
    queue_.clear();
    std::uint16_t code = 1006;
    std::string reason;
    // After our own close frame the closing handshake may take the peer's
    // answer and end the read as aborted: the peer's close still counts.
    if (ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none) {
      code = ws_.reason().code == websocket::close_code::none ? 1005 : static_cast<std::uint16_t>(ws_.reason().code);
      reason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
    } else if (ec == websocket::error::message_too_big) {
      code = 1009;
    }
    // Queued before the session leaves the count: a server that stops once
    // its last connection is gone still runs on_close.
    srv_.post_job(
        [self = this->shared_from_this(), code, reason] {
          std::function<void(std::uint16_t, const std::string&)> fn;
          {
            std::lock_guard lk(self->callbacks_.mu);
            fn = std::move(self->callbacks_.on_close);
            self->callbacks_.on_close = nullptr;
            self->callbacks_.on_message = nullptr;
          }
          if (fn) run_user("WebSocket on_close", [&] { fn(code, reason); });
          net::post(self->ws_.get_executor(), [self] { self->handle_.reset(); });
        },
        true);
    if (socket_closed_) {
      srv_.remove_live(live_id_);
    } else {
      force_close();
    }
  }

  Impl& srv_;
  websocket::stream<AnyStream> ws_;
  net::steady_timer keep_alive_;
  beast::flat_buffer buffer_;
  std::uint64_t id_;
  std::uint64_t live_id_ = 0;
  std::atomic<bool> open_{false};
  std::atomic<std::size_t> queued_bytes_{0};
  std::atomic<bool> over_limit_{false};
  WsCallbacks callbacks_;
  std::shared_ptr<WsSession> handle_;  // strand only
  // Strand only.
  std::deque<std::pair<bool, std::string>> queue_;
  bool writing_ = false;
  bool ended_ = false;
  std::mutex socket_mu_;  // written on the strand; read by shutdown_now
  bool socket_closed_ = false;
  bool handshaken_ = false;
  bool close_requested_ = false;
  bool close_sent_ = false;
  websocket::close_reason close_reason_;
  bool reading_ = false;
  bool heard_ = false;  // since the keep-alive's last tick
  int silent_ticks_ = 0;
  bool pinging_ = false;
};

// What the caller holds: it never keeps the socket (or the server) alive.
class WsSessionHandle : public WsSession {
public:
  WsSessionHandle(std::weak_ptr<Impl> srv, std::uint64_t id) : srv_(std::move(srv)), id_(id) {}
  void bind(std::weak_ptr<WsSessionCore> core) { core_ = std::move(core); }

  bool send_text(std::string text) override { return send(false, std::move(text)); }
  bool send_binary(std::string bytes) override { return send(true, std::move(bytes)); }
  void close(std::uint16_t code, std::string reason) override {
    auto srv = srv_.lock();
    auto core = core_.lock();
    if (!srv || !core || srv->stopped.load()) return;
    core->request_close(code, std::move(reason));
  }
  bool is_open() const override {
    auto core = core_.lock();
    return core && core->is_open();
  }
  std::uint64_t id() const override { return id_; }
  void set_on_message(std::function<void(const WsServerMessage&)> fn) override {
    if (auto core = core_.lock()) {
      std::lock_guard lk(core->callbacks().mu);
      core->callbacks().on_message = std::move(fn);
    }
  }
  void set_on_close(std::function<void(std::uint16_t, const std::string&)> fn) override {
    if (auto core = core_.lock()) {
      std::lock_guard lk(core->callbacks().mu);
      core->callbacks().on_close = std::move(fn);
    }
  }

private:
  bool send(bool binary, std::string data) {
    auto srv = srv_.lock();
    auto core = core_.lock();
    if (!srv || !core || srv->stopped.load() || !core->is_open()) return false;
    return core->enqueue(binary, std::move(data));
  }
  std::weak_ptr<Impl> srv_;
  std::weak_ptr<WsSessionCore> core_;
  std::uint64_t id_;
};

// ---- HTTP connections ----------------------------------------------------------------

// Shared between a streaming answer's writer (pool thread) and the strand.
struct StreamState {
  std::mutex mu;
  std::condition_variable_any cv;
  bool peer_closed = false;
  bool failed = false;
  void mark_closed() {
    {
      std::lock_guard lk(mu);
      peer_closed = true;
    }
    cv.notify_all();
  }
};

class HttpConn : public AnswerSink, public std::enable_shared_from_this<HttpConn> {
public:
  HttpConn(Impl& srv, AnyStream stream, std::string peer, std::uint16_t peer_port)
      : srv_(srv),
        stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        buffer_(srv.opts.max_header_bytes + 64 * 1024),
        peer_(std::move(peer)),
        peer_port_(peer_port) {}

  void start() {
    const std::int64_t now = now_ns();
    evictable_from.store(now + std::chrono::duration_cast<std::chrono::nanoseconds>(kSilentGrace).count());
    live_id_ = srv_.add_live(this->weak_from_this());
    idle_since.store(now);
    tick_ = std::clamp(std::min({idle_timeout(), header_timeout(), srv_.opts.read_timeout, srv_.opts.write_timeout}) / 4,
                       std::chrono::milliseconds(10), std::chrono::milliseconds(5000));
    arm_clock(std::chrono::steady_clock::now() + tick_);
    if (stream_.is_tls()) {
      set_deadline(header_timeout());
      stream_.async_tls_handshake(true, on_done([self = this->shared_from_this()](beast::error_code ec) {
        if (self->closed_) return;
        if (ec) {
          log::debug(kLog, "[http-server] TLS handshake failed: {}", ec.message());
          return self->force_close();
        }
        self->read_request();
      }));
    } else {
      read_request();
    }
  }

  void close_soon() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->force_close(); });
  }

  void post(std::function<void()> fn) override { net::post(stream_.get_executor(), std::move(fn)); }

  void shutdown_now() override {
    std::lock_guard lk(socket_mu_);
    if (!socket_open_) return;
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
  }

  // The strand is held by the request's handler and has no operation of its
  // own on the socket, so the answer goes out here, as the strand would
  // send it; it cannot block: what the socket does not take at once within
  // a short wait is dropped, and the connection ends either way.
  bool answer_from_outside(const ServerResponse& response, unsigned version) override {
    if (stream_.is_tls() || response.stream) return false;
    http::response<http::string_body> msg;
    msg.version(version);
    msg.result(status_code(response.status));
    for (const auto& [k, v] : response.headers) msg.set(k, v);
    msg.keep_alive(false);
    msg.body() = response.body;
    msg.prepare_payload();
    std::ostringstream text;
    text << msg;
    const std::string bytes = std::move(text).str();
    {
      std::lock_guard lk(socket_mu_);
      if (socket_open_) {
        const int fd = beast::get_lowest_layer(stream_).socket().native_handle();
        std::size_t sent = 0;
        const auto until = std::chrono::steady_clock::now() + kOutsideWriteTime;
        while (sent < bytes.size()) {
          const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
          if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || left.count() <= 0) break;
          pollfd p{fd, POLLOUT, 0};
          ::poll(&p, 1, static_cast<int>(left.count()));
        }
        ::shutdown(fd, SHUT_WR);
      }
    }
    close_soon();
    return true;
  }

  // The pending wait for a request's first byte is cancelled; its handler
  // closes the connection unless a byte came after all.
  void close_to_make_room() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->closed_) return;
      if (self->mid_head.load() && self->parser_ && !self->parser_->is_header_done()) {
        if (self->evictable_from.load() <= now_ns()) {
          log::debug(kLog, "[http-server] closing the connection from {}: its request head is still arriving",
                     self->peer_);
          return self->force_close();
        }
        return self->srv_.spare(*self);
      }
      if (!self->awaiting_first_ || self->buffer_.size() > 0 || self->evictable_from.load() == kNever) {
        // Busy (a TLS handshake, a request): not to be chosen again until
        // it waits answered.
        self->evictable_from.store(kNever);
        return self->srv_.spare(*self);
      }
      self->evict_pending_ = true;
      beast::error_code ec;
      beast::get_lowest_layer(self->stream_).socket().cancel(ec);
    });
  }

  void deliver(ServerResponse response, bool keep_alive, unsigned version) override {
    if (closed_) return;
    if (response.stream) {
      auto self = this->shared_from_this();
      srv_.post_job([self, response = std::move(response), version]() mutable {
        self->run_stream(std::move(response), version);
      });
      return;
    }
    write_response(std::move(response), keep_alive, version);
  }

  // ---- streaming (pool thread) ----
  class Writer : public ResponseWriter {
  public:
    Writer(std::shared_ptr<HttpConn> conn, ServerResponse& res, unsigned version)
        : conn_(std::move(conn)), state_(std::make_shared<StreamState>()), version_(version) {
      header_ = std::make_shared<http::response<http::empty_body>>();
      header_->version(version_);
      header_->result(status_code(res.status));
      for (const auto& [k, v] : res.headers) header_->set(k, v);
      auto cl = res.headers.find(std::string_view("Content-Length"));
      if (cl != res.headers.end()) {
        try {
          content_length_ = std::stoull(cl->second);
        } catch (...) {
          header_->erase(http::field::content_length);
        }
      }
      if (!content_length_) header_->chunked(true);
      header_->keep_alive(false);
      auto self = conn_;
      auto st = state_;
      conn_->post([self, st] { self->watch_peer(st); });
    }

    bool flush_headers() override {
      if (headers_sent_) return !broken();
      if (broken()) return false;
      headers_sent_ = true;
      auto conn = conn_;
      auto hdr = header_;
      return io_call([conn, hdr](std::function<void(bool)> done) {
        if (conn->closed_) return done(false);
        auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*hdr);
        beast::get_lowest_layer(conn->stream_).expires_after(conn->srv_.opts.write_timeout);
        http::async_write_header(conn->stream_, *sr,
                                 on_io([sr, hdr, done](beast::error_code ec, std::size_t) { done(!ec); }));
      });
    }

    bool write(std::string_view data) override {
      if (!flush_headers()) return false;
      if (data.empty()) return true;
      auto conn = conn_;
      auto buf = std::make_shared<std::string>(data);
      bool chunked = !content_length_.has_value();
      written_ += data.size();
      return io_call([conn, buf, chunked](std::function<void(bool)> done) {
        if (conn->closed_) return done(false);
        beast::get_lowest_layer(conn->stream_).expires_after(conn->srv_.opts.write_timeout);
        auto cb = [buf, done](beast::error_code ec, std::size_t) { done(!ec); };
        if (chunked) {
          net::async_write(conn->stream_, http::make_chunk(net::buffer(*buf)), on_io(cb));
        } else {
          net::async_write(conn->stream_, net::buffer(*buf), on_io(cb));
        }
      });
    }

    bool peer_closed() const override {
      std::lock_guard lk(state_->mu);
      return state_->peer_closed || conn_->srv_.stopped.load();
    }

    bool wait_for(std::chrono::milliseconds d) override {
      std::unique_lock lk(state_->mu);
      auto token = conn_->srv_.stopping.get_token();
      bool ended = state_->cv.wait_for(lk, token, d, [&] { return state_->peer_closed; });
      return !ended && !token.stop_requested();
    }

    void abort() override {
      aborted_ = true;
      state_->mark_closed();
      auto conn = conn_;
      conn->post([conn] { conn->force_close(); });
    }

    std::stop_token stop_token() const override { return conn_->srv_.stopping.get_token(); }

    // After the stream function returned.
    void finish() {
      if (aborted_) return;
      auto conn = conn_;
      if (content_length_) {
        bool complete = flush_headers() && written_ >= *content_length_;
        conn->post([conn, complete] {
          if (complete) {
            conn->graceful_close();
          } else {
            conn->force_close();
          }
        });
        return;
      }
      if (!flush_headers()) return post_close();
      bool ok = io_call([conn](std::function<void(bool)> done) {
        if (conn->closed_) return done(false);
        beast::get_lowest_layer(conn->stream_).expires_after(conn->srv_.opts.write_timeout);
        net::async_write(conn->stream_, http::make_chunk_last(),
                         on_io([done](beast::error_code ec, std::size_t) { done(!ec); }));
      });
      if (!ok) return post_close();
      conn->post([conn] { conn->graceful_close(); });
    }

  private:
    bool broken() const {
      std::lock_guard lk(state_->mu);
      return state_->failed || aborted_ || conn_->srv_.stopped.load();
    }

    void post_close() {
      auto conn = conn_;
      conn->post([conn] { conn->force_close(); });
    }

    // Runs op on the connection's strand and waits for it to call done.
    bool io_call(std::function<void(std::function<void(bool)>)> op) {
      struct Sync {
        std::mutex mu;
        std::condition_variable_any cv;
        bool done = false;
        bool ok = false;
      };
      auto sync = std::make_shared<Sync>();
      conn_->post([op = std::move(op), sync] {
        op([sync](bool ok) {
          {
            std::lock_guard lk(sync->mu);
            sync->done = true;
            sync->ok = ok;
          }
          sync->cv.notify_all();
        });
      });
      std::unique_lock lk(sync->mu);
      sync->cv.wait(lk, conn_->srv_.stopping.get_token(), [&] { return sync->done; });
      bool ok = sync->done && sync->ok;
      if (!ok) {
        std::lock_guard slk(state_->mu);
        state_->failed = true;
      }
      return ok;
    }

    std::shared_ptr<HttpConn> conn_;
    std::shared_ptr<StreamState> state_;
    std::shared_ptr<http::response<http::empty_body>> header_;
    unsigned version_;
    std::optional<std::uint64_t> content_length_;
    std::uint64_t written_ = 0;
    bool headers_sent_ = false;
    bool aborted_ = false;
  };

private:
  std::chrono::milliseconds idle_timeout() const { return or_default(srv_.opts.idle_timeout, srv_.opts.read_timeout); }
  std::chrono::milliseconds header_timeout() const {
    return or_default(srv_.opts.header_timeout, srv_.opts.read_timeout);
  }

  void set_idle() {
    busy_ = false;
    idle_since.store(now_ns());
  }
  void set_busy() {
    busy_ = true;
    idle_since.store(kBusy);
    end_head();
  }

  // From a request's first byte until its head is in, the cap may close the
  // connection once slow_head_grace has passed.
  void begin_head() {
    evictable_from.store(now_ns() +
                         std::chrono::duration_cast<std::chrono::nanoseconds>(srv_.opts.slow_head_grace).count());
    mid_head.store(true);
    srv_.room_made();  // a paused accept looks again and learns when this one is due
  }
  void end_head() {
    mid_head.store(false);
    evictable_from.store(kNever);
  }

  // The connection's one clock: a timer that ticks while it lives and closes
  // it once the current deadline passed. Deadlines change with every read
  // and write without touching the timer, which a per-operation timer would
  // arm and cancel (a wake-up each) on every request.
  void set_deadline(std::chrono::milliseconds within) { deadline_ = std::chrono::steady_clock::now() + within; }
  void clear_deadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }

  void arm_clock(std::chrono::steady_clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      const auto now = std::chrono::steady_clock::now();
      if (now >= self->deadline_) {
        log::debug(kLog, "[http-server] connection from {} timed out; closing it", self->peer_);
        return self->force_close();
      }
      self->arm_clock(std::min(self->deadline_, now + self->tick_));
    });
  }

  // Waits for a request's first byte (idle time-out), then reads its head
  // (header time-out from that byte) and its body (read time-out). A request
  // that arrived whole is parsed from what one read brought, with no further
  // wait.
  // `may_make_room`: an answered connection that waits may be closed for a
  // new one (not when a byte is known to be on its way).
  void read_request(bool may_make_room = true) {
    if (closed_) return;
    if (srv_.stopped.load()) return graceful_close();
    parser_.emplace();
    continue_sent_ = false;
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(srv_.opts.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(srv_.opts.max_body_bytes);
    parser_->eager(true);
    beast::get_lowest_layer(stream_).expires_never();
    if (buffer_.size() > 0) {
      set_deadline(header_timeout());
      begin_head();
      return parse_buffered();
    }
    set_deadline(idle_timeout());
    awaiting_first_ = true;
    if (answered_ && may_make_room) {
      // Answered and waiting with nothing received: the cap may close it.
      evictable_from.store(now_ns());
      srv_.room_made();
    }
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            on_io(continues([self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (self->closed_) return;
                              self->awaiting_first_ = false;
                              self->buffer_.commit(n);
                              if (std::exchange(self->evict_pending_, false)) {
                                beast::error_code ignored;
                                if (n == 0 && beast::get_lowest_layer(self->stream_).socket().available(ignored) == 0)
                                  return self->force_close();  // its place goes to a new connection
                                self->srv_.spare(*self);
                                if (n == 0 && ec == net::error::operation_aborted) {
                                  self->evictable_from.store(kNever);
                                  return self->read_request(false);
                                }
                              }
                              if (ec) return self->on_read(ec);
                              // A request is on its way: closed for room only if its head lags.
                              self->begin_head();
                              self->set_deadline(self->header_timeout());
                              self->parse_buffered();
                            })));
  }

  void parse_buffered() {
    beast::error_code ec;
    while (buffer_.size() > 0 && !parser_->is_done()) {
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec || used == 0) break;
    }
    if (ec) return on_read(ec);
    if (parser_->is_done()) return on_read({});
    if (!parser_->is_header_done()) {
      // The header deadline set at the first byte stands.
      http::async_read_header(stream_, buffer_, *parser_,
                              on_io([self = this->shared_from_this()](beast::error_code ec2, std::size_t) {
                                if (self->closed_) return;
                                if (ec2) return self->on_read(ec2);
                                self->read_body();
                              }));
      return;
    }
    read_body();
  }

  void read_body() {
    end_head();
    if (parser_->is_done()) return on_read({});
    set_deadline(srv_.opts.read_timeout);
    // A client that asked to be told before it sends its body gets the
    // interim answer once, here, when its head was accepted.
    if (!continue_sent_ && parser_->get().version() == 11 &&
        beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       on_io([self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                         if (self->closed_) return;
                         if (ec) return self->force_close();
                         self->read_body();
                       }));
      return;
    }
    http::async_read(stream_, buffer_, *parser_,
                     on_io([self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); }));
  }

  void on_read(beast::error_code ec) {
    if (closed_) return;
    if (ec == http::error::end_of_stream || ec == net::error::eof) return force_close();
    if (ec == http::error::body_limit || ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      log::warn(kLog, "[http-server] request from {} over the size limit; answered 413", peer_);
      if (srv_.opts.too_large_response) return reject(*srv_.opts.too_large_response);
      return reject(413, "request too large");
    }
    if (ec == beast::error::timeout) {
      log::debug(kLog, "[http-server] read timed out; closing connection from {}", peer_);
      return force_close();
    }
    if (ec) {
      if (ec.category() == beast::error_code(http::error::bad_method).category() &&
          ec != http::error::partial_message) {
        return reject(400, "bad request");
      }
      return force_close();
    }
    set_busy();
    clear_deadline();  // no clock while the answer is owed
    // Kept on the heap only for an upgrade, which outlives this call.
    http::request<http::string_body> req = parser_->release();
    ServerRequest sreq =
        begin_request(to_std(req.method_string()), to_std(req.target()), std::move(req.body()), peer_, peer_port_);
    sreq.header_list.reserve(static_cast<std::size_t>(std::distance(req.begin(), req.end())));
    for (const auto& f : req) add_header(sreq, to_std(f.name_string()), to_std(f.value()));
    const bool keep = req.keep_alive();
    const unsigned version = req.version();
    if (websocket::is_upgrade(req)) {
      if (const WsRoute* route = find_ws_route(srv_.ws_routes, sreq.path)) {
        if (!valid_ws_key(sreq)) return reject(400, "invalid Sec-WebSocket-Key");
        return upgrade(std::make_shared<http::request<http::string_body>>(std::move(req)),
                       std::make_shared<ServerRequest>(std::move(sreq)), route);
      }
    }
    auto slot = srv_.owe(this->shared_from_this(), keep, version);
    if (!slot) return write_response(srv_.opts.stop_response, false, version);
    HandlerPlace place = HandlerPlace::Pool;
    if (srv_.opts.handler_place) {
      place = guarded("handler_place", [&] { return srv_.opts.handler_place(sreq); }).value_or(HandlerPlace::Pool);
    }
    if (place == HandlerPlace::IoThread) return srv_.run_handler(slot, std::move(sreq), true);
    if (place == HandlerPlace::IoThreadSparingOne && srv_.hold_io_thread()) {
      srv_.run_handler(slot, std::move(sreq), true);
      return srv_.release_io_thread();
    }
    Impl* srv = &srv_;
    srv_.post_job([srv, slot, sreq = std::move(sreq)]() mutable { srv->run_handler(slot, std::move(sreq), false); });
  }

  void upgrade(std::shared_ptr<http::request<http::string_body>> req, std::shared_ptr<ServerRequest> sreq,
               const WsRoute* route) {
    auto self = this->shared_from_this();
    srv_.post_job([self, req, sreq, route] {
      std::optional<ServerResponse> refusal;
      if (route->accept) {
        auto decided = guarded("WebSocket accept", [&] { return route->accept(*sreq); });
        refusal = decided ? std::move(*decided) : std::optional<ServerResponse>(internal_error());
      }
      self->post([self, req, sreq, route, refusal = std::move(refusal)]() mutable {
        if (self->closed_) return;
        if (refusal) {
          refusal->stream = nullptr;
          return self->write_response(std::move(*refusal), false, req->version());
        }
        if (self->srv_.stopped.load()) return self->write_response(self->srv_.opts.stop_response, false, req->version());
        self->accept_ws(req, sreq, route);
      });
    });
  }

  void accept_ws(std::shared_ptr<http::request<http::string_body>> req, std::shared_ptr<ServerRequest> sreq,
                 const WsRoute* route) {
    auto id = srv_.next_ws_id.fetch_add(1);
    auto handle = std::make_shared<WsSessionHandle>(srv_.weak_from_this(), id);
    std::shared_ptr<WsSessionCore> core;
    {
      std::lock_guard lk(socket_mu_);
      socket_open_ = false;
      core = std::make_shared<WsSessionCore>(srv_, std::move(stream_), id);
    }
    handle->bind(core);
    closed_ = true;  // the session owns the socket now
    timer_.cancel();
    srv_.remove_live(live_id_);
    core->start(req, route, sreq, handle);
  }

  void write_response(ServerResponse res, bool keep, unsigned version) {
    if (closed_) return;
    auto msg = std::make_shared<http::response<http::string_body>>();
    msg->version(version);
    msg->result(status_code(res.status));
    for (const auto& [k, v] : res.headers) msg->set(k, v);
    bool keep_alive = keep && !srv_.stopped.load() && !wants_close(res.headers);
    msg->keep_alive(keep_alive);
    msg->body() = std::move(res.body);
    msg->prepare_payload();
    set_deadline(srv_.opts.write_timeout);
    http::async_write(stream_, *msg,
                      on_io(continues([self = this->shared_from_this(), msg, keep_alive](beast::error_code ec, std::size_t) {
                        if (ec) return self->force_close();
                        if (!keep_alive) return self->graceful_close();
                        self->answered_ = true;
                        self->set_idle();
                        self->read_request();
                      })));
  }

  // Answers and closes; what the client still sends is read and dropped for
  // a short while so it sees the answer rather than a reset.
  void reject(int status, std::string text) { reject(ServerResponse::text(status, std::move(text))); }

  void reject(const ServerResponse& res) {
    set_busy();
    set_deadline(srv_.opts.write_timeout + kDrainTime);
    auto msg = std::make_shared<http::response<http::string_body>>(http::status(status_code(res.status)), 11);
    for (const auto& [k, v] : res.headers) msg->set(k, v);
    msg->keep_alive(false);
    msg->body() = res.body;
    msg->prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(srv_.opts.write_timeout);
    http::async_write(stream_, *msg, on_io([self = this->shared_from_this(), msg](beast::error_code ec, std::size_t) {
      if (ec) return self->force_close();
      beast::error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
      beast::get_lowest_layer(self->stream_).expires_after(kDrainTime);
      self->drain();
    }));
  }

  void drain() {
    if (closed_) return;
    stream_.async_read_some(net::buffer(scratch_),
                            on_io([self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kDrainLimit) return self->force_close();
                              self->drain();
                            }));
  }

  void graceful_close() {
    if (closed_) return;
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
    force_close();
  }

  void force_close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    {
      std::lock_guard lk(socket_mu_);
      socket_open_ = false;
      beast::error_code ec;
      beast::get_lowest_layer(stream_).socket().close(ec);
    }
    srv_.remove_live(live_id_);
  }

  // While a stream runs, a pending read tells when the peer goes away.
  void watch_peer(std::shared_ptr<StreamState> st, bool first = true) {
    if (closed_) return st->mark_closed();
    if (first) beast::get_lowest_layer(stream_).expires_never();
    stream_.async_read_some(net::buffer(scratch_),
                            on_io([self = this->shared_from_this(), st](beast::error_code ec, std::size_t) {
                              if (ec) return st->mark_closed();
                              self->watch_peer(st, false);
                            }));
  }

  void run_stream(ServerResponse res, unsigned version) {
    // Streams time their own writes.
    post([self = this->shared_from_this()] { self->clear_deadline(); });
    Writer writer(this->shared_from_this(), res, version);
    run_user("streaming response", [&] { res.stream(writer); });
    writer.finish();
  }

  Impl& srv_;
  AnyStream stream_;
  net::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::milliseconds tick_{1000};
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string peer_;
  std::uint16_t peer_port_;
  std::uint64_t live_id_ = 0;
  std::array<char, 4096> scratch_{};
  std::size_t drained_ = 0;
  bool busy_ = false;    // strand only
  bool closed_ = false;  // strand only
  // The socket as the threads outside the strand may use it (the stop).
  std::mutex socket_mu_;
  bool socket_open_ = true;  // socket_mu_; cleared on the strand
  bool answered_ = false;  // strand only: an answer went out and it was kept
  bool awaiting_first_ = false;  // strand only: waiting for a request's first byte
  bool evict_pending_ = false;   // strand only: that wait was cancelled to make room
  bool continue_sent_ = false;  // the current request got its 100 (Continue)
};

void serve_plain(ServerCore& srv, tcp::socket socket, std::string peer, std::uint16_t peer_port) {
  auto c = std::make_shared<HttpConn>(srv, AnyStream::plain(beast::tcp_stream(std::move(socket))), std::move(peer),
                                      peer_port);
  c->start();
}

void serve_tls(ServerCore& srv, tcp::socket socket, std::string peer, std::uint16_t peer_port) {
  auto c = std::make_shared<HttpConn>(srv, AnyStream::tls(beast::tcp_stream(std::move(socket)), *srv.tls),
                                      std::move(peer), peer_port);
  c->start();
}

}  // namespace quelby::core::http_server_detail
