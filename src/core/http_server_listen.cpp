// The listener, the threads, the count of open connections, the stop and
// the public HttpServer.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/http_server_io.h"
#include "core/log.h"
#include "core/processors.h"

namespace quelby::core {

namespace http_server_detail {

namespace {
constexpr int kAcceptBatch = 64;
constexpr std::chrono::milliseconds kAcceptRetry{100};
}  // namespace

ServerCore::ServerCore(std::size_t io_threads, bool take_turns)
    : ioc(static_cast<int>(take_turns ? 1 : io_threads)),
      accept_strand(net::make_strand(ioc)),
      acceptor(accept_strand),
      wake_timer(accept_strand) {}

bool ServerCore::hold_io_thread() {
  std::size_t held = io_held.load();
  while (held + 1 < io_thread_count) {
    if (io_held.compare_exchange_weak(held, held + 1)) return true;
  }
  return false;
}

void ServerCore::enter_in_place() {
  const std::size_t i = io_thread_index();
  if (!in_place_marks || i >= io_thread_count) return;
  // Sequentially consistent, as the watch's flag: either this sees the flag
  // and wakes the watch, or the watch, about to sleep, sees this mark.
  in_place_marks[i].fetch_add(1);
  if (watch_asleep.load()) {
    {
      std::lock_guard lk(watch_mu);
      watch_asleep.store(false);
    }
    watch_cv.notify_one();
  }
}

void ServerCore::leave_in_place() {
  const std::size_t i = io_thread_index();
  if (!in_place_marks || i >= io_thread_count) return;
  in_place_marks[i].fetch_add(1, std::memory_order_release);
}

void ServerCore::watch_loop(std::stop_token st) {
  const auto tick = std::max(*opts.io_relief_after, std::chrono::milliseconds(1));
  // Ticks without a handler in place before the watch sleeps for good.
  constexpr int kQuietTicks = 20;
  std::vector<std::uint64_t> seen(io_thread_count, 0);
  // The handler each thread was last relieved of: one wake-up per handler,
  // as the woken thread then keeps the socket work until it returns.
  std::vector<std::uint64_t> relieved(io_thread_count, 0);
  auto any_in_place = [&] {
    for (std::size_t i = 0; i < io_thread_count; ++i)
      if (in_place_marks[i].load() & 1) return true;
    return false;
  };
  int quiet = kQuietTicks;
  std::unique_lock lk(watch_mu);
  while (!st.stop_requested()) {
    if (quiet >= kQuietTicks) {
      watch_asleep.store(true);
      if (!any_in_place()) watch_cv.wait(lk, st, [&] { return !watch_asleep.load(); });
      watch_asleep.store(false);
      for (std::size_t i = 0; i < io_thread_count; ++i) seen[i] = in_place_marks[i].load();
      quiet = 0;
      continue;
    }
    watch_cv.wait_for(lk, st, tick, [] { return false; });
    if (st.stop_requested()) break;
    bool moved = false;
    bool held = false;
    bool relieve = false;
    for (std::size_t i = 0; i < io_thread_count; ++i) {
      const std::uint64_t mark = in_place_marks[i].load();
      if (mark != seen[i]) {
        moved = true;
      } else if (mark & 1) {
        held = true;  // the same handler as a tick ago
        if (relieved[i] != mark) relieve = true;
        relieved[i] = mark;
      }
      seen[i] = mark;
    }
    quiet = moved || held ? 0 : quiet + 1;
    if (relieve) ask_relief();
  }
}

void ServerCore::ask_relief() {
  {
    std::lock_guard lk(relief_mu);
    ++relief_asked;
  }
  relief_cv.notify_one();
}

bool ServerCore::other_in_place(std::size_t self) const {
  for (std::size_t i = 0; i < io_thread_count; ++i)
    if (i != self && (in_place_marks[i].load() & 1)) return true;
  return false;
}

void ServerCore::relief_loop(std::stop_token st) {
  const std::size_t self = io_thread_index();
  auto ending = [&] { return st.stop_requested() || released.load() || ioc.stopped(); };
  for (;;) {
    {
      std::unique_lock lk(relief_mu);
      relief_cv.wait(lk, st, [&] { return relief_asked > 0 || released.load() || ioc.stopped(); });
      if (ending()) return;
      --relief_asked;
    }
    if (!other_in_place(self)) continue;  // let go meanwhile
    // The held thread left its socket work queued: it runs here meanwhile.
    while (other_in_place(self)) {
      if (ioc.run_one() == 0) return;  // stopped, or out of work
    }
    // Posted from outside the io_context, it wakes the first I/O thread
    // should it wait there while this one held the socket work.
    net::post(ioc, [] {});
  }
}

void ServerCore::post_job(std::function<void()> fn, bool run_when_stopping) {
  {
    std::lock_guard lk(jobs_mu);
    jobs.push_back(Job{std::move(fn), run_when_stopping});
  }
  jobs_cv.notify_one();
}

void ServerCore::pool_loop(std::stop_token st) {
  mark_server_thread(this);
  for (;;) {
    Job job;
    {
      std::unique_lock lk(jobs_mu);
      jobs_cv.wait(lk, st, [&] { return !jobs.empty(); });
      if (jobs.empty()) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    if (!stopped.load() || job.run_when_stopping) job.fn();
    job.fn = nullptr;  // what it owned goes before the next wait
  }
}

std::uint64_t ServerCore::add_live(std::weak_ptr<Closable> c) {
  std::lock_guard lk(live_mu);
  auto id = next_conn++;
  live.emplace(id, std::move(c));
  return id;
}

void ServerCore::remove_live(std::uint64_t id) {
  bool drained = false;
  {
    std::lock_guard lk(live_mu);
    auto it = live.find(id);
    if (it == live.end()) return;
    if (auto c = it->second.lock(); c && c->evicted) --evicting;
    live.erase(it);
    drained = live.empty() && stopped.load();
  }
  live_cv.notify_all();
  room_made();
  if (drained) release_work();
}

std::size_t ServerCore::live_count() const {
  std::lock_guard lk(live_mu);
  return live.size();
}

ServerCore::~ServerCore() {
  // A responder kept past the server must not keep a connection whose
  // socket belongs to this server's I/O.
  std::lock_guard lk(owed_mu);
  for (auto& [id, weak] : owed) {
    if (auto st = weak.lock()) {
      std::lock_guard slk(st->mu);
      st->answered = true;
      st->sink.reset();
    }
  }
}

ServerCore::Place ServerCore::reserve_place(std::shared_ptr<Closable>& chosen, std::int64_t& wake_at) {
  wake_at = 0;
  std::lock_guard lk(live_mu);
  auto counted = [&] { return live.size() > evicting ? live.size() - evicting : 0; };
  if (counted() < opts.max_connections) return Place::Free;
  // Connections that went without saying so no longer count.
  std::erase_if(live, [](const auto& kv) { return kv.second.expired(); });
  evicting = 0;
  for (auto& [id, weak] : live) {
    if (auto c = weak.lock(); c && c->evicted) ++evicting;
  }
  if (counted() < opts.max_connections) return Place::Free;
  // Paused before the connections are looked at: one that becomes idle
  // after its look sees the flag and resumes (room_made).
  accept_paused.store(true);
  std::int64_t later = 0;
  chosen = choose_evictable(now_ns(), &later);
  if (!chosen) {
    wake_at = later;
    return Place::Full;
  }
  if (!accept_paused.exchange(false)) {
    chosen->evicted = false;
    --evicting;
    chosen.reset();
    return Place::Resumed;
  }
  return Place::Made;
}

std::shared_ptr<Closable> ServerCore::choose_evictable(std::int64_t now, std::int64_t* wake_at) {
  std::shared_ptr<Closable> oldest;
  std::int64_t oldest_from = 0;
  bool oldest_slow = false;
  std::int64_t next = Closable::kNever;
  for (auto& [id, weak] : live) {
    auto c = weak.lock();
    if (!c || c->evicted) continue;
    const std::int64_t from = c->evictable_from.load();
    if (from == Closable::kNever) continue;
    if (from > now) {
      next = std::min(next, from);
      continue;
    }
    // A head overdue goes before any idle connection.
    const bool slow = c->mid_head.load();
    if (!oldest || (slow && !oldest_slow) || (slow == oldest_slow && from < oldest_from)) {
      oldest = std::move(c);
      oldest_from = from;
      oldest_slow = slow;
    }
  }
  if (wake_at && next != Closable::kNever) *wake_at = next;
  if (!oldest) return nullptr;
  oldest->evicted = true;
  ++evicting;
  return oldest;
}

void ServerCore::spare(Closable& c) {
  {
    std::lock_guard lk(live_mu);
    if (!c.evicted) return;
    c.evicted = false;
    if (evicting > 0) --evicting;
  }
  // Another connection may have become idle while this one was chosen.
  room_made();
}

void ServerCore::room_made() {
  if (!accept_paused.load() || !accept_paused.exchange(false)) return;
  net::post(accept_strand, [self = weak_from_this()] {
    if (auto s = self.lock(); s && !s->stopped.load()) s->do_accept();
  });
}

void ServerCore::room_made_at(std::int64_t at) {
  // A later wake replaces an earlier one still pending (which then ends
  // cancelled): by then that one's connection is looked at again anyway.
  wake_timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
  wake_timer.async_wait([self = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = self.lock()) s->room_made();
  });
}

void ServerCore::do_accept() {
  acceptor.async_wait(tcp::acceptor::wait_read, [this](boost::system::error_code ec) {
    if (ec) {
      if (ec == net::error::operation_aborted || stopped.load() || !acceptor.is_open()) return;
      log::warn(kLog, "[http-server] waiting for connections failed: {}", ec.message());
      auto timer = std::make_shared<net::steady_timer>(accept_strand, kAcceptRetry);
      timer->async_wait([this, timer](boost::system::error_code) {
        if (!stopped.load()) do_accept();
      });
      return;
    }
    accept_ready();
  });
}

// Takes what is waiting with accept4, so every connection is close-on-exec
// from its first moment: a child started meanwhile never inherits it.
//
// At the cap a connection is accepted only when one that waits idle can be
// closed for it; otherwise the new ones wait in the listen queue, where the
// client's request waits with them, until a place comes free.
void ServerCore::accept_ready() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    if (stopped.load() || !acceptor.is_open()) return;
    std::shared_ptr<Closable> chosen;
    std::int64_t wake_at = 0;
    const Place place = reserve_place(chosen, wake_at);
    if (place == Place::Resumed) return;
    if (place == Place::Full) {
      log::debug(kLog, "[http-server] {} connections open, none idle; new ones wait to be accepted",
                 opts.max_connections);
      if (wake_at) room_made_at(wake_at);
      return;
    }
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    const int err = fd < 0 ? errno : 0;
    if (fd < 0 && stopped.load()) return;  // the stop shut the listener down
    if (chosen) {
      if (fd >= 0) chosen->close_to_make_room();
      else spare(*chosen);
    }
    if (fd < 0) {
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      // Out of descriptors and the like: give the idle longest up, try again
      // shortly rather than spin.
      log::warn(kLog, "[http-server] accept failed: {}", std::strerror(err));
      if (err == EMFILE || err == ENFILE) {
        std::shared_ptr<Closable> c;
        {
          std::lock_guard lk(live_mu);
          c = choose_evictable(now_ns(), nullptr);
        }
        if (c) c->close_to_make_room();
      }
      auto timer = std::make_shared<net::steady_timer>(accept_strand, kAcceptRetry);
      timer->async_wait([this, timer](boost::system::error_code) {
        if (!stopped.load()) do_accept();
      });
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    tcp::endpoint peer;
    if (len <= peer.capacity()) {
      std::memcpy(peer.data(), &sa, len);
      peer.resize(len);
    }
    tcp::socket socket(net::make_strand(ioc));
    boost::system::error_code ec;
    socket.assign(peer.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    std::string address = peer.address().to_string();
    if (tls) {
      serve_tls(*this, std::move(socket), std::move(address), peer.port());
    } else {
      serve_plain(*this, std::move(socket), std::move(address), peer.port());
    }
  }
  do_accept();
}

void ServerCore::release_work() {
  if (released.exchange(true)) return;
  {
    std::lock_guard lk(work_mu);
    work.reset();
  }
  {
    std::lock_guard lk(relief_mu);  // a waiting I/O thread sees `released`
  }
  relief_cv.notify_all();
  for (auto& w : pool) w.request_stop();
  jobs_cv.notify_all();
}

void ServerCore::begin_stop() {
  stopping.request_stop();
  watch.request_stop();
  // New connections are refused from now on, and the port is free for a
  // successor, even while a handler holds the accept strand's thread.
  {
    std::lock_guard lk(acceptor_mu);
    if (!acceptor_closed && listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
  }
  // Weak: when the I/O is stopped before this runs, the queued handler lives
  // inside the server's own io_context and a strong hold would keep both.
  net::post(accept_strand, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lk(self->acceptor_mu);
      self->acceptor_closed = true;
      boost::system::error_code ec;
      self->acceptor.close(ec);
    }
    self->wake_timer.cancel();
  });
  // Every answer still owed goes out now, as the stop answer.
  std::vector<std::shared_ptr<Responder::State>> owed_now;
  {
    std::lock_guard lk(owed_mu);
    owed_closed = true;
    for (auto& [id, weak] : owed) {
      if (auto st = weak.lock()) owed_now.push_back(std::move(st));
    }
  }
  // (A request whose handler is the one stopping stays owed: it answers.)
  for (auto& st : owed_now) st->answer(opts.stop_response, true);
  owed_now.clear();
  // Idle connections and sessions close now; the others once their answer
  // is out (no keep-alive after a stop).
  std::vector<std::shared_ptr<Closable>> closing;
  bool empty = false;
  {
    std::lock_guard lk(live_mu);
    for (auto& [id, weak] : live) {
      auto c = weak.lock();
      if (c && (c->session || c->idle_since.load() != Closable::kBusy)) closing.push_back(std::move(c));
    }
    std::erase_if(live, [](const auto& kv) { return kv.second.expired(); });
    empty = live.empty();
  }
  for (auto& c : closing) c->close_for_stop();
  if (empty) release_work();
}

void ServerCore::finish_stop() {
  const auto deadline = std::chrono::steady_clock::now() + opts.stop_deadline;
  watch.stop_and_join(opts.stop_deadline);
  bool drained = false;
  {
    std::unique_lock lk(live_mu);
    drained = live_cv.wait_until(lk, deadline, [&] {
      std::erase_if(live, [](const auto& kv) { return kv.second.expired(); });
      return live.empty();
    });
  }
  if (!drained) {
    std::vector<std::shared_ptr<Closable>> left;
    {
      std::lock_guard lk(live_mu);
      for (auto& [id, weak] : live) {
        if (auto c = weak.lock()) left.push_back(std::move(c));
      }
    }
    log::debug(kLog, "[http-server] {} connections still busy at the stop deadline; closing them", left.size());
    for (auto& c : left) {
      c->shutdown_now();  // a handler may hold the strand that would close it
      c->close_soon();
    }
  }
  release_work();
  const auto grace = std::max(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  {
    std::unique_lock lk(io_mu);
    if (!io_cv.wait_until(lk, grace, [&] { return io_running == 0; })) ioc.stop();
  }
  auto remaining = [&] {
    return std::max(std::chrono::milliseconds(100), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        deadline - std::chrono::steady_clock::now()));
  };
  auto io = std::move(io_workers);
  for (auto& w : io) w.stop_and_join(remaining());
  auto workers = std::move(pool);
  for (auto& w : workers) w.request_stop();
  jobs_cv.notify_all();
  for (auto& w : workers) w.stop_and_join(remaining());
  std::deque<Job> dropped;
  {
    std::lock_guard lk(jobs_mu);
    dropped.swap(jobs);
  }
  dropped.clear();
  // What is still owed now will never go out.
  std::vector<std::shared_ptr<AnswerSink>> sinks;
  {
    std::lock_guard lk(owed_mu);
    for (auto& [id, weak] : owed) {
      if (auto st = weak.lock()) {
        std::lock_guard slk(st->mu);
        st->answered = true;
        if (st->sink) sinks.push_back(std::move(st->sink));
      }
    }
    owed.clear();
  }
}

}  // namespace http_server_detail

using namespace http_server_detail;

// ---- HttpServer ----------------------------------------------------------------------

struct HttpServer::Impl : ServerCore {
  using ServerCore::ServerCore;
};

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

namespace {

std::size_t io_thread_count(std::size_t asked) {
  if (asked > 0) return asked;
  return std::max<std::size_t>(2, usable_processor_count());
}

Result<std::shared_ptr<ServerCore>> listen_on(const std::shared_ptr<ServerCore>& impl) {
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
  // Close-on-exec from the start, and non-blocking for the accept loop.
  const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return fail(ErrorKind::Network, "cannot open a socket for " + where + ": " + std::strerror(errno));
  impl->acceptor.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(ErrorKind::Network, "cannot open a socket for " + where + ": " + ec.message());
  }
  impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  impl->acceptor.bind(ep, ec);
  if (ec) return fail(ErrorKind::Network, "cannot listen on " + where + ": " + ec.message());
  impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(ErrorKind::Network, "cannot listen on " + where + ": " + ec.message());
  impl->bound_port = impl->acceptor.local_endpoint().port();
  impl->listen_fd = fd;
  return impl;
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::launch(HttpServerOptions options, std::vector<WsRoute> ws_routes,
                                                       Handler handler, DeferredHandler deferred) {
  if (!handler && !deferred) return fail(ErrorKind::Invalid, "http server needs a handler");
  if (options.threads == 0) options.threads = 1;
  const std::size_t io = io_thread_count(options.io_threads);
  const bool take_turns = options.io_relief_after && io > 1;
  auto impl = std::make_shared<Impl>(io, take_turns);
  impl->io_thread_count = io;
  impl->opts = std::move(options);
  impl->ws_routes = std::move(ws_routes);
  impl->handler = std::move(handler);
  impl->deferred = std::move(deferred);
  auto listening = listen_on(impl);
  if (!listening) return fail(listening.error());
  const auto& o = impl->opts;
  impl->work.emplace(net::make_work_guard(impl->ioc));
  net::post(impl->accept_strand, [raw = impl.get()] { raw->do_accept(); });
  for (std::size_t i = 0; i < o.threads; ++i) {
    impl->pool.emplace_back(fmt::format("{}-{}", o.name, i), [impl](std::stop_token st) { impl->pool_loop(st); });
  }
  if (take_turns) impl->in_place_marks = std::make_unique<std::atomic<std::uint64_t>[]>(io);
  impl->io_running = impl->io_thread_count;
  for (std::size_t i = 0; i < impl->io_thread_count; ++i) {
    impl->io_workers.emplace_back(fmt::format("{}-io{}", o.name, i), [impl, i](std::stop_token st) {
      mark_server_thread(impl.get(), i);
      for (;;) {
        try {
          if (i == 0 || !impl->in_place_marks) {
            impl->ioc.run();
          } else {
            impl->relief_loop(st);
          }
          break;
        } catch (const std::exception& e) {
          log::error(kLog, "[http-server] I/O handler threw: {}", e.what());
        }
      }
      mark_server_thread(nullptr);
      {
        std::lock_guard lk(impl->io_mu);
        --impl->io_running;
      }
      impl->io_cv.notify_all();
    });
  }
  if (take_turns)
    impl->watch = Worker(fmt::format("{}-watch", o.name), [impl](std::stop_token st) { impl->watch_loop(st); });
  log::debug(kLog, "[http-server] listening on {}:{} with {} I/O threads", o.address, impl->bound_port,
             impl->io_thread_count);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}


Result<std::unique_ptr<HttpServer>> HttpServer::start(HttpServerOptions options, Handler handler,
                                                      std::vector<WsRoute> ws_routes) {
  if (!handler) return fail(ErrorKind::Invalid, "http server needs a handler");
  return launch(std::move(options), std::move(ws_routes), std::move(handler), nullptr);
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(HttpServerOptions options, DeferredHandler handler,
                                                      std::vector<WsRoute> ws_routes) {
  if (!handler) return fail(ErrorKind::Invalid, "http server needs a handler");
  return launch(std::move(options), std::move(ws_routes), nullptr, std::move(handler));
}

std::uint16_t HttpServer::port() const { return impl_->bound_port; }
const std::string& HttpServer::address() const { return impl_->opts.address; }
bool HttpServer::tls() const { return impl_->tls.has_value(); }
std::size_t HttpServer::io_threads() const { return impl_->io_thread_count; }
std::size_t HttpServer::open_connections() const { return impl_->live_count(); }

std::string HttpServer::base_url() const {
  bool v6 = impl_->opts.address.find(':') != std::string::npos;
  return fmt::format("{}://{}{}{}:{}", tls() ? "https" : "http", v6 ? "[" : "", impl_->opts.address, v6 ? "]" : "",
                     impl_->bound_port);
}

void HttpServer::stop() {
  if (!impl_) return;
  auto& s = *impl_;
  {
    std::lock_guard lk(s.begin_mu);
    if (!s.stopped.exchange(true)) s.begin_stop();
  }
  // A handler stopping its own server cannot wait for its own threads: they
  // wind down once its answer is out; the destructor joins them.
  if (s.on_own_thread()) return;
  std::lock_guard lk(s.join_mu);
  if (s.joined) return;
  s.joined = true;
  s.finish_stop();
  log::debug(kLog, "[http-server] stopped listening on {}:{}", s.opts.address, s.bound_port);
}

}  // namespace quelby::core
