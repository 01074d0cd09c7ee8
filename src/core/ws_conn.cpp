// The WebSocket client's connection, over one stream type for plain TCP and
// TLS (beast_stream.h) and with the two erased handler types, so Beast's
// operations are instantiated once.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>

#include "core/beast_stream.h"
#include "core/log.h"
#include "core/ws_conn.h"

namespace quelby::core::ws_detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using beast_glue::AnyStream;
using beast_glue::on_done;
using beast_glue::on_io;

namespace {

constexpr std::string_view kWsConnLog = "quelby::ws";

// Callers on other threads do not touch the stream: they post the operation to the I/O loop and
// wait on a PendingOp. The stream, rbuf_ and ended_io_ belong to the loop, while the inbox and the
// state flags are shared under mu_. Where both locks are needed, write_mu_ is taken before mu_.
// Posted handlers hold a shared pointer to the object, so it must be owned by a shared_ptr.
// connect comes first and runs the loop itself; a thread must be running the loop before the
// blocking calls are used.
class ClientConnImpl final : public ClientConn, public std::enable_shared_from_this<ClientConnImpl> {
public:
  using Ws = websocket::stream<AnyStream>;

  ClientConnImpl(net::io_context& ioc, net::ssl::context* ctx, const WsClientOptions& opts) : ioc_(ioc), opts_(opts) {
    if (ctx) {
      ws_.emplace(AnyStream::tls(beast::tcp_stream(ioc), *ctx));
    } else {
      ws_.emplace(AnyStream::plain(beast::tcp_stream(ioc)));
    }
    // Bytes the inbox may hold before reading pauses: four times the message limit, counted as at
    // least 1 MiB. A 16 MiB limit gives 64 MiB, a 1000 byte limit gives 4 MiB.
    pause_limit_ = std::max<std::size_t>(opts_.max_message_bytes, 1024 * 1024) * 4;
  }

  // Chains resolve, TCP connect, TLS and upgrade as handlers and runs the loop on the calling
  // thread until one of them calls finish. The handlers refer to locals of this frame, so none may
  // be left to run after the return. failure.stage is set as each part begins, so after a time-out
  // it tells how far the connect got.
  Status connect(const WsUrl& url, std::stop_token stop, WsConnectFailure& failure) override {
    tcp::resolver resolver(ioc_);
    net::steady_timer timer(ioc_);
    bool done = false;
    bool timed_out = false;
    bool cancelled = false;
    std::optional<Error> error;
    websocket::response_type response;

    // Ends whatever step is pending by making it complete with an error; that step's handler then
    // sees interrupted() and finishes.
    auto cancel_all = [&] {
      resolver.cancel();
      beast::error_code ec;
      beast::get_lowest_layer(*ws_).socket().close(ec);
    };
    // A time-out or stop can land between two steps: every step checks.
    auto interrupted = [&] { return timed_out || cancelled; };
    // The first outcome wins and later calls change nothing. Cancelling the timer lets its pending
    // wait complete, so that the final poll can clear it away.
    auto finish = [&](std::optional<Error> e) {
      if (done) return;
      done = true;
      error = std::move(e);
      timer.cancel();
    };

    ws_->read_message_max(opts_.max_message_bytes);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = opts_.connect_timeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_->set_option(t);
    // The decorator stays stored in the stream after this function returns, so it carries its own
    // copy of the headers. They are set after the User-Agent and replace fields of the same name:
    // a caller's User-Agent wins, and of two equal names the last one counts.
    auto headers = opts_.headers;
    ws_->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.set(http::field::user_agent, "quelby/1.5.0");
      for (const auto& [name, value] : headers) req.set(name, value);
    }));

    std::function<void()> ws_handshake = [&] {
      ws_->async_handshake(response, url.host_header, url.target, on_done([&](beast::error_code ec) {
        if (interrupted()) return finish(Error(ErrorKind::Cancelled, "interrupted"));
        // The server answered, but not with an upgrade; response then holds its status, for
        // example 401.
        if (ec == websocket::error::upgrade_declined) {
          return finish(Error(ErrorKind::Http,
                              "WebSocket upgrade refused: HTTP " + std::to_string(response.result_int())));
        }
        if (ec) return finish(Error(ErrorKind::Network, "WebSocket handshake failed: " + ec.message()));
        finish(std::nullopt);
      }));
    };

    // One timer covers all steps together, so time spent resolving is taken from what is left for
    // the handshakes.
    timer.expires_after(opts_.connect_timeout);
    timer.async_wait([&](beast::error_code ec) {
      if (ec || done) return;
      timed_out = true;
      cancel_all();
    });

    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    // The callback runs on the thread that requests the stop, so it only posts. If the stop was
    // requested already, it runs right here and the cancellation is queued ahead of the posted
    // resolver step.
    on_stop.emplace(stop, std::function<void()>([&] {
                      net::post(ioc_, [&] {
                        if (done) return;
                        cancelled = true;
                        cancel_all();
                      });
                    }));

    // Reached from both connect paths once a TCP connection stands. A failure from here on ends
    // the whole connect; the walk does not go on to another address.
    std::function<void()> after_tcp = [&] {
      failure.stage = WsConnectStage::Handshake;
      // Small frames (an end-of-input message after the audio) must not
      // wait for the peer's delayed acknowledgement.
      beast::error_code nodelay_ec;
      beast::get_lowest_layer(*ws_).socket().set_option(tcp::no_delay(true), nodelay_ec);
      if (auto& stream = ws_->next_layer(); stream.is_tls()) {
        stream.verify_server_name(url.host);
        stream.async_tls_handshake(false, on_done([&](beast::error_code ec3) {
          if (interrupted()) return finish(Error(ErrorKind::Cancelled, "interrupted"));
          if (ec3) return finish(Error(ErrorKind::Network, "TLS handshake failed: " + ec3.message()));
          ws_handshake();
        }));
      } else {
        ws_handshake();
      }
    };

    // The walk: one address at a time, each with its own bound.
    std::vector<tcp::endpoint> endpoints;
    std::size_t next_endpoint = 0;
    // Moves the index on before connecting, so the handler only has to call this again to reach
    // the next address. With two dead addresses it runs three times, and the third call reports
    // the failure with the last error seen.
    std::function<void()> try_next = [&] {
      if (next_endpoint >= endpoints.size()) {
        failure.addresses = endpoints.size();
        return finish(Error(ErrorKind::Network, "connection failed for all " + std::to_string(endpoints.size()) +
                                                    " address(es) (" + failure.last_error + ")"));
      }
      const tcp::endpoint ep = endpoints[next_endpoint++];
      const std::string ip = ep.address().to_string();
      const std::string where = (ep.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(ep.port());
      failure.tried.push_back(ip);
      auto& lowest = beast::get_lowest_layer(*ws_);
      beast::error_code ignored;
      // A failed attempt can leave its socket open; closing it gives the next address a fresh one,
      // which matters when the list mixes IPv4 and IPv6.
      lowest.socket().close(ignored);
      if (opts_.per_address_timeout.count() > 0) lowest.expires_after(opts_.per_address_timeout);
      // where is copied because it is a local of try_next, which has returned by the time the
      // handler runs.
      lowest.async_connect(ep, [&, where](beast::error_code ec2) {
        // Disarms the per-address timer. Left armed on the TCP layer, it would later cut off the
        // handshake or the live connection.
        beast::get_lowest_layer(*ws_).expires_never();
        if (interrupted()) return finish(Error(ErrorKind::Cancelled, "interrupted"));
        if (ec2 == beast::error::timeout) {
          failure.last_error = "connect to " + where + " timed out";
          return try_next();
        }
        if (ec2) {
          failure.last_error = "connect to " + where + " failed: " + ec2.message();
          return try_next();
        }
        after_tcp();
      });
    };
    auto walk = [&](std::vector<tcp::endpoint> found) {
      if (found.empty()) {
        failure.stage = WsConnectStage::NoAddress;
        return finish(Error(ErrorKind::Network, "no addresses for " + url.host));
      }
      // The stable partition turns v6a, v4a, v6b, v4b into v4a, v4b, v6a, v6b.
      if (opts_.ipv4_first) {
        std::stable_partition(found.begin(), found.end(), [](const tcp::endpoint& e) { return e.address().is_v4(); });
      }
      endpoints = std::move(found);
      failure.stage = WsConnectStage::Connect;
      try_next();
    };
    const bool walking = opts_.per_address_timeout.count() > 0 || opts_.ipv4_first || opts_.resolver;

    failure.stage = WsConnectStage::Resolve;
    if (opts_.resolver) {
      // The seam answers at once; the rest stays on the I/O loop.
      net::post(ioc_, [&] {
        if (interrupted()) return finish(Error(ErrorKind::Cancelled, "interrupted"));
        auto listed = opts_.resolver(url.host, url.port);
        if (!listed) return finish(Error(ErrorKind::Network, "could not resolve " + url.host + ": " + listed.error().message));
        std::vector<tcp::endpoint> found;
        const auto port = static_cast<unsigned short>(std::stoul(url.port));
        // Entries that are not literal addresses are skipped. If none is left, walk reports
        // NoAddress rather than a resolve failure.
        for (const auto& text : *listed) {
          beast::error_code aec;
          auto address = net::ip::make_address(text, aec);
          if (!aec) found.emplace_back(address, port);
        }
        walk(std::move(found));
      });
    } else {
      resolver.async_resolve(url.host, url.port, [&](beast::error_code ec, tcp::resolver::results_type results) {
        if (interrupted()) return finish(Error(ErrorKind::Cancelled, "interrupted"));
        if (ec) return finish(Error(ErrorKind::Network, "could not resolve " + url.host + ": " + ec.message()));
        if (walking) {
          std::vector<tcp::endpoint> found;
          for (const auto& entry : results) found.push_back(entry.endpoint());
          return walk(std::move(found));
        }
        failure.stage = WsConnectStage::Connect;
        // The range connect goes through the results by itself, so tried, addresses and last_error
        // in the failure stay unset on this path.
        beast::get_lowest_layer(*ws_).async_connect(results, [&](beast::error_code ec2, const tcp::endpoint&) {
          if (interrupted()) return finish(Error(ErrorKind::Cancelled, "interrupted"));
          if (ec2 == net::error::connection_refused) {
            return finish(Error(ErrorKind::Network, "connection refused: " + url.host_header));
          }
          if (ec2) return finish(Error(ErrorKind::Network, "could not connect to " + url.host_header + ": " + ec2.message()));
          after_tcp();
        });
      });
    }

    // Run until the outcome is known: a failed handshake can leave the
    // stream's own timer armed, which must not hold the caller.
    while (!done) {
      // Zero means the loop has no work left although nobody called finish; this ends up as the
      // Internal error below.
      if (ioc_.run_one() == 0) break;
    }
    // Destroying the callback waits for one that is running on another thread, so no further stop
    // handler can be posted past this point.
    on_stop.reset();
    // A stop that raced the end posted a handler that still refers to this frame.
    ioc_.restart();
    // Runs the handlers that are ready, the cancelled timer's among them, while the locals still
    // exist. The loop may be marked stopped before the poll and again after it, and would then run
    // nothing; hence a restart on both sides, the second one for the I/O thread.
    ioc_.poll();
    ioc_.restart();

    // These flags are tested before error because an interrupted step stores only a placeholder
    // there. A time-out during TLS leaves Cancelled "interrupted" in error, yet the caller gets
    // Timeout.
    if (timed_out) {
      return fail(ErrorKind::Timeout, "WebSocket connect timed out after " +
                                          std::to_string(opts_.connect_timeout.count()) + " ms");
    }
    if (cancelled) return fail(ErrorKind::Cancelled, "WebSocket connect cancelled");
    if (!done) return fail(ErrorKind::Internal, "WebSocket connect did not finish");
    if (error) return fail(std::move(*error));

    websocket::stream_base::timeout live{};
    // Beast uses the handshake time-out for the closing handshake too, so from now on it has to
    // hold the close bound instead of the connect bound.
    live.handshake_timeout = opts_.close_timeout;
    if (opts_.idle_timeout.count() > 0) {
      live.idle_timeout = opts_.idle_timeout;
      live.keep_alive_pings = true;
    } else {
      live.idle_timeout = websocket::stream_base::none();
      live.keep_alive_pings = false;
    }
    ws_->set_option(live);
    open_ = true;
    return ok();
  }

  // The first read is posted so that it starts on the I/O thread, like every later one.
  void start_reading() override {
    net::post(ioc_, [self = this->shared_from_this()] { self->read_next(); });
  }

  // write_mu_ is held until the write has completed, because the stream allows only one write at a
  // time. The text is copied since after a time-out the operation can outlive the caller's view.
  Status send(bool binary, std::string_view data) override {
    if (data.size() > opts_.max_message_bytes) {
      return fail(ErrorKind::TooLarge, "WebSocket message of " + std::to_string(data.size()) +
                                           " bytes is over the limit of " + std::to_string(opts_.max_message_bytes));
    }
    std::lock_guard wl(write_mu_);
    {
      std::lock_guard lk(mu_);
      if (ended_ || closing_ || close_sent_) return fail(ErrorKind::Unavailable, "WebSocket connection closed");
    }
    auto op = std::make_shared<PendingOp>();
    auto buf = std::make_shared<std::string>(data);
    net::post(ioc_, [self = this->shared_from_this(), op, buf, binary] {
      // The connection may have ended between the check under mu_ and this handler, so the loop's
      // own flag is asked again.
      if (self->ended_io_) return op->complete(net::error::not_connected);
      self->ws_->binary(binary);
      self->ws_->async_write(net::buffer(*buf), on_io([op, buf](beast::error_code ec, std::size_t) { op->complete(ec); }));
    });
    if (!op->wait(opts_.send_timeout)) {
      // Closing the socket makes the stuck write fail. The short second wait gives it time to do
      // so before write_mu_ is released to the next writer.
      drop();
      op->wait(std::chrono::milliseconds(2000));
      return fail(ErrorKind::Timeout, "WebSocket send timed out after " + std::to_string(opts_.send_timeout.count()) + " ms");
    }
    if (op->ec) {
      std::lock_guard lk(mu_);
      // When the read side ended the connection over an oversized message, the sender is told that
      // cause instead of a bare write error.
      if (ended_ && terminal_ && terminal_->kind == ErrorKind::TooLarge) return fail(*terminal_);
      return fail(ErrorKind::Network, "WebSocket send failed: " + op->ec.message());
    }
    return ok();
  }

  Status ping(std::string_view payload) override {
    // 125 bytes is the protocol's limit for the payload of a control frame.
    if (payload.size() > 125) return fail(ErrorKind::TooLarge, "WebSocket ping payload over 125 bytes");
    std::lock_guard wl(write_mu_);
    {
      std::lock_guard lk(mu_);
      if (ended_ || closing_ || close_sent_) return fail(ErrorKind::Unavailable, "WebSocket connection closed");
    }
    auto op = std::make_shared<PendingOp>();
    auto data = std::make_shared<websocket::ping_data>(payload.data(), payload.size());
    net::post(ioc_, [self = this->shared_from_this(), op, data] {
      if (self->ended_io_) return op->complete(net::error::not_connected);
      self->ws_->async_ping(*data, on_done([op, data](beast::error_code ec) { op->complete(ec); }));
    });
    if (!op->wait(opts_.send_timeout)) {
      drop();
      op->wait(std::chrono::milliseconds(2000));
      return fail(ErrorKind::Timeout, "WebSocket ping timed out after " + std::to_string(opts_.send_timeout.count()) + " ms");
    }
    if (op->ec) return fail(ErrorKind::Network, "WebSocket ping failed: " + op->ec.message());
    return ok();
  }

  // Queued messages come before everything else: they are still handed out after the connection
  // has ended, and they win over a stop or an expired time-out. Once the inbox is empty, each call
  // returns a copy of the same terminal error.
  Result<WsMessage> receive(std::chrono::milliseconds timeout, std::stop_token stop) override {
    std::unique_lock lk(mu_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    cv_.wait_until(lk, stop, deadline, [&] { return !inbox_.empty() || ended_; });
    if (!inbox_.empty()) {
      WsMessage m = std::move(inbox_.front());
      inbox_.pop_front();
      inbox_bytes_ -= m.data.size();
      // Reading resumes only at half the limit, so it does not switch on and off with every
      // message: with a 64 MiB limit it pauses above 64 and resumes at 32 or less. Clearing
      // paused_ under the lock ensures that only one read is posted.
      if (paused_ && inbox_bytes_ <= pause_limit_ / 2) {
        paused_ = false;
        net::post(ioc_, [self = this->shared_from_this()] { self->read_next(); });
      }
      return m;
    }
    if (ended_) return fail(terminal_ ? *terminal_ : Error(ErrorKind::Unavailable, "WebSocket connection closed"));
    if (stop.stop_requested()) return fail(ErrorKind::Cancelled, "WebSocket receive cancelled");
    return fail(ErrorKind::Timeout, "no WebSocket message within " + std::to_string(timeout.count()) + " ms");
  }

  Status close(std::uint16_t code, std::string_view reason) override {
    std::lock_guard wl(write_mu_);
    {
      std::lock_guard lk(mu_);
      if (ended_ || closing_ || close_sent_) return ok();
      // Besides refusing later sends, closing_ tells the read side not to queue the peer's answer
      // as a Close message, since close() itself waits for it.
      closing_ = true;
    }
    auto op = std::make_shared<PendingOp>();
    std::string why(reason);
    net::post(ioc_, [self = this->shared_from_this(), op, code, why] {
      if (self->ended_io_) return op->complete({});
      self->ws_->async_close(websocket::close_reason(static_cast<websocket::close_code>(code), why),
                             on_done([op](beast::error_code ec) { op->complete(ec); }));
    });
    bool finished = op->wait(opts_.close_timeout);
    {
      // The read loop ends once the server's close frame has arrived.
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, opts_.close_timeout, [&] { return ended_; });
      if (ended_ && finished && !op->ec) return ok();
    }
    drop();
    if (!finished) return fail(ErrorKind::Timeout, "WebSocket close timed out");
    // error::closed here means the connection had already been closed, which is what the caller
    // wanted.
    if (op->ec && op->ec != websocket::error::closed) {
      return fail(ErrorKind::Network, "WebSocket close failed: " + op->ec.message());
    }
    return ok();
  }

  Status close_without_code() override {
    std::lock_guard wl(write_mu_);
    {
      std::lock_guard lk(mu_);
      if (ended_ || closing_ || close_sent_) return ok();
      // Kept apart from closing_ because here the peer's answer must still reach receive() as a
      // Close message.
      close_sent_ = true;
    }
    // The pending read takes the peer's answer; the stream's close time-out
    // bounds a peer that never gives one.
    auto op = std::make_shared<PendingOp>();
    close_op_ = op;
    net::post(ioc_, [self = this->shared_from_this(), op] {
      if (self->ended_io_) return op->complete({});
      self->ws_->async_close(websocket::close_reason{}, on_done([self, op](beast::error_code ec) {
        self->on_close_answer(ec);
        op->complete(ec);
      }));
    });
    return ok();
  }

  // Waits for a close begun by close_without_code, and returns at once if there was none. The
  // operation is copied out first so that write_mu_ is not held during the wait.
  void linger() override {
    std::shared_ptr<PendingOp> op;
    {
      std::lock_guard wl(write_mu_);
      op = close_op_;
    }
    if (op) op->wait(opts_.close_timeout);
  }

  bool is_open() const override {
    std::lock_guard lk(mu_);
    return open_ && !ended_ && !closing_ && !close_sent_;
  }

  // Returns at once; the socket is closed later on the loop. Pending operations then fail, and the
  // failing read is what marks the connection as ended.
  void drop() override {
    net::post(ioc_, [self = this->shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(*self->ws_).socket().close(ec);
    });
  }

private:
  // Carries one result from the I/O thread to a waiting caller. Both sides share ownership because
  // the caller may give up first. ec may be read without the lock only after wait has returned
  // true.
  struct PendingOp {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    beast::error_code ec;
    void complete(beast::error_code e) {
      {
        std::lock_guard lk(mu);
        done = true;
        ec = e;
      }
      cv.notify_all();
    }
    bool wait(std::chrono::milliseconds d) {
      std::unique_lock lk(mu);
      return cv.wait_for(lk, d, [&] { return done; });
    }
  };

  // I/O thread.
  void read_next() {
    if (ended_io_) return;
    ws_->async_read(rbuf_, on_io([self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->on_read_error(ec);
      WsMessage m;
      m.type = self->ws_->got_text() ? WsMessageType::Text : WsMessageType::Binary;
      m.data = beast::buffers_to_string(self->rbuf_.data());
      self->rbuf_.consume(self->rbuf_.size());
      bool pause = false;
      {
        std::lock_guard lk(self->mu_);
        self->inbox_bytes_ += m.data.size();
        self->inbox_.push_back(std::move(m));
        // The decision is kept in a local. Once the lock is released, receive may clear paused_
        // and post a read of its own; testing paused_ again would then start a second one.
        if (self->inbox_bytes_ > self->pause_limit_) pause = self->paused_ = true;
      }
      self->cv_.notify_all();
      if (!pause) self->read_next();
    }));
  }

  // Turns the end of the read loop into one terminal error. The order of the cases matters: a
  // close from the peer counts before the error code, and a failure during our own close is
  // reported as Unavailable, not as a lost connection.
  void on_read_error(beast::error_code ec) {
    {
      std::lock_guard lk(mu_);
      // Our close frame went out while a read was pending: the close
      // operation reads the peer's answer and reports it (on_close_answer).
      if (close_sent_ && ec == net::error::operation_aborted && !ended_) return;
    }
    ended_io_ = true;
    {
      std::lock_guard lk(mu_);
      // on_close_answer has already reported the end and closed the socket.
      if (ended_) return;
      // A peer that closes its socket right after its close frame can make
      // our answering frame fail: its close still counts, code and all.
      const bool peer_closed = ec == websocket::error::closed || ws_->reason().code != websocket::close_code::none;
      if (peer_closed) {
        if (!closing_) push_peer_close();
        terminal_ = Error(ErrorKind::Unavailable, "WebSocket connection closed");
      } else if (ec == websocket::error::message_too_big) {
        terminal_ = Error(ErrorKind::TooLarge, "WebSocket message over the limit of " +
                                                   std::to_string(opts_.max_message_bytes) + " bytes");
      } else if (closing_) {
        terminal_ = Error(ErrorKind::Unavailable, "WebSocket connection closed");
      } else {
        terminal_ = Error(ErrorKind::Network, "WebSocket connection lost: " + ec.message());
        log::debug(kWsConnLog, "[ws] connection lost: {}", ec.message());
      }
      // Set in the same locked section as terminal_, so whoever sees ended_ also sees the reason.
      ended_ = true;
    }
    cv_.notify_all();
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

  // Under mu_: queues the peer's close frame for the reader (1005 when it
  // carried no code).
  void push_peer_close() {
    WsMessage m;
    m.type = WsMessageType::Close;
    auto cr = ws_->reason();
    m.close_code = cr.code == websocket::close_code::none ? 1005 : static_cast<std::uint16_t>(cr.code);
    m.close_reason = std::string(cr.reason.data(), cr.reason.size());
    // inbox_bytes_ is left alone because data is empty, and receive subtracts zero for it.
    inbox_.push_back(std::move(m));
  }

  // I/O thread: the close operation of close_without_code ended.
  void on_close_answer(beast::error_code ec) {
    ended_io_ = true;
    {
      std::lock_guard lk(mu_);
      // The read may have seen the peer's close first and reported it; a second Close message must
      // not follow.
      if (!ended_) {
        if (!ec) {
          push_peer_close();
          terminal_ = Error(ErrorKind::Unavailable, "WebSocket connection closed");
        } else {
          terminal_ = Error(ErrorKind::Network, "WebSocket connection lost: " + ec.message());
        }
        ended_ = true;
      }
    }
    cv_.notify_all();
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

  // Only a reference: the owner has to keep the loop alive longer than this object.
  net::io_context& ioc_;
  WsClientOptions opts_;
  std::optional<Ws> ws_;
  beast::flat_buffer rbuf_;
  std::mutex write_mu_;  // one write (or close) at a time
  // Guards the inbox, its byte count, paused_, ended_, closing_, close_sent_ and terminal_.
  mutable std::mutex mu_;
  // The _any variant is needed because receive waits with a stop_token.
  std::condition_variable_any cv_;
  std::deque<WsMessage> inbox_;
  std::size_t inbox_bytes_ = 0;
  std::size_t pause_limit_ = 0;
  bool paused_ = false;
  // Set once when connect succeeds and not cleared afterwards; the end shows in the other flags.
  bool open_ = false;
  bool ended_ = false;
  bool closing_ = false;
  bool close_sent_ = false;  // close_without_code: the peer's answer still arrives
  std::shared_ptr<PendingOp> close_op_;  // under write_mu_
  std::optional<Error> terminal_;
  // The loop's own mark that no new stream operation may start, read there without taking mu_.
  bool ended_io_ = false;  // I/O thread only
};

}  // namespace

// The null context makes the constructor choose the plain TCP stream.
std::shared_ptr<ClientConn> make_plain_conn(boost::asio::io_context& ioc, const WsClientOptions& opts) {
  return std::make_shared<ClientConnImpl>(ioc, nullptr, opts);
}

std::shared_ptr<ClientConn> make_tls_conn(boost::asio::io_context& ioc, boost::asio::ssl::context& tls,
                                          const WsClientOptions& opts) {
  return std::make_shared<ClientConnImpl>(ioc, &tls, opts);
}

}  // namespace quelby::core::ws_detail
