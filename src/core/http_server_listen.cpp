// The listener, the handler pool and the public HttpServer.
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "core/http_server_io.h"
#include "core/log.h"

namespace quelby::core {

namespace http_server_detail {

void ServerCore::post_job(std::function<void()> fn, bool run_when_stopping) {
  {
    std::lock_guard lk(jobs_mu);
    jobs.push_back(Job{std::move(fn), run_when_stopping});
  }
  jobs_cv.notify_one();
}

void ServerCore::pool_loop(std::stop_token st) {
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

std::uint64_t ServerCore::add_live(std::weak_ptr<Closable> c) {
  auto id = next_conn++;
  if ((id & 63) == 0) std::erase_if(live, [](const auto& kv) { return kv.second.expired(); });
  live.emplace(id, std::move(c));
  return id;
}

void ServerCore::remove_live(std::uint64_t id) { live.erase(id); }

void ServerCore::close_all() {
  boost::system::error_code ec;
  acceptor.close(ec);
  auto snapshot = std::move(live);
  live.clear();
  for (auto& [id, weak] : snapshot) {
    if (auto c = weak.lock()) c->force_close();
  }
}

void ServerCore::do_accept() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == net::error::operation_aborted || stopped.load() || !acceptor.is_open()) return;
      log::warn(kLog, "[http-server] accept failed: {}", ec.message());
      // Out of descriptors and the like: try again shortly rather than spin.
      auto timer = std::make_shared<net::steady_timer>(ioc, std::chrono::milliseconds(100));
      timer->async_wait([this, timer](boost::system::error_code) {
        if (!stopped.load()) do_accept();
      });
      return;
    }
    boost::system::error_code ep_ec;
    auto ep = socket.remote_endpoint(ep_ec);
    std::string peer = ep_ec ? std::string{} : ep.address().to_string();
    std::uint16_t peer_port = ep_ec ? 0 : ep.port();
    if (tls) {
      serve_tls(*this, std::move(socket), std::move(peer), peer_port);
    } else {
      serve_plain(*this, std::move(socket), std::move(peer), peer_port);
    }
    do_accept();
  });
}

}  // namespace http_server_detail

using namespace http_server_detail;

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

  boost::system::error_code ec;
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
