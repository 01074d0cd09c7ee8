// The MCP board tools through the official SDK client on loopback, on a
// boards store of 5,000 cards on 50 boards: get_board and search_cards p50
// and p99 as the client timed each call, next to the same store query with
// its JSON called in process in the same run (target: p50 at most 30 ms and
// at most 1.2x the query in process), and move_card throughput with 4
// concurrent clients.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_boards_store.h"
#include "bench_support.h"
#include "boards/board_ops.h"
#include "boards/board_views.h"
#include "boards/boards_store.h"
#include "boards/card_ops.h"
#include "boards/card_queries.h"
#include "mcp/mcp_handlers.h"
#include "mcp/mcp_server.h"
#include "support/mcp_sdk_session.h"

namespace {

using namespace quelby;
namespace fs = std::filesystem;

// Times the MCP board tools as a real SDK client sees them and, for the reading tools, the same
// store query called directly. Both sides work on one generated boards file, which World writes
// before it starts the server. The client reports its own time for each call, and that becomes the
// iteration time of the benchmark. main combines the figures by benchmark name and then resets the
// World, so that the server stops before the statics are destroyed.
constexpr int kBoards = 50;
constexpr int kCardsPerBoard = 100;
constexpr int kMoveClients = 4;
constexpr const char* kQuery = "roadmap";

// Shared by all the benchmarks and not changed after construction, apart from the boards file that
// move_card writes to. A set-up step that fails aborts the run, but a server that does not start
// leaves `server` null, which the SDK benchmarks check.
struct World {
  fs::path dir;
  std::optional<boards::BoardsFile> file;
  std::string board_id;
  std::vector<std::string> cards;    // one per move client
  std::vector<std::string> columns;  // two columns of each client's card's board
  std::shared_ptr<mcp::McpServerHandle> server;
  // Empty when no node is found; session() then returns an error text, while the in-process
  // benchmarks can still run.
  std::optional<fs::path> node = test::sdk_node_path();

  World() {
    // mkdtemp writes the final name over the X's, so it needs a writable string of our own, which
    // then becomes dir.
    std::string tmpl = (fs::temp_directory_path() / "quelby-bench-mcp-boards-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    ::setenv("QUELBY_CONFIG_DIR", (dir / "config").c_str(), 1);
    file.emplace(dir / "boards.json");
    boards::BoardStore store = bench::generated_boards_store(kBoards, kCardsPerBoard);
    // A board from the middle of the 50.
    board_id = store.boards[25].id;
    for (int c = 0; c < kMoveClients; ++c) {
      // Clients get boards 0, 10, 20 and 30, so no two of them share a board.
      const auto& board = store.boards[static_cast<std::size_t>(10 * c)];
      // The first card of that board, provided the store holds its cards board by board with 100
      // on each: client 2 has board 20 and so card 2000.
      cards.push_back(store.cards[static_cast<std::size_t>(10 * c * kCardsPerBoard)].id);
      // Two entries per client, so client c finds its columns at 2c and 2c + 1.
      columns.push_back(board.columns[1].id);
      columns.push_back(board.columns[2].id);
    }
    {
      // Saving goes through the lock, and this scope lets go of it before the server starts on the
      // same file.
      auto lock = boards::boards_lock(*file);
      if (!lock.boards_store_save(store)) std::abort();
    }
    mcp::McpToolDeps deps;
    deps.notes_file = [p = dir / "notes.json"] { return notes::NotesFile(p); };
    // The server gets the same boards file that the in-process queries read, so both are measured
    // on the same cards.
    deps.boards = file;
    mcp::McpServerOptions o;
    o.enabled = true;
    o.port = 0;
    o.token = "bench";
    o.notes_read = true;
    o.notes_write = true;
    auto h = mcp::mcp_server_starter(std::make_shared<mcp::McpToolDeps>(deps))(o);
    if (h) server = *h;
  }
  ~World() {
    // The server stops before its files are removed.
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Uses the server without a check, so callers must make sure it started before they ask for a
  // session.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/mcp"; }
  std::optional<test::McpSdkSession> session(std::string& error) const {
    if (!node) {
      error = "node is not installed";
      return std::nullopt;
    }
    return test::McpSdkSession::open(QUELBY_SOURCE_DIR, *node, url(), "bench", error);
  }
};

std::unique_ptr<World>& world_slot() {
  static std::unique_ptr<World> w;
  return w;
}
// The test and the assignment are not guarded against other threads. main calls this before the
// benchmarks start, so the four threads of BM_SdkMoveCard find the World ready.
World& world() {
  if (!world_slot()) world_slot() = std::make_unique<World>();
  return *world_slot();
}

void percentiles(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  // For 200 samples p50 is index 100 and p99 is index 198 of the sorted times.
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// One tool through the SDK client, timed by the client.
void sdk_calls(benchmark::State& state, std::string_view tool, const nlohmann::json& args) {
  World& w = world();
  if (!w.server) return state.SkipWithError("the MCP server did not start");
  std::string error;
  // Opened before the loop, so starting the client and its session is in none of the times.
  auto session = w.session(error);
  if (!session) return state.SkipWithError(error.c_str());
  std::vector<double> ms;
  for (auto _ : state) {
    const auto step = session->call(tool, args);
    // A step without "ok" counts as failed, and the whole step is shown as the reason.
    if (!step.value("ok", false)) return state.SkipWithError(step.dump().c_str());
    const double t = step.value("ms", 0.0);
    ms.push_back(t);
    // The library expects seconds: 30 ms is passed as 0.03. This has an effect because these
    // benchmarks are registered with UseManualTime.
    state.SetIterationTime(t / 1e3);
  }
  percentiles(state, std::move(ms));
}

// The same store query and its JSON in process: the bare baseline.
void in_process(benchmark::State& state, const std::function<std::string()>& query) {
  (void)world();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // The query returns its JSON text, so writing the JSON is timed along with the lookup, as it
    // is part of the tool's work too.
    benchmark::DoNotOptimize(query());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  percentiles(state, std::move(ms));
}

void BM_SdkGetBoard(benchmark::State& state) { sdk_calls(state, "get_board", {{"board_id", world().board_id}}); }
void BM_InProcessGetBoard(benchmark::State& state) {
  in_process(state, [] { return boards::board_view_json(*boards::get_board_view(*world().file, world().board_id)); });
}
// The client's and the transport's own share: a small answer (one card).
void BM_SdkGetCard(benchmark::State& state) { sdk_calls(state, "get_card", {{"card_id", world().cards[0]}}); }
void BM_InProcessGetCard(benchmark::State& state) {
  in_process(state, [] { return boards::card_to_json(*boards::get_card(*world().file, world().cards[0])); });
}
void BM_SdkSearchCards(benchmark::State& state) { sdk_calls(state, "search_cards", {{"query", kQuery}}); }
void BM_InProcessSearchCards(benchmark::State& state) {
  in_process(state, [] { return boards::card_search_hit_json(boards::search_cards(*world().file, kQuery)); });
}

// Each client moves its own card back and forth between two columns.
void BM_SdkMoveCard(benchmark::State& state) {
  World& w = world();
  if (!w.server) return state.SkipWithError("the MCP server did not start");
  // Shared by the benchmark's threads, so that sessions are opened one at a time; after that each
  // thread calls through its own.
  static std::mutex open_mu;
  std::optional<test::McpSdkSession> session;
  std::string error;
  {
    std::lock_guard lock(open_mu);
    session = w.session(error);
  }
  if (!session) return state.SkipWithError(error.c_str());
  // The thread index picks the card and its columns, so World must hold an entry for each thread.
  // That is why the registration uses kMoveClients as well.
  const auto c = static_cast<std::size_t>(state.thread_index());
  int n = 0;
  for (auto _ : state) {
    ++n;
    // n % 2 switches the column on every call, so each call is a real move: client 2 goes to
    // columns[5], then columns[4], and so on. The order grows with n (1.5, 2.5, ...), so no value
    // is sent twice.
    const auto step = session->call("move_card", {{"card_id", w.cards[c]},
                                                  {"to_column_id", w.columns[2 * c + static_cast<std::size_t>(n % 2)]},
                                                  {"new_order", 0.5 + n}});
    if (!step.value("ok", false)) return state.SkipWithError(step.dump().c_str());
  }
  // Each thread reports its own calls and the library adds them up; main reads the resulting
  // items_per_second.
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SdkGetBoard)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_InProcessGetBoard)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_SdkGetCard)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_InProcessGetCard)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_SdkSearchCards)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_InProcessSearchCards)->Unit(benchmark::kMillisecond)->MinTime(3.0);
// The rate is taken over wall-clock time, because these threads spend most of a call waiting for
// the client, which uses little of their CPU time.
BENCHMARK(BM_SdkMoveCard)->Threads(kMoveClients)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  (void)world();
  quelby::bench::run_with(reporter, argc, argv);
  // Prints one tool's line from the SDK benchmark and its in-process partner. Nothing is printed
  // when the SDK side has no figure, and the comparison is left off when the baseline has none,
  // which also avoids dividing by zero.
  auto line = [&](const char* tool, const char* sdk, const char* local) {
    const double p50 = reporter.median_counter(sdk, 1, "p50_ms");
    const double p99 = reporter.median_counter(sdk, 1, "p99_ms");
    const double base = reporter.median_counter(local, 1, "p50_ms");
    if (p50 <= 0) return;
    std::printf("%s through the SDK client on %d cards: p50 %.2f ms, p99 %.2f ms (target p50 <= 30 ms)", tool,
                kBoards * kCardsPerBoard, p50, p99);
    if (base > 0) std::printf("; in process p50 %.2f ms, %.2fx (target <= 1.2x)", base, p50 / base);
    std::printf("\n");
  };
  line("get_board", "BM_SdkGetBoard", "BM_InProcessGetBoard");
  line("search_cards", "BM_SdkSearchCards", "BM_InProcessSearchCards");
  line("get_card (one card: the client's and the transport's own share)", "BM_SdkGetCard", "BM_InProcessGetCard");
  // Looked up with the thread count it was registered with, unlike the single-threaded benchmarks
  // above.
  const double moves = reporter.median_counter("BM_SdkMoveCard", kMoveClients, "items_per_second");
  if (moves > 0) std::printf("move_card with %d concurrent SDK clients: %.0f calls/s\n", kMoveClients, moves);
  world_slot().reset();  // the server stops before the statics go
  return 0;
}
