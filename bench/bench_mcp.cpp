// "tools/call" of a notes read (get_note) on a store of 10,000 notes, from
// loopback clients on kept-alive connections: p50 and p99 of one client, and
// throughput with 8 concurrent clients (target: at least 5,000 calls/s). The
// bare baseline is a one-thread Boost.Beast server answering the same bytes;
// the two take turns for 8 clients, and the ratio printed is ours over its
// (target at least 0.7).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_bare_http.h"
#include "bench_support.h"
#include "core/http_server.h"
#include "mcp/mcp_handlers.h"
#include "mcp/mcp_server.h"
#include "mcp/mcp_transport.h"
#include "notes/store/notes_store.h"

namespace {

using namespace quelby;

constexpr int kNotes = 10'000;

struct World {
  std::filesystem::path dir;
  std::shared_ptr<mcp::McpServerHandle> server;

  World() {
    dir = std::filesystem::temp_directory_path() / ("quelby-bench-mcp-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    notes::NotesStore store;
    store.notebooks.push_back({"nb", "Work", "1700000000", "1700000000", std::nullopt});
    for (int i = 0; i < kNotes; ++i) {
      notes::Note n;
      n.id = "note-" + std::to_string(i);
      n.notebook_id = "nb";
      n.title = "Note " + std::to_string(i);
      n.content = "Some dictated text about topic " + std::to_string(i % 97) + " and a little more to read.";
      n.created_at = n.updated_at = std::to_string(1'700'000'000 + i);
      store.notes.push_back(std::move(n));
    }
    (void)notes::NotesFile(dir / "notes.json").save(store);
    mcp::McpToolDeps deps;
    deps.notes_file = [p = dir / "notes.json"] { return notes::NotesFile(p); };
    mcp::McpServerOptions o;
    o.enabled = true;
    o.port = 0;
    o.token = "bench";
    auto h = mcp::mcp_server_starter(std::make_shared<mcp::McpToolDeps>(deps))(o);
    if (h) server = *h;
    context = std::make_shared<const mcp::McpServerContext>(mcp::mcp_build_context(o, deps));
  }
  // What the server answers with, for the handler alone.
  std::shared_ptr<const mcp::McpServerContext> context;
  // Started on first use, with the answer the server gives for one note.
  std::unique_ptr<bench::BareHttpServer> bare;
  std::unique_ptr<core::HttpServer> fixed;
  ~World() {
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::unique_ptr<World>& world_slot() {
  static std::unique_ptr<World> w;
  return w;
}
World& world() {
  if (!world_slot()) world_slot() = std::make_unique<World>();
  return *world_slot();
}

class Client {
public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(fd_); }

  // One call; false when the answer is not a 200 with a body.
  bool call(int note) {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_note","arguments":{"id":"note-)" +
                             std::to_string(note) + R"("}}})";
    const std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Authorization: Bearer bench\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
    buf_.clear();
    std::size_t need = std::string::npos;
    char chunk[16384];
    while (need == std::string::npos || buf_.size() < need) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
      if (need == std::string::npos) {
        const auto end = buf_.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        const auto cl = buf_.find("Content-Length: ");
        if (cl == std::string::npos || cl > end) return false;
        need = end + 4 + std::stoul(buf_.substr(cl + 16));
      }
    }
    return buf_.starts_with("HTTP/1.1 200");
  }
  bool ok() const { return ok_; }
  // The body of the last answer.
  std::string body() const {
    const auto end = buf_.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : buf_.substr(end + 4);
  }

private:
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

void BM_McpGetNoteLatency(benchmark::State& state) {
  if (!world().server) return state.SkipWithError("the MCP server did not start");
  Client c(world().server->port());
  std::vector<double> us;
  int i = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!c.call(i++ % kNotes)) return state.SkipWithError("a call failed");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_McpGetNoteLatency)->UseRealTime()->MinTime(2.0);

void BM_McpGetNoteThroughput(benchmark::State& state) {
  if (!world().server) return state.SkipWithError("the MCP server did not start");
  Client c(world().server->port());
  int i = static_cast<int>(state.thread_index()) * 1000;
  for (auto _ : state)
    if (!c.call(i++ % kNotes)) return state.SkipWithError("a call failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_McpGetNoteThroughput)->Threads(8)->UseRealTime()->MinTime(2.0);

struct Rate {
  double per_s = 0;
  double calls = 0;
};

// The server's answer to one call without its sockets and threads: the
// share of a call's CPU that is the MCP handler's own.
void BM_McpAnswerInProcess(benchmark::State& state) {
  World& w = world();
  core::ServerRequest req;
  req.method = "POST";
  req.target = req.path = "/mcp";
  for (const auto& [k, v] : {std::pair{"Host", "127.0.0.1"}, {"Content-Type", "application/json"},
                             {"Authorization", "Bearer bench"}}) {
    req.headers.emplace(k, v);
    req.header_list.emplace_back(k, v);
  }
  int i = 0;
  std::vector<double> us;
  for (auto _ : state) {
    req.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_note","arguments":{"id":"note-)" +
               std::to_string(i++ % kNotes) + R"("}}})";
    const auto t0 = std::chrono::steady_clock::now();
    auto res = mcp::mcp_answer_http(*w.context, req);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (res.status != 200) return state.SkipWithError("the answer was not a 200");
    benchmark::DoNotOptimize(res.body);
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
}
BENCHMARK(BM_McpAnswerInProcess)->MinTime(1.0);

// Calls per second of 8 clients on the server at `port` for `window`.
Rate eight_clients_rate(std::uint16_t port, std::chrono::milliseconds window) {
  constexpr int kClients = 8;
  std::atomic<bool> go{false};
  std::atomic<std::size_t> calls{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      Client c(port);
      int i = t * 1000;
      std::size_t n = 0;
      while (!go.load()) std::this_thread::yield();
      const auto end = std::chrono::steady_clock::now() + window;
      while (std::chrono::steady_clock::now() < end && c.call(i++ % kNotes)) ++n;
      calls += n;
    });
  }
  const auto t0 = std::chrono::steady_clock::now();
  go = true;
  threads.clear();
  const double n = static_cast<double>(calls.load());
  return {n / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), n};
}

// The server and the bare one in turns, round after round, so the machine's
// load falls on both alike: the median of the rounds' ratios. A third
// server takes its turn too: core::HttpServer as the MCP server runs it (one
// I/O thread, each request answered on it) with the same fixed answer, so
// the gap splits into the server's share and the handler's.
void BM_McpAgainstBareInTurns(benchmark::State& state) {
  World& w = world();
  if (!w.server) return state.SkipWithError("the MCP server did not start");
  if (!w.bare) {
    Client probe(w.server->port());
    if (!probe.call(kNotes / 2)) return state.SkipWithError("a call failed");
    w.bare = std::make_unique<bench::BareHttpServer>(1, probe.body());
    core::HttpServerOptions o;
    o.name = "fixed-http";
    o.threads = 1;
    o.io_threads = 1;
    o.handler_place = [](const core::ServerRequest&) { return core::HandlerPlace::IoThread; };
    auto fixed = core::HttpServer::start(
        std::move(o), [answer = probe.body()](const core::ServerRequest&) { return core::ServerResponse::json(200, answer); });
    if (!fixed) return state.SkipWithError("the fixed-answer server did not start");
    w.fixed = std::move(*fixed);
  }
  constexpr int kRounds = 9;
  constexpr auto kWindow = std::chrono::milliseconds(300);
  struct Server {
    std::uint16_t port;
    const char* threads;
    std::vector<double> per_s, cpu_us;
  } servers[] = {{w.server->port(), "mcp-server", {}, {}},
                 {w.fixed->port(), "fixed-http", {}, {}},
                 {w.bare->port(), bench::BareHttpServer::kThreadName, {}, {}}};
  std::vector<double> ratio, fixed_ratio;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (int k = 0; k < 3; ++k) {
        Server& srv = servers[(k + round) % 3];
        const double cpu0 = bench::threads_cpu_ns(srv.threads);
        const Rate rate = eight_clients_rate(srv.port, kWindow);
        if (rate.calls <= 0) return state.SkipWithError("a round failed");
        srv.per_s.push_back(rate.per_s);
        srv.cpu_us.push_back((bench::threads_cpu_ns(srv.threads) - cpu0) / rate.calls / 1e3);
      }
      ratio.push_back(servers[0].per_s.back() / servers[2].per_s.back());
      fixed_ratio.push_back(servers[1].per_s.back() / servers[2].per_s.back());
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["ratio"] = median(ratio);
  state.counters["fixed_ratio"] = median(fixed_ratio);
  state.counters["ours_per_s"] = median(servers[0].per_s);
  state.counters["fixed_per_s"] = median(servers[1].per_s);
  state.counters["bare_per_s"] = median(servers[2].per_s);
  state.counters["ours_cpu_us"] = median(servers[0].cpu_us);
  state.counters["fixed_cpu_us"] = median(servers[1].cpu_us);
  state.counters["bare_cpu_us"] = median(servers[2].cpu_us);
}
BENCHMARK(BM_McpAgainstBareInTurns)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quelby::bench::MedianReporter reporter;
  (void)world();
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double p50 = reporter.median_counter("BM_McpGetNoteLatency", 1, "p50_us");
  const double p99 = reporter.median_counter("BM_McpGetNoteLatency", 1, "p99_us");
  const double per_s = reporter.median_counter("BM_McpGetNoteThroughput", 8, "items_per_second");
  std::printf("\nMCP tools/call get_note on %d notes: p50 %.0f us, p99 %.0f us; 8 clients %.0f calls/s (target >= 5000)\n",
              kNotes, p50, p99, per_s);
  const char* turns = "BM_McpAgainstBareInTurns";
  if (const double ratio = reporter.median_counter(turns, 1, "ratio"); ratio > 0)
    std::printf("8 clients, in turns (median of 9 rounds): MCP %.0f calls/s, bare one-thread Beast server with the same "
                "answer %.0f calls/s, ratio %.2f (target >= 0.70)\n",
                reporter.median_counter(turns, 1, "ours_per_s"), reporter.median_counter(turns, 1, "bare_per_s"), ratio);
  if (const double cpu = reporter.median_counter(turns, 1, "ours_cpu_us"); cpu > 0) {
    std::printf("core::HttpServer answering the same bytes as the MCP server runs it: %.0f calls/s, ratio %.2f\n",
                reporter.median_counter(turns, 1, "fixed_per_s"), reporter.median_counter(turns, 1, "fixed_ratio"));
    std::printf("server threads' CPU per call: MCP %.1f us, core::HttpServer with the fixed answer %.1f us, bare %.1f us\n",
                cpu, reporter.median_counter(turns, 1, "fixed_cpu_us"), reporter.median_counter(turns, 1, "bare_cpu_us"));
  }
  if (const double handler = reporter.median_counter("BM_McpAnswerInProcess", 1, "p50_us"); handler > 0)
    std::printf("the MCP handler alone (request to answer text, in process): p50 %.1f us per call\n", handler);
  std::printf("load average at end: %s\n", quelby::bench::load_average().c_str());
  benchmark::Shutdown();
  world_slot().reset();  // the server stops before the statics go
  return 0;
}
