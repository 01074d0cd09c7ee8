// "tools/call" of a notes read (get_note) on a store of 10,000 notes, from
// loopback clients on kept-alive connections, with one client and with
// eight. In turns with the MCP server: a bare one-thread Boost.Beast server
// doing the same lookup (it reads the id from the body, takes the note from
// the same store and answers the same bytes), and core::HttpServer run as
// the MCP server runs it, answering those bytes without looking anything up
// (the server's share of the gap). Targets against the bare one: calls per
// second at least 0.95x with one client and 0.9x with eight, p99 at most
// 1.2x; at least 5,000 calls/s with eight clients. Also the server threads'
// CPU and context switches per call, and the MCP handler alone in process.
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

#include <nlohmann/json.hpp>

#include "bench_bare_http.h"
#include "bench_support.h"
#include "core/http_server.h"
#include "mcp/mcp_handlers.h"
#include "mcp/mcp_server.h"
#include "mcp/mcp_transport.h"
#include "notes/search/live_queries.h"
#include "notes/store/notes_json.h"
#include "notes/store/notes_store.h"

namespace {

using namespace quelby;

// Compares the MCP server with two simpler servers on the same get_note call, and then times the
// handler and the bare lookup without sockets. All benchmarks share one World, which writes the
// store to a temporary directory and starts the servers on ports chosen by the system.
// BM_McpInTurns drives the three servers in short rotating rounds through blocking clients and
// stores medians as counters. main reads those counters back by benchmark name, so the names there
// and in the registrations must agree. World has to be torn down at the end of main, while the
// statics its servers may use still exist.
constexpr int kNotes = 10'000;
// Short rounds, many of them: a burst of the machine's load spoils few.
constexpr int kInTurnsRounds = 21;

// What a bare server does for get_note: the id from the body, the note from
// the store, the answer around its text.
std::string bare_get_note(const notes::NotesFile& file, const std::string& body) {
  using nlohmann::json;
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // takes the error answer below.
  const json msg = json::parse(body, nullptr, false);
  if (!msg.is_object()) return R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  // Points into msg, so msg must stay alive and unchanged while args is used.
  const json* args = nullptr;
  if (auto p = msg.find("params"); p != msg.end() && p->is_object())
    if (auto a = p->find("arguments"); a != p->end() && a->is_object()) args = &*a;
  std::string id;
  if (args)
    if (auto i = args->find("id"); i != args->end() && i->is_string()) id = i->get<std::string>();
  // A missing or non-string id leaves the empty string, which is looked up like any other; with no
  // note found the answer's text is empty.
  auto note = notes::notes_get_live_note(file, id);
  // The JSON library writes object keys in sorted order, here id, jsonrpc, result, and text before
  // type. BM_McpInTurns compares this answer with the MCP server's byte for byte, so an added
  // field or a changed layout stops that benchmark.
  return json{{"id", msg.value("id", json())},
              {"jsonrpc", "2.0"},
              {"result", {{"content", json::array({{{"text", note ? notes::note_to_json(*note) : std::string()},
                                                     {"type", "text"}}})}}}}
      .dump();
}

// Everything the benchmarks share, built once. The constructor's order matters: the store must be
// on disk before a server is started on it. When the MCP server fails to start, server, context
// and bare stay null and error says why, so each benchmark checks a pointer before using the rest.
struct World {
  std::filesystem::path dir;
  std::shared_ptr<mcp::McpServerHandle> server;
  // What the server answers with, for the handler alone.
  std::shared_ptr<const mcp::McpServerContext> context;
  std::unique_ptr<bench::BareHttpServer> bare;
  std::unique_ptr<core::HttpServer> fixed;
  std::string error;

  World() {
    // The process id in the name keeps two runs at the same time from sharing a directory.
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
      // One second apart, so no two notes have the same time.
      n.created_at = n.updated_at = std::to_string(1'700'000'000 + i);
      store.notes.push_back(std::move(n));
    }
    (void)notes::NotesFile(dir / "notes.json").save(store);
    mcp::McpToolDeps deps;
    // The path is captured by value, so the function does not depend on this World's members.
    deps.notes_file = [p = dir / "notes.json"] { return notes::NotesFile(p); };
    mcp::McpServerOptions o;
    o.enabled = true;
    // Port 0 lets the system pick a free port, which the clients then get from port(). The token
    // below must equal the one in the requests of Client and of the in-process benchmark.
    o.port = 0;
    o.token = "bench";
    auto h = mcp::mcp_server_starter(std::make_shared<mcp::McpToolDeps>(deps))(o);
    if (!h) {
      error = "the MCP server did not start";
      return;
    }
    server = *h;
    // Built from the same options and deps as the running server, so the in-process figures are
    // for the same set-up.
    context = std::make_shared<const mcp::McpServerContext>(mcp::mcp_build_context(o, deps));
    bare = std::make_unique<bench::BareHttpServer>(
        1, [file = notes::NotesFile(dir / "notes.json")](const std::string& body) { return bare_get_note(file, body); });
  }
  ~World() {
    // The MCP server goes before its directory does. The error_code form of remove_all reports a
    // failure instead of throwing, which in a destructor would end the process.
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Holds the World where main can reset it by hand; a plain static World would live on until the
// other statics are being destroyed.
std::unique_ptr<World>& world_slot() {
  static std::unique_ptr<World> w;
  return w;
}
// Builds the World on first use. main calls this before the benchmarks run, so the 10,000 notes
// are not written inside a timed run.
World& world() {
  if (!world_slot()) world_slot() = std::make_unique<World>();
  return *world_slot();
}

// A blocking HTTP client on one kept-alive connection. call() reads each answer to its last byte
// before it returns, because bytes left over would be taken for the start of the next answer.
// After a failed call the connection may be in the middle of an answer, so it should not be used
// again.
class Client {
public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // Sends each request at once, so that waiting for acknowledgements does not show up as server
    // latency.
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
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; without it
    // SIGPIPE would end the benchmark. A partial send counts as a failure too.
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
        // A match beyond the header end would be text in the body, not the header, so it is
        // refused.
        if (cl == std::string::npos || cl > end) return false;
        // The total size to wait for: a header ending at 100 with a length of 50 gives 100 + 4 +
        // 50 = 154 bytes. 16 skips the header name, its colon and the space.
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
  // The whole last answer, headers included; the next call() clears it, so body() must be read
  // before that.
  std::string buf_;
};

// Works on a copy, so the caller's values keep their round order. For an even count it takes the
// upper of the two middle values; for 21 rounds it is index 10.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The values must already be sorted. 1000 of them put p99 at index 990, and the min keeps p = 1
// inside the vector.
double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(static_cast<double>(sorted.size()) * p))];
}

// All zeros stands for a failed round, which the caller recognises by calls.
struct Round {
  double per_s = 0;
  double calls = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// `clients` clients calling the server at `port` for `window`, each on its
// own kept-alive connection.
Round run_clients(std::uint16_t port, int clients, std::chrono::milliseconds window) {
  // Holds the clients back until all threads have been created, so that the first ones do not run
  // alone against an idle server.
  std::atomic<bool> go{false};
  std::atomic<bool> failed{false};
  // One vector per client, each written by its own thread alone, so no lock is needed; they are
  // read after the threads have been joined.
  std::vector<std::vector<double>> us(static_cast<std::size_t>(clients));
  std::vector<std::jthread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      Client c(port);
      auto& mine = us[static_cast<std::size_t>(t)];
      // Room for 65,536 samples up front, so that growing the vector does not disturb the timings.
      mine.reserve(1 << 16);
      // Clients start 1000 notes apart, client 7 at note 7000, and wrap around at kNotes, so they
      // do not all ask for the same note at once.
      int i = t * 1000;
      while (!go.load()) std::this_thread::yield();
      // The window starts after connecting, so the connection set-up is in none of the latencies.
      const auto end = std::chrono::steady_clock::now() + window;
      // The end of one call is the start of the next, so the samples leave no gaps. A call begun
      // inside the window is finished and counted even when it ends after it.
      for (auto t0 = std::chrono::steady_clock::now(); t0 < end;) {
        if (!c.call(i++ % kNotes)) {
          failed = true;
          return;
        }
        const auto t1 = std::chrono::steady_clock::now();
        mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        t0 = t1;
      }
    });
  }
  const auto t0 = std::chrono::steady_clock::now();
  go = true;
  // Destroying the jthreads joins them. This has to come before the time is taken and before the
  // vectors are read.
  threads.clear();
  // The time really spent, not the nominal window, because the last calls run past its end.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // One failed client voids the whole round, since the others' rate would be for fewer clients
  // than asked for.
  if (failed) return {};
  std::vector<double> all;
  for (auto& v : us) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Round r;
  r.calls = static_cast<double>(all.size());
  r.per_s = r.calls / secs;
  r.p50_us = percentile(all, 0.50);
  r.p99_us = percentile(all, 0.99);
  return r;
}

// The servers in turns, round after round, each round in another order, so
// the machine's load falls on all alike; each figure is the median of the
// rounds' (ratios: of the rounds' ratios).
void BM_McpInTurns(benchmark::State& state, int clients) {
  World& w = world();
  if (!w.server) return state.SkipWithError(w.error.c_str());
  // Done once: the fixed server stays in World, so the run with eight clients uses the one started
  // for the run with one.
  if (!w.fixed) {
    Client probe(w.server->port());
    Client bare_probe(w.bare->port());
    if (!probe.call(kNotes / 2) || !bare_probe.call(kNotes / 2)) return state.SkipWithError("a call failed");
    // The bare server does the whole lookup: its answer is the MCP server's.
    if (probe.body() != bare_probe.body()) return state.SkipWithError("the bare answer differs from the MCP answer");
    core::HttpServerOptions o;
    o.name = "fixed-http";
    o.threads = 1;
    o.io_threads = 2;
    // Read from the MCP options' default instead of being repeated here, so the two servers keep
    // the same value when it changes.
    o.io_relief_after = mcp::McpServerOptions{}.io_relief_after;
    o.handler_place = [](const core::ServerRequest&) { return core::HandlerPlace::IoThread; };
    // The captured answer is the MCP server's own body for one note, so both servers send the same
    // amount.
    auto fixed = core::HttpServer::start(
        std::move(o), [answer = probe.body()](const core::ServerRequest&) { return core::ServerResponse::json(200, answer); });
    if (!fixed) return state.SkipWithError("the fixed-answer server did not start");
    w.fixed = std::move(*fixed);
  }
  constexpr auto kWindow = std::chrono::milliseconds(150);
  // One entry per server, with one value per round in each vector. `threads` is the name by which
  // the CPU time and context switches of that server's threads are found, so it must fit the names
  // the server gives them.
  struct Server {
    std::uint16_t port;
    const char* threads;
    std::vector<double> per_s, p50, p99, cpu_us, switches;
  } servers[] = {{w.server->port(), "mcp-", {}, {}, {}, {}, {}},
                 {w.fixed->port(), "fixed-http", {}, {}, {}, {}, {}},
                 {w.bare->port(), bench::BareHttpServer::kThreadName, {}, {}, {}, {}, {}}};
  std::vector<double> ratio, p99_ratio, fixed_ratio;
  for (auto _ : state) {
    for (int round = 0; round < kInTurnsRounds; ++round) {
      for (int k = 0; k < 3; ++k) {
        // Rotates the order: round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0, 1.
        // Over 21 rounds each server has each place 7 times.
        Server& srv = servers[(k + round) % 3];
        const double cpu0 = bench::threads_cpu_ns(srv.threads);
        const double cs0 = bench::threads_context_switches(srv.threads);
        const Round r = run_clients(srv.port, clients, kWindow);
        if (r.calls <= 0) return state.SkipWithError("a round failed");
        srv.per_s.push_back(r.per_s);
        srv.p50.push_back(r.p50_us);
        srv.p99.push_back(r.p99_us);
        // The counters are running totals, so the value from before the round is taken off.
        // Nanoseconds per call divided by 1e3 give microseconds.
        srv.cpu_us.push_back((bench::threads_cpu_ns(srv.threads) - cpu0) / r.calls / 1e3);
        srv.switches.push_back((bench::threads_context_switches(srv.threads) - cs0) / r.calls);
      }
      // Index 0 is the MCP server, 1 the fixed one, 2 the bare one. Dividing within a round
      // compares figures taken close together in time: 9,500 calls/s against 10,000 gives 0.95.
      // This must follow the inner loop, when all three have added their value.
      ratio.push_back(servers[0].per_s.back() / servers[2].per_s.back());
      p99_ratio.push_back(servers[0].p99.back() / servers[2].p99.back());
      fixed_ratio.push_back(servers[1].per_s.back() / servers[2].per_s.back());
    }
  }
  state.counters["ratio"] = median(ratio);
  state.counters["p99_ratio"] = median(p99_ratio);
  state.counters["fixed_ratio"] = median(fixed_ratio);
  // In the order of servers[]; main asks for the counters by these prefixes, for example
  // "ours_per_s".
  const char* names[] = {"ours", "fixed", "bare"};
  for (int k = 0; k < 3; ++k) {
    const std::string n = names[k];
    state.counters[n + "_per_s"] = median(servers[k].per_s);
    state.counters[n + "_p50_us"] = median(servers[k].p50);
    state.counters[n + "_p99_us"] = median(servers[k].p99);
    state.counters[n + "_cpu_us"] = median(servers[k].cpu_us);
    state.counters[n + "_cs"] = median(servers[k].switches);
  }
}
BENCHMARK_CAPTURE(BM_McpInTurns, clients_1, 1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_McpInTurns, clients_8, 8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The server's answer to one call without its sockets and threads: the
// share of a call's CPU that is the MCP handler's own.
void BM_McpAnswerInProcess(benchmark::State& state) {
  World& w = world();
  if (!w.context) return state.SkipWithError(w.error.c_str());
  core::ServerRequest req;
  req.method = "POST";
  req.target = req.path = "/mcp";
  // The same host, content type and token as Client sends, put both in the keyed headers and in
  // the ordered list.
  for (const auto& [k, v] : {std::pair{"Host", "127.0.0.1"}, {"Content-Type", "application/json"},
                             {"Authorization", "Bearer bench"}}) {
    req.headers.emplace(k, v);
    req.header_list.emplace_back(k, v);
  }
  int i = 0;
  std::vector<double> us;
  for (auto _ : state) {
    // Built before the clock is read, so the sample below covers the handler and not the making of
    // the request.
    req.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_note","arguments":{"id":"note-)" +
               std::to_string(i++ % kNotes) + R"("}}})";
    const auto t0 = std::chrono::steady_clock::now();
    auto res = mcp::mcp_answer_http(*w.context, req);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (res.status != 200) return state.SkipWithError("the answer was not a 200");
    benchmark::DoNotOptimize(res.body);
  }
  state.counters["p50_us"] = median(std::move(us));
}
BENCHMARK(BM_McpAnswerInProcess)->MinTime(1.0);

// The bare server's lookup alone, for the same share of its CPU.
void BM_BareLookupInProcess(benchmark::State& state) {
  World& w = world();
  if (!w.context) return state.SkipWithError(w.error.c_str());
  // One NotesFile for all the calls, as in the bare server's handler.
  const notes::NotesFile file(w.dir / "notes.json");
  int i = 0;
  std::vector<double> us;
  for (auto _ : state) {
    // The same request text as Client::call sends, so both in-process benchmarks parse the same
    // input.
    const std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_note","arguments":{"id":"note-)" +
        std::to_string(i++ % kNotes) + R"("}}})";
    const auto t0 = std::chrono::steady_clock::now();
    auto answer = bare_get_note(file, body);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(answer);
  }
  state.counters["p50_us"] = median(std::move(us));
}
BENCHMARK(BM_BareLookupInProcess)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quelby::bench::MedianReporter reporter;
  (void)world();
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const char* turns = "BM_McpInTurns";
  std::printf("\nMCP tools/call get_note on %d notes, in turns with the bare one-thread Beast server doing the same "
              "lookup (median of %d rounds):\n",
              kNotes, kInTurnsRounds);
  // Pairs of client count and lowest accepted ratio: 0.95 for one client, 0.90 for eight.
  for (const auto& [clients, target] : {std::pair{1, 0.95}, {8, 0.90}}) {
    const std::string name = std::string(turns) + "/clients_" + std::to_string(clients);
    auto c = [&](const char* counter) { return reporter.median_counter(name, 1, counter); };
    // A benchmark that was filtered out or skipped has no ratio to show, so its lines are left
    // out.
    if (c("ratio") <= 0) continue;
    std::printf("%d client%s: MCP %.0f calls/s (p50 %.0f us, p99 %.0f us), bare %.0f calls/s (p50 %.0f us, p99 %.0f us): "
                "calls/s ratio %.2f (target >= %.2f), p99 ratio %.2f (target <= 1.20)\n",
                clients, clients == 1 ? "" : "s", c("ours_per_s"), c("ours_p50_us"), c("ours_p99_us"), c("bare_per_s"),
                c("bare_p50_us"), c("bare_p99_us"), c("ratio"), target, c("p99_ratio"));
    std::printf("  core::HttpServer as the MCP server runs it, answering the same bytes without the lookup: %.0f calls/s, "
                "ratio %.2f\n",
                c("fixed_per_s"), c("fixed_ratio"));
    std::printf("  server threads per call: CPU MCP %.1f us, fixed %.1f us, bare %.1f us; context switches MCP %.2f, "
                "fixed %.2f, bare %.2f\n",
                c("ours_cpu_us"), c("fixed_cpu_us"), c("bare_cpu_us"), c("ours_cs"), c("fixed_cs"), c("bare_cs"));
    if (clients == 8) std::printf("  8 clients: %.0f calls/s (target >= 5000)\n", c("ours_per_s"));
  }
  const double handler = reporter.median_counter("BM_McpAnswerInProcess", 1, "p50_us");
  const double lookup = reporter.median_counter("BM_BareLookupInProcess", 1, "p50_us");
  // Printed when both ran, since either figure means little without the other.
  if (handler > 0 && lookup > 0)
    std::printf("in process, request to answer text: the MCP handler p50 %.1f us, the bare lookup p50 %.1f us per call\n",
                handler, lookup);
  std::printf("load average at end: %s\n", quelby::bench::load_average().c_str());
  benchmark::Shutdown();
  world_slot().reset();  // the servers stop before the statics go
  return 0;
}
