#pragma once
// Inside the HTTP server (core only): the state the listener, the connections
// and the WebSocket sessions share. Split out so the plain and TLS
// connections compile as separate files; the Beast templates dominate the
// build. Nothing outside src/core/http_server*.cpp includes this.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/http_server.h"
#include "core/worker.h"

namespace quelby::core::http_server_detail {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

inline constexpr std::string_view kLog = "quelby::http_server";

// ---- the server's own logic, free of Beast (http_server.cpp) ----

// Status code sent for a handler's status; out of range answers 500.
unsigned status_code(int status);
// Connection: close asked for in the handler's headers.
bool wants_close(const HeaderFields& headers);
ServerResponse internal_error();
// A request with its target split into the decoded path and query.
ServerRequest begin_request(std::string_view method, std::string_view target, std::string body,
                            std::string peer, std::uint16_t peer_port);
// Adds a header; a repeated one is joined with ", ".
void add_header(ServerRequest& req, std::string_view name, std::string_view value);
// The first route serving the path, or nullptr.
const WsRoute* find_ws_route(const std::vector<WsRoute>& routes, const std::string& path);
// Runs user code; anything thrown is logged under `what`. false when it threw.
bool run_user(std::string_view what, const std::function<void()>& fn);

// Runs user code returning a value; anything thrown becomes nullopt (logged).
template <class Fn>
auto guarded(std::string_view what, Fn&& fn) -> std::optional<std::invoke_result_t<Fn>> {
  std::optional<std::invoke_result_t<Fn>> out;
  run_user(what, [&] { out.emplace(fn()); });
  return out;
}

// ---- shared state (http_server_listen.cpp) ----

// Anything the server must be able to close on stop (I/O thread only).
struct Closable {
  virtual ~Closable() = default;
  virtual void force_close() = 0;
};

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

  void post_job(std::function<void()> fn, bool run_when_stopping = false);
  void pool_loop(std::stop_token st);
  std::uint64_t add_live(std::weak_ptr<Closable> c);
  void remove_live(std::uint64_t id);
  void close_all();
  void do_accept();
};

// Serve one accepted connection (http_server_plain.cpp, http_server_tls.cpp).
void serve_plain(ServerCore& srv, tcp::socket socket, std::string peer, std::uint16_t peer_port);
void serve_tls(ServerCore& srv, tcp::socket socket, std::string peer, std::uint16_t peer_port);

}  // namespace quelby::core::http_server_detail
