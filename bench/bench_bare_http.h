/*
 * Listens on a loopback port the kernel picks and runs a read, answer, write cycle on each
 * accepted connection. The constructor binds, listens and queues the first accept before it starts
 * the threads, so clients can connect as soon as it returns. Each connection has its own strand,
 * and its pending handlers are what keep it alive. All connections share one answer function,
 * which several I/O threads may call at the same time.
 */
#pragma once
// The bare baseline of the loopback-server benchmarks: Boost.Beast reading
// each request and answering with a JSON body (a fixed one, or one a function
// makes from the request body on the I/O thread), keep-alive, on a strand per
// connection, with a chosen number of I/O threads and nothing else.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quelby::bench {

class BareHttpServer {
public:
  using Answer = std::function<std::string(const std::string& body)>;
  BareHttpServer(std::size_t threads, std::string answer)
      : BareHttpServer(threads, [fixed = std::move(answer)](const std::string&) { return fixed; }) {}
  BareHttpServer(std::size_t threads, Answer answer)
      : answer_(std::make_shared<const Answer>(std::move(answer))),
        ioc_(static_cast<int>(threads)),
        acceptor_(boost::asio::make_strand(ioc_)) {
    const tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(boost::asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
    // Queued before the threads start, since run() returns at once on a context that has no
    // outstanding work.
    accept();
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        ::pthread_setname_np(::pthread_self(), kThreadName);  // counted apart from the clients
        ioc_.run();
      });
    }
  }
  ~BareHttpServer() {
    // stop() makes run() return without waiting for open connections; clear() then joins the
    // threads while the context and acceptor still exist.
    ioc_.stop();
    threads_.clear();
  }
  BareHttpServer(const BareHttpServer&) = delete;
  BareHttpServer& operator=(const BareHttpServer&) = delete;
  std::uint16_t port() const { return port_; }
  static constexpr const char* kThreadName = "bare-http";

private:
  using tcp = boost::asio::ip::tcp;
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(tcp::socket s, std::shared_ptr<const Answer> a) : stream(std::move(s)), answer(std::move(a)) {}
    boost::beast::tcp_stream stream;
    std::shared_ptr<const Answer> answer;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::string_body> req;
    boost::beast::http::response<boost::beast::http::string_body> res;

    void read() {
      namespace http = boost::beast::http;
      // Only the request starts afresh. The buffer is kept, because it may already hold the first
      // bytes of the next request.
      req = {};
      http::async_read(stream, buffer, req, [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
        if (ec) return;
        self->res = {};
        self->res.result(http::status::ok);
        self->res.version(self->req.version());
        self->res.set(http::field::content_type, "application/json");
        self->res.keep_alive(self->req.keep_alive());
        self->res.body() = (*self->answer)(self->req.body());
        // Sets Content-Length from the body, which a client on a kept-alive connection needs to
        // find the end of the answer.
        self->res.prepare_payload();
        http::async_write(self->stream, self->res, [self](boost::beast::error_code wec, std::size_t) {
          if (!wec) self->read();
        });
      });
    }
  };

  void accept() {
    acceptor_.async_accept(boost::asio::make_strand(ioc_), [this](boost::beast::error_code ec, tcp::socket s) {
      if (ec) return;
      s.set_option(tcp::no_delay(true));
      std::make_shared<Conn>(std::move(s), answer_)->read();
      accept();
    });
  }

  // Shared with every Conn, so the function outlives this object's own reference.
  std::shared_ptr<const Answer> answer_;
  boost::asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::vector<std::jthread> threads_;
};

}  // namespace quelby::bench
