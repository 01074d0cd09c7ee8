#include "core/http_server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <type_traits>
#include <unordered_map>

#include "core/log.h"
#include "core/text.h"
#include "core/panic.h"
#include "core/worker.h"

namespace quelby::core {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view kLog = "quelby::http_server";
constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;
constexpr std::chrono::milliseconds kDrainTime{1000};

using text::ascii_lower;
using text::ascii_iequals;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::map<std::string, std::string> parse_query(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string key = percent_decode(part.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string{} : percent_decode(part.substr(eq + 1), true);
    out[std::move(key)] = std::move(value);
  }
  return out;
}

// Connection: close asked for in the handler's headers.
bool wants_close(const HeaderFields& headers) {
  auto it = headers.find(std::string_view("Connection"));
  return it != headers.end() && ascii_iequals(it->second, "close");
}

unsigned status_code(int status) {
  return (status < 100 || status > 999) ? 500u : static_cast<unsigned>(status);
}

ServerResponse internal_error() { return ServerResponse::text(500, "internal server error"); }

// Runs user code; anything thrown becomes a logged 500.
template <class Fn>
auto guarded(std::string_view what, Fn&& fn) -> std::optional<std::invoke_result_t<Fn>> {
  try {
    return fn();
  } catch (const std::exception& e) {
    log::error(kLog, "[http-server] {} threw: {}", what, e.what());
  } catch (const Panic& p) {
    log::error(kLog, "[http-server] {} panicked: {}", what, p.message());
  } catch (...) {
    log::error(kLog, "[http-server] {} threw a non-standard exception", what);
  }
  return std::nullopt;
}

void run_user(std::string_view what, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::error(kLog, "[http-server] {} threw: {}", what, e.what());
  } catch (const Panic& p) {
    log::error(kLog, "[http-server] {} panicked: {}", what, p.message());
  } catch (...) {
    log::error(kLog, "[http-server] {} threw a non-standard exception", what);
  }
}

ServerRequest make_request(const http::request<http::string_body>& req, const std::string& peer,
                           std::uint16_t peer_port) {
  ServerRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  std::string_view target(req.target().data(), req.target().size());
  auto qpos = target.find('?');
  out.path = percent_decode(target.substr(0, qpos));
  if (qpos != std::string_view::npos) out.query = parse_query(target.substr(qpos + 1));
  for (const auto& f : req) {
    std::string name(f.name_string());
    auto [it, inserted] = out.headers.emplace(name, std::string(f.value()));
    if (!inserted) {
      it->second += ", ";
      it->second += std::string(f.value());
    }
  }
  out.body = req.body();
  out.peer_address = peer;
  out.peer_port = peer_port;
  return out;
}

}  // namespace

// ---- small public helpers ----------------------------------------------------

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return ascii_lower(x) < ascii_lower(y); });
}

std::string ServerRequest::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string{} : it->second;
}

std::optional<std::string> ServerRequest::query_param(std::string_view name) const {
  auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return it->second;
}

ServerResponse ServerResponse::text(int status, std::string body, std::string content_type) {
  ServerResponse r;
  r.status = status;
  r.headers["Content-Type"] = std::move(content_type);
  r.body = std::move(body);
  return r;
}

ServerResponse ServerResponse::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

// ---- the server's shared state -------------------------------------------------

namespace {
// Anything the server must be able to close on stop (I/O thread only).
struct Closable {
  virtual ~Closable() = default;
  virtual void force_close() = 0;
};
}  // namespace

namespace {
struct ServerCore : std::enable_shared_from_this<ServerCore> {
  // Declared first so it is destroyed last: queued jobs and posted handlers
  // may own sockets that belong to it.
  net::io_context ioc{1};
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;

  HttpServerOptions opts;
  HttpServer::Handler handler;
  std::vector<WsRoute> ws_routes;
  std::uint16_t bound_port = 0;

  std::stop_source stopping;
  std::atomic<bool> stopped{false};
  std::mutex stop_mu;

  struct Job {
    std::function<void()> fn;
    bool run_when_stopping = false;
  };
  std::mutex jobs_mu;
  std::condition_variable_any jobs_cv;
  std::deque<Job> jobs;
  std::vector<Worker> pool;
  Worker io_worker;
  std::mutex io_mu;
  std::condition_variable io_cv;
  bool io_done = false;

  // I/O thread only.
  std::uint64_t next_conn = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<Closable>> live;
  std::atomic<std::uint64_t> next_ws_id{1};

  void post_job(std::function<void()> fn, bool run_when_stopping = false) {
    {
      std::lock_guard lk(jobs_mu);
      jobs.push_back(Job{std::move(fn), run_when_stopping});
    }
    jobs_cv.notify_one();
  }

  void pool_loop(std::stop_token st) {
    for (;;) {
      Job job;
      {
        std::unique_lock lk(jobs_mu);
        jobs_cv.wait(lk, st, [&] { return !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      if (stopped.load() && !job.run_when_stopping) continue;
      job.fn();
    }
  }

  std::uint64_t add_live(std::weak_ptr<Closable> c) {
    auto id = next_conn++;
    if ((id & 63) == 0) std::erase_if(live, [](const auto& kv) { return kv.second.expired(); });
    live.emplace(id, std::move(c));
    return id;
  }
  void remove_live(std::uint64_t id) { live.erase(id); }

  void close_all() {
    beast::error_code ec;
    acceptor.close(ec);
    auto snapshot = std::move(live);
    live.clear();
    for (auto& [id, weak] : snapshot) {
      if (auto c = weak.lock()) c->force_close();
    }
  }

  void do_accept();
};

using Impl = ServerCore;

// ---- WebSocket sessions ----------------------------------------------------------

struct WsCallbacks {
  std::mutex mu;
  std::function<void(const WsServerMessage&)> on_message;
  std::function<void(std::uint16_t, const std::string&)> on_close;
};

template <class Stream>
class WsSessionCore : public Closable, public std::enable_shared_from_this<WsSessionCore<Stream>> {
public:
  WsSessionCore(Impl& srv, Stream stream, std::uint64_t id)
      : srv_(srv), ws_(std::move(stream)), id_(id) {}

  std::uint64_t id() const { return id_; }
  bool is_open() const { return open_.load(); }
  WsCallbacks& callbacks() { return callbacks_; }

  // I/O thread.
  void start(std::shared_ptr<http::request<http::string_body>> req, const WsRoute* route,
             std::shared_ptr<ServerRequest> sreq, std::shared_ptr<WsSession> handle) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = srv_.opts.read_timeout;
    if (srv_.opts.ws_idle_timeout.count() > 0) {
      t.idle_timeout = srv_.opts.ws_idle_timeout;
      t.keep_alive_pings = true;
    } else {
      t.idle_timeout = websocket::stream_base::none();
      t.keep_alive_pings = false;
    }
    ws_.set_option(t);
    ws_.read_message_max(srv_.opts.max_ws_message_bytes);
    // The open session keeps its handle, so callers may hold it weakly.
    handle_ = handle;
    live_id_ = srv_.add_live(this->weak_from_this());
    auto self = this->shared_from_this();
    ws_.async_accept(*req, [self, req, route, sreq, handle](beast::error_code ec) {
      if (ec) {
        log::debug(kLog, "[http-server] WebSocket handshake failed: {}", ec.message());
        self->ended_ = true;
        self->handle_.reset();
        self->srv_.remove_live(self->live_id_);
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
        return;
      }
      self->open_ = true;
      self->srv_.post_job([self, route, sreq, handle] {
        if (route->on_open) run_user("WebSocket on_open", [&] { route->on_open(handle, *sreq); });
        net::post(self->srv_.ioc, [self] { self->read_next(); });
      });
    });
  }

  // Any thread, with the server alive.
  void enqueue(bool binary, std::string data) {
    net::post(srv_.ioc, [self = this->shared_from_this(), binary, data = std::move(data)]() mutable {
      if (self->ended_ || self->close_requested_) return;
      self->queue_.emplace_back(binary, std::move(data));
      if (!self->writing_) self->write_next();
    });
  }

  void request_close(std::uint16_t code, std::string reason) {
    net::post(srv_.ioc, [self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
      if (self->ended_ || self->close_requested_) return;
      self->close_requested_ = true;
      self->close_reason_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
      if (!self->writing_) self->write_next();
    });
  }

  void force_close() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

private:
  void read_next() {
    if (ended_) return;
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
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
        net::post(self->srv_.ioc, [self] { self->read_next(); });
      });
    });
  }

  void write_next() {
    if (ended_) return;
    if (queue_.empty()) {
      if (close_requested_ && !close_sent_) {
        close_sent_ = true;
        writing_ = true;
        ws_.async_close(close_reason_, [self = this->shared_from_this()](beast::error_code ec) {
          self->writing_ = false;
          if (ec) self->force_close();
        });
      }
      return;
    }
    writing_ = true;
    ws_.text(!queue_.front().first);
    ws_.async_write(net::buffer(queue_.front().second),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      self->writing_ = false;
                      if (ec) {
                        self->force_close();
                        return;
                      }
                      self->queue_.pop_front();
                      self->write_next();
                    });
  }

  void end(beast::error_code ec) {
    if (ended_) return;
    ended_ = true;
    open_ = false;
    queue_.clear();
    std::uint16_t code = 1006;
    std::string reason;
    if (ec == websocket::error::closed) {
      code = ws_.reason().code == websocket::close_code::none ? 1005 : static_cast<std::uint16_t>(ws_.reason().code);
      reason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
    } else if (ec == websocket::error::message_too_big) {
      code = 1009;
    }
    srv_.remove_live(live_id_);
    force_close();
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
          net::post(self->srv_.ioc, [self] { self->handle_.reset(); });
        },
        true);
  }

  Impl& srv_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  std::uint64_t id_;
  std::uint64_t live_id_ = 0;
  std::atomic<bool> open_{false};
  WsCallbacks callbacks_;
  std::shared_ptr<WsSession> handle_;  // I/O thread only
  // I/O thread only.
  std::deque<std::pair<bool, std::string>> queue_;
  bool writing_ = false;
  bool ended_ = false;
  bool close_requested_ = false;
  bool close_sent_ = false;
  websocket::close_reason close_reason_;
};

// What the caller holds: it never keeps the socket (or the server) alive.
template <class Stream>
class WsSessionHandle : public WsSession {
public:
  WsSessionHandle(std::weak_ptr<Impl> srv, std::uint64_t id) : srv_(std::move(srv)), id_(id) {}
  void bind(std::weak_ptr<WsSessionCore<Stream>> core) { core_ = std::move(core); }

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
    core->enqueue(binary, std::move(data));
    return true;
  }
  std::weak_ptr<Impl> srv_;
  std::weak_ptr<WsSessionCore<Stream>> core_;
  std::uint64_t id_;
};

// ---- HTTP connections ----------------------------------------------------------------

// Shared between a streaming answer's writer (handler thread) and the I/O thread.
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

template <class Stream>
class HttpConn : public Closable, public std::enable_shared_from_this<HttpConn<Stream>> {
public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  HttpConn(Impl& srv, Stream stream, std::string peer, std::uint16_t peer_port)
      : srv_(srv),
        stream_(std::move(stream)),
        buffer_(srv.opts.max_header_bytes + 64 * 1024),
        peer_(std::move(peer)),
        peer_port_(peer_port) {}

  void start() {
    live_id_ = srv_.add_live(this->weak_from_this());
    if constexpr (kTls) {
      beast::get_lowest_layer(stream_).expires_after(srv_.opts.read_timeout);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) {
          log::debug(kLog, "[http-server] TLS handshake failed: {}", ec.message());
          return self->finish();
        }
        self->read_request();
      });
    } else {
      read_request();
    }
  }

  void force_close() override {
    closed_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

  // ---- streaming (handler thread) ----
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
      net::post(conn_->srv_.ioc, [self, st] { self->watch_peer(st); });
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
        http::async_write_header(conn->stream_, *sr, [sr, hdr, done](beast::error_code ec, std::size_t) { done(!ec); });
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
          net::async_write(conn->stream_, http::make_chunk(net::buffer(*buf)), cb);
        } else {
          net::async_write(conn->stream_, net::buffer(*buf), cb);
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
      net::post(conn->srv_.ioc, [conn] { conn->finish(); });
    }

    std::stop_token stop_token() const override { return conn_->srv_.stopping.get_token(); }

    // After the stream function returned.
    void finish() {
      if (aborted_) return;
      if (content_length_) {
        bool complete = flush_headers() && written_ >= *content_length_;
        auto conn = conn_;
        net::post(conn->srv_.ioc, [conn, complete] {
          if (complete) {
            conn->graceful_close();
          } else {
            conn->finish();
          }
        });
        return;
      }
      if (!flush_headers()) return post_finish();
      auto conn = conn_;
      bool ok = io_call([conn](std::function<void(bool)> done) {
        if (conn->closed_) return done(false);
        beast::get_lowest_layer(conn->stream_).expires_after(conn->srv_.opts.write_timeout);
        net::async_write(conn->stream_, http::make_chunk_last(),
                         [done](beast::error_code ec, std::size_t) { done(!ec); });
      });
      if (!ok) return post_finish();
      net::post(conn->srv_.ioc, [conn] { conn->graceful_close(); });
    }

  private:
    bool broken() const {
      std::lock_guard lk(state_->mu);
      return state_->failed || aborted_ || conn_->srv_.stopped.load();
    }

    void post_finish() {
      auto conn = conn_;
      net::post(conn->srv_.ioc, [conn] { conn->finish(); });
    }

    // Runs op on the I/O thread and waits for it to call done.
    bool io_call(std::function<void(std::function<void(bool)>)> op) {
      struct Sync {
        std::mutex mu;
        std::condition_variable_any cv;
        bool done = false;
        bool ok = false;
      };
      auto sync = std::make_shared<Sync>();
      net::post(conn_->srv_.ioc, [op = std::move(op), sync] {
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
  void read_request() {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(srv_.opts.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(srv_.opts.max_body_bytes);
    beast::get_lowest_layer(stream_).expires_after(srv_.opts.read_timeout);
    http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

  void on_read(beast::error_code ec) {
    if (closed_) return;
    if (ec == http::error::end_of_stream || ec == net::error::eof) return finish();
    if (ec == http::error::body_limit || ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      log::warn(kLog, "[http-server] request from {} over the size limit; answered 413", peer_);
      return reject(413, "request too large");
    }
    if (ec == beast::error::timeout) {
      log::debug(kLog, "[http-server] read timed out; closing connection from {}", peer_);
      return finish();
    }
    if (ec) {
      if (ec.category() == beast::error_code(http::error::bad_method).category() &&
          ec != http::error::partial_message) {
        return reject(400, "bad request");
      }
      return finish();
    }
    auto req = std::make_shared<http::request<http::string_body>>(parser_->release());
    auto sreq = std::make_shared<ServerRequest>(make_request(*req, peer_, peer_port_));
    bool keep = req->keep_alive();
    unsigned version = req->version();
    if (websocket::is_upgrade(*req)) {
      for (const auto& route : srv_.ws_routes) {
        if (route.path == sreq->path || (route.prefix && sreq->path.starts_with(route.path))) {
          return upgrade(req, sreq, &route);
        }
      }
    }
    auto self = this->shared_from_this();
    srv_.post_job([self, sreq, keep, version] {
      auto res = guarded("request handler", [&] { return self->srv_.handler(*sreq); });
      ServerResponse response = res ? std::move(*res) : internal_error();
      if (response.stream) return self->run_stream(std::move(response), version);
      net::post(self->srv_.ioc, [self, response = std::move(response), keep, version]() mutable {
        self->write_response(std::move(response), keep, version);
      });
    });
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
      net::post(self->srv_.ioc, [self, req, sreq, route, refusal = std::move(refusal)]() mutable {
        if (self->closed_) return;
        if (refusal) {
          refusal->stream = nullptr;
          return self->write_response(std::move(*refusal), false, req->version());
        }
        self->accept_ws(req, sreq, route);
      });
    });
  }

  void accept_ws(std::shared_ptr<http::request<http::string_body>> req, std::shared_ptr<ServerRequest> sreq,
                 const WsRoute* route) {
    auto id = srv_.next_ws_id.fetch_add(1);
    auto handle = std::make_shared<WsSessionHandle<Stream>>(srv_.weak_from_this(), id);
    auto core = std::make_shared<WsSessionCore<Stream>>(srv_, std::move(stream_), id);
    handle->bind(core);
    closed_ = true;  // the session owns the socket now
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
    beast::get_lowest_layer(stream_).expires_after(srv_.opts.write_timeout);
    http::async_write(stream_, *msg, [self = this->shared_from_this(), msg, keep_alive](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      if (keep_alive) return self->read_request();
      self->graceful_close();
    });
  }

  // Answers and closes; what the client still sends is read and dropped for
  // a short while so it sees the answer rather than a reset.
  void reject(int status, std::string text) {
    auto msg = std::make_shared<http::response<http::string_body>>(http::status(status_code(status)), 11);
    msg->set(http::field::content_type, "text/plain; charset=utf-8");
    msg->keep_alive(false);
    msg->body() = std::move(text);
    msg->prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(srv_.opts.write_timeout);
    http::async_write(stream_, *msg, [self = this->shared_from_this(), msg](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      beast::error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
      beast::get_lowest_layer(self->stream_).expires_after(kDrainTime);
      self->drain();
    });
  }

  void drain() {
    if (closed_) return;
    stream_.async_read_some(net::buffer(scratch_), [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kDrainLimit) return self->finish();
      self->drain();
    });
  }

  void graceful_close() {
    if (closed_) return;
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
    finish();
  }

  void finish() {
    srv_.remove_live(live_id_);
    if (closed_) return;
    force_close();
  }

  // While a stream runs, a pending read tells when the peer goes away.
  void watch_peer(std::shared_ptr<StreamState> st, bool first = true) {
    if (closed_) return st->mark_closed();
    if (first) beast::get_lowest_layer(stream_).expires_never();
    stream_.async_read_some(net::buffer(scratch_), [self = this->shared_from_this(), st](beast::error_code ec, std::size_t) {
      if (ec) return st->mark_closed();
      self->watch_peer(st, false);
    });
  }

  void run_stream(ServerResponse res, unsigned version) {
    Writer writer(this->shared_from_this(), res, version);
    run_user("streaming response", [&] { res.stream(writer); });
    writer.finish();
  }

  Impl& srv_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string peer_;
  std::uint16_t peer_port_;
  std::uint64_t live_id_ = 0;
  std::array<char, 4096> scratch_{};
  std::size_t drained_ = 0;
  bool closed_ = false;  // I/O thread (set once, read by writers via posts)
};

}  // namespace

void ServerCore::do_accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == net::error::operation_aborted || stopped.load() || !acceptor.is_open()) return;
      log::warn(kLog, "[http-server] accept failed: {}", ec.message());
      // Out of descriptors and the like: try again shortly rather than spin.
      auto timer = std::make_shared<net::steady_timer>(ioc, std::chrono::milliseconds(100));
      timer->async_wait([this, timer](beast::error_code) {
        if (!stopped.load()) do_accept();
      });
      return;
    }
    beast::error_code ep_ec;
    auto ep = socket.remote_endpoint(ep_ec);
    std::string peer = ep_ec ? std::string{} : ep.address().to_string();
    std::uint16_t peer_port = ep_ec ? 0 : ep.port();
    if (tls) {
      using S = beast::ssl_stream<beast::tcp_stream>;
      auto c = std::make_shared<HttpConn<S>>(*this, S(beast::tcp_stream(std::move(socket)), *tls), peer, peer_port);
      c->start();
    } else {
      auto c = std::make_shared<HttpConn<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)), peer,
                                                             peer_port);
      c->start();
    }
    do_accept();
  });
}

// ---- HttpServer ----------------------------------------------------------------------

struct HttpServer::Impl : ServerCore {};

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

Result<std::unique_ptr<HttpServer>> HttpServer::start(HttpServerOptions options, Handler handler,
                                                      std::vector<WsRoute> ws_routes) {
  if (!handler) return fail(ErrorKind::Invalid, "http server needs a handler");
  if (options.threads == 0) options.threads = 1;
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(options);
  impl->handler = std::move(handler);
  impl->ws_routes = std::move(ws_routes);
  const auto& o = impl->opts;

  if (!o.tls_cert_pem.empty() || !o.tls_key_pem.empty()) {
    try {
      impl->tls.emplace(ssl::context::tls_server);
      impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
      impl->tls->use_certificate_chain(net::buffer(o.tls_cert_pem));
      impl->tls->use_private_key(net::buffer(o.tls_key_pem), ssl::context::pem);
    } catch (const std::exception& e) {
      return fail(ErrorKind::Invalid, std::string("invalid TLS certificate or key: ") + e.what());
    }
  }

  beast::error_code ec;
  auto addr = net::ip::make_address(o.address, ec);
  if (ec) return fail(ErrorKind::Invalid, "invalid listen address: " + o.address);
  tcp::endpoint ep(addr, o.port);
  auto where = fmt::format("{}:{}", o.address, o.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (ec) return fail(ErrorKind::Network, "cannot open a socket for " + where + ": " + ec.message());
  impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  impl->acceptor.bind(ep, ec);
  if (ec) return fail(ErrorKind::Network, "cannot listen on " + where + ": " + ec.message());
  impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(ErrorKind::Network, "cannot listen on " + where + ": " + ec.message());
  impl->bound_port = impl->acceptor.local_endpoint().port();

  impl->work.emplace(net::make_work_guard(impl->ioc));
  impl->do_accept();
  for (std::size_t i = 0; i < o.threads; ++i) {
    impl->pool.emplace_back(fmt::format("{}-{}", o.name, i), [impl](std::stop_token st) { impl->pool_loop(st); });
  }
  impl->io_worker = Worker(o.name + "-io", [impl](std::stop_token) {
    for (;;) {
      try {
        impl->ioc.run();
        break;
      } catch (const std::exception& e) {
        log::error(kLog, "[http-server] I/O handler threw: {}", e.what());
      }
    }
    {
      std::lock_guard lk(impl->io_mu);
      impl->io_done = true;
    }
    impl->io_cv.notify_all();
  });
  log::debug(kLog, "[http-server] listening on {}:{}", o.address, impl->bound_port);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::uint16_t HttpServer::port() const { return impl_->bound_port; }
const std::string& HttpServer::address() const { return impl_->opts.address; }
bool HttpServer::tls() const { return impl_->tls.has_value(); }

std::string HttpServer::base_url() const {
  bool v6 = impl_->opts.address.find(':') != std::string::npos;
  return fmt::format("{}://{}{}{}:{}", tls() ? "https" : "http", v6 ? "[" : "", impl_->opts.address, v6 ? "]" : "",
                     impl_->bound_port);
}

void HttpServer::stop() {
  if (!impl_) return;
  auto& s = *impl_;
  std::lock_guard stop_lock(s.stop_mu);
  if (s.stopped.exchange(true)) return;
  const auto deadline = std::chrono::steady_clock::now() + s.opts.stop_deadline;
  s.stopping.request_stop();

  // Close everything on the I/O thread, then let it finish what that set off
  // (close callbacks) and run out of work.
  auto closed = std::make_shared<std::promise<void>>();
  auto closed_f = closed->get_future();
  net::post(s.ioc, [&s, closed] {
    s.close_all();
    closed->set_value();
  });
  closed_f.wait_until(deadline);
  s.work.reset();
  {
    std::unique_lock lk(s.io_mu);
    if (!s.io_cv.wait_until(lk, deadline, [&] { return s.io_done; })) s.ioc.stop();
  }
  auto remaining = [&] {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  auto io = std::move(s.io_worker);
  io.stop_and_join(std::max(remaining(), std::chrono::milliseconds(100)));

  auto pool = std::move(s.pool);
  for (auto& w : pool) w.request_stop();
  s.jobs_cv.notify_all();
  for (auto& w : pool) w.stop_and_join(remaining());
  log::debug(kLog, "[http-server] stopped listening on {}:{}", s.opts.address, s.bound_port);
}

}  // namespace quelby::core
