#pragma once
// Inside the HTTP server (core only): the state the listener, the connections
// and the WebSocket sessions share, apart from the connections' Beast code
// (http_server_conn.cpp), which dominates the build. Nothing outside
// src/core/http_server*.cpp includes this.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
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
// What a request whose responder was dropped unanswered gets.
ServerResponse dropped_answer();
// A request with its target split into the decoded path and query.
ServerRequest begin_request(std::string_view method, std::string_view target, std::string body,
                            std::string peer, std::uint16_t peer_port);
// Adds a header; a repeated one is joined with ", ".
void add_header(ServerRequest& req, std::string_view name, std::string_view value);
// The first route serving the path, or nullptr.
const WsRoute* find_ws_route(const std::vector<WsRoute>& routes, const std::string& path);
// One Sec-WebSocket-Key whose value is the base64 of 16 bytes, as an opening
// handshake must carry (the WebSocket library only checks that one is there).
bool valid_ws_key(const ServerRequest& req);
// Runs user code; anything thrown is logged under `what`. false when it threw.
bool run_user(std::string_view what, const std::function<void()>& fn);

// Runs user code returning a value; anything thrown becomes nullopt (logged).
template <class Fn>
auto guarded(std::string_view what, Fn&& fn) -> std::optional<std::invoke_result_t<Fn>> {
  std::optional<std::invoke_result_t<Fn>> out;
  run_user(what, [&] { out.emplace(fn()); });
  return out;
}

inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- shared state (http_server_listen.cpp) ----

struct ServerCore;

// How long a connection that has sent nothing since its accept is spared by
// the cap: a client that connected sends its request at once.
inline constexpr std::chrono::milliseconds kSilentGrace{1000};

// A connection or WebSocket session the server can count, find idle and
// close from any thread.
struct Closable {
  virtual ~Closable() = default;
  // Posts a hard close to the connection's own strand.
  virtual void close_soon() = 0;
  // The close at a stop: a WebSocket session sends its close frame (1001,
  // "going away") first; a plain connection closes as close_soon.
  virtual void close_for_stop() { close_soon(); }
  // Posts, to the connection's own strand, a close that makes room for a new
  // connection: done only while nothing of a request has arrived, otherwise
  // the connection stays and tells the server (ServerCore::spare).
  virtual void close_to_make_room() { close_soon(); }
  // Shuts the socket down at once from any thread, whatever its strand is
  // doing (a handler may hold it): the stop's deadline is a bound for the
  // client too. The strand closes the socket later.
  virtual void shutdown_now() = 0;
  // When the connection last became idle (waiting for or reading a request,
  // no answer owed); kBusy while it is owed or sends an answer, or is a
  // WebSocket session. The stop closes the idle ones at once.
  static constexpr std::int64_t kBusy = -1;
  std::atomic<std::int64_t> idle_since{kBusy};
  // From when the cap may close it (steady nanoseconds): the time it was
  // answered and began to wait for its next request, or its accept plus
  // kSilentGrace while it has sent nothing, or the first byte of a request
  // plus slow_head_grace while that request's head is still arriving; kNever
  // from the end of a head until its answer is out, and for WebSocket
  // sessions.
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  std::atomic<std::int64_t> evictable_from{kNever};
  // A request head is arriving: such a connection is closed for room before
  // an idle one.
  std::atomic<bool> mid_head{false};
  bool session = false;  // a WebSocket session: closed at stop, never evicted
  bool evicted = false;  // ServerCore::live_mu
};

// A connection as an answer reaches it.
struct AnswerSink : Closable {
  // Called on the connection's strand: writes the answer (or, for a stream,
  // hands it to the pool), then reads the next request or closes.
  virtual void deliver(ServerResponse response, bool keep_alive, unsigned version) = 0;
  // Posts `fn` to the connection's strand.
  virtual void post(std::function<void()> fn) = 0;
  // From another thread while a handler holds the connection's strand:
  // writes `response` without waiting for the strand (it has nothing of its
  // own on the socket then) and closes the connection after it. false when
  // it cannot (TLS): the answer must wait for the strand.
  virtual bool answer_from_outside(const ServerResponse& response, unsigned version) = 0;
};

}  // namespace quelby::core::http_server_detail

namespace quelby::core {

// One request owed an answer: what the Responder copies share.
struct Responder::State {
  std::weak_ptr<http_server_detail::ServerCore> server;
  std::uint64_t id = 0;
  std::mutex mu;
  // Released as the answer goes out, so nothing here outlives the server.
  std::shared_ptr<http_server_detail::AnswerSink> sink;
  bool keep_alive = true;
  unsigned version = 11;
  bool answered = false;
  // While the handler runs on a thread, an answer given on that same thread
  // waits here and goes out when the handler returns (no second hop), and a
  // stop called there spares this request.
  std::thread::id handler_thread;
  bool handler_on_strand = false;  // that thread holds the connection's strand
  std::optional<ServerResponse> held;
  std::stop_token stop;

  ~State();
  // false when already answered. `from_stop`: the server's own stop answer.
  bool answer(ServerResponse response, bool from_stop = false);
};

}  // namespace quelby::core

namespace quelby::core::http_server_detail {

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  // Declared first so it is destroyed last: queued jobs and posted handlers
  // may own sockets that belong to it.
  net::io_context ioc;
  std::optional<ssl::context> tls;
  net::strand<net::io_context::executor_type> accept_strand;
  tcp::acceptor acceptor;
  // The listening socket, shut down by the stop from its own thread (the
  // accept strand may be held by a handler); closed on the accept strand.
  int listen_fd = -1;
  std::mutex acceptor_mu;
  bool acceptor_closed = false;  // acceptor_mu
  // Accept strand only: wakes a paused accept loop when a silent connection
  // may make room (room_made_at).
  net::steady_timer wake_timer;
  std::mutex work_mu;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;

  HttpServerOptions opts;
  std::size_t io_thread_count = 1;
  HttpServer::Handler handler;
  HttpServer::DeferredHandler deferred;
  std::vector<WsRoute> ws_routes;
  std::uint16_t bound_port = 0;

  std::stop_source stopping;
  std::atomic<bool> stopped{false};
  std::mutex begin_mu;  // held while the first half of the stop runs
  std::mutex join_mu;
  bool joined = false;  // join_mu
  std::atomic<bool> released{false};

  struct Job {
    std::function<void()> fn;
    bool run_when_stopping = false;
  };
  std::mutex jobs_mu;
  std::condition_variable_any jobs_cv;
  std::deque<Job> jobs;
  std::vector<Worker> pool;
  std::vector<Worker> io_workers;
  std::mutex io_mu;
  std::condition_variable io_cv;
  std::size_t io_running = 0;  // io_mu

  // Every open connection and session.
  mutable std::mutex live_mu;
  std::condition_variable live_cv;
  std::uint64_t next_conn = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<Closable>> live;
  std::size_t evicting = 0;  // closes asked for by the cap, not yet done
  std::atomic<std::uint64_t> next_ws_id{1};

  // Every request owed an answer, for the stop.
  std::mutex owed_mu;
  std::uint64_t next_owed = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<Responder::State>> owed;
  bool owed_closed = false;  // owed_mu: the stop answered them all

  // `take_turns`: the io_context is told one thread runs it, so its threads
  // do not wake each other for every event (io_relief_after).
  ServerCore(std::size_t io_threads, bool take_turns);
  ~ServerCore();

  // ---- I/O threads taking turns (HttpServerOptions::io_relief_after) ----
  // The first I/O thread runs the io_context; the others wait outside it
  // until a handler run in place has held an I/O thread past a tick, serve
  // while one is held, then hand the socket work back and wait again.
  // Per I/O thread: odd while that thread runs a handler in place.
  std::unique_ptr<std::atomic<std::uint64_t>[]> in_place_marks;
  // The watch asks for relief when a handler run in place holds its thread
  // through a tick; after a quiet spell it sleeps until the next such handler.
  Worker watch;
  std::mutex watch_mu;
  std::condition_variable_any watch_cv;
  std::atomic<bool> watch_asleep{false};
  void watch_loop(std::stop_token st);
  std::mutex relief_mu;
  std::condition_variable_any relief_cv;
  std::size_t relief_asked = 0;  // relief_mu
  void ask_relief();
  // The loop of an I/O thread other than the first.
  void relief_loop(std::stop_token st);
  // Whether an I/O thread other than `self` runs a handler in place.
  bool other_in_place(std::size_t self) const;
  // Around a handler run in place on the calling I/O thread.
  void enter_in_place();
  void leave_in_place();

  // I/O threads inside IoThreadSparingOne handlers.
  std::atomic<std::size_t> io_held{0};
  // Takes an I/O thread for such a handler, unless that would leave none free.
  bool hold_io_thread();
  void release_io_thread() { io_held.fetch_sub(1); }

  void post_job(std::function<void()> fn, bool run_when_stopping = false);
  void pool_loop(std::stop_token st);
  bool on_own_thread() const;

  // Counts a connection or session in (a place was reserved before).
  std::uint64_t add_live(std::weak_ptr<Closable> c);
  void remove_live(std::uint64_t id);

  // The place of the next connection to accept. Free: under the cap. Made:
  // `chosen` was marked to close for it, once the accept succeeded (else
  // spare it). Full: none; accepting is paused until room_made(), and
  // `wake_at` (0: none) is when a silent connection may make room. Resumed:
  // someone resumed accepting meanwhile; the accept loop leaves it to them.
  enum class Place { Free, Made, Full, Resumed };
  Place reserve_place(std::shared_ptr<Closable>& chosen, std::int64_t& wake_at);
  // The connection the cap may close first, marked (live_mu held); null when
  // none may be closed now. `wake_at`, when given, gets the earliest later
  // time one may.
  std::shared_ptr<Closable> choose_evictable(std::int64_t now, std::int64_t* wake_at);
  // A connection chosen to make room that is not closed after all.
  void spare(Closable& c);
  // A place may have come free (a connection left, or one became idle):
  // a paused accept loop goes on.
  void room_made();
  // Calls room_made() at `at` (steady nanoseconds); on the accept strand.
  void room_made_at(std::int64_t at);
  std::atomic<bool> accept_paused{false};
  std::size_t live_count() const;

  // A request's answer slot, registered so a stop can answer it.
  std::shared_ptr<Responder::State> owe(std::shared_ptr<AnswerSink> sink, bool keep_alive, unsigned version);
  void settle(std::uint64_t id);
  // Runs the request's handler on this thread with the answer slot; an
  // answer given meanwhile on this thread goes out when it returns.
  // `on_strand`: called on the connection's own strand.
  void run_handler(const std::shared_ptr<Responder::State>& slot, ServerRequest request, bool on_strand);

  void do_accept();
  void accept_ready();
  // The stop, in two halves: the first from any thread, the second only
  // from outside the server's threads.
  void begin_stop();
  void finish_stop();
  void release_work();
};

// Marks the calling thread as one of the server's (nullptr: none); an I/O
// thread gives its number.
inline constexpr std::size_t kNotIoThread = static_cast<std::size_t>(-1);
void mark_server_thread(const ServerCore* srv, std::size_t io_index = kNotIoThread);
// The calling thread's number among the server's I/O threads, or kNotIoThread.
std::size_t io_thread_index();

// Serve one accepted connection (http_server_conn.cpp).
void serve_plain(ServerCore& srv, tcp::socket socket, std::string peer, std::uint16_t peer_port);
void serve_tls(ServerCore& srv, tcp::socket socket, std::string peer, std::uint16_t peer_port);

}  // namespace quelby::core::http_server_detail
