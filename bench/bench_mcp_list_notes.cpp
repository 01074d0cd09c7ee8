// "tools/call" of list_notes over loopback on a store of 100,000 notes
// (about 90 MiB of notes.json): the peak of resident memory above the
// loaded store while one call is answered, and while four are answered at
// once, each against the answer's own size (target: at most 2x the answer
// per call). The bare baseline beside it is the peak of writing the same
// notes' JSON text alone from the loaded store. Each figure comes from a
// child process of its own, started with the program's allocator settings,
// whose clients count the answer's bytes without keeping them. The time of
// one call is printed beside the bare writing of the same text.
// QUELBY_BENCH_MAX_NOTES caps the store (default 100000).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/malloc_arenas.h"
#include "core/process.h"
#include "mcp/mcp_handlers.h"
#include "mcp/mcp_server.h"
#include "notes/search/live_queries.h"
#include "notes/store/notebook_ops.h"
#include "notes/store/notes_store.h"

namespace {

using namespace quelby;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void bench_fail(const char* what) {
  std::fprintf(stderr, "bench_mcp_list_notes: %s\n", what);
  std::exit(1);
}

int note_count() {
  long n = 100'000;
  if (const char* env = std::getenv("QUELBY_BENCH_MAX_NOTES")) n = std::strtol(env, nullptr, 10);
  return static_cast<int>(std::clamp<long>(n, 1, 100'000));
}

// A dictated note's length: the store of 100,000 is about 90 MiB.
constexpr std::size_t kContentBytes = 280;

std::string body_of(std::mt19937& rng) {
  static const char* const kWords[] = {"budget", "plan",   "meeting", "notes",  "grocery", "list",
                                       "garden", "tomato", "travel",  "flight", "hotel",   "invoice",
                                       "report", "review", "design",  "launch", "sprint",  "\"quoted\"",
                                       "line\n", "tab\t",  "path\\to"};
  std::string s;
  while (s.size() < kContentBytes) {
    if (!s.empty()) s += ' ';
    s += kWords[rng() % std::size(kWords)];
  }
  s.resize(kContentBytes);
  return s;
}

void write_store(const fs::path& dir, int n) {
  notes::NotesStore store;
  store.notebooks.push_back({"default", "Notes", "1700000000", "1700000000", std::nullopt});
  std::mt19937 rng(7);
  for (int i = 0; i < n; ++i) {
    notes::Note note;
    note.id = notes::new_uuid_text();
    note.notebook_id = "default";
    note.title = "Note " + std::to_string(i);
    note.content = body_of(rng);
    note.created_at = note.updated_at = std::to_string(1'700'000'000 + i);
    note.tags = {"bench"};
    store.notes.push_back(std::move(note));
  }
  if (!notes::NotesFile(dir / "notes.json").save(store)) bench_fail("notes.json");
}

long status_kb(const char* field) { return bench::proc_status_kib(field); }

// Resident memory once it stops falling: the server lets go of an answer
// after the client has read its last byte.
long settled_rss_kb() {
  long last = status_kb("VmRSS:");
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long now = status_kb("VmRSS:");
    if (last - now < 256) return now;
    last = now;
  }
  return last;
}

// One tools/call on a fresh connection; the body's size, its bytes counted
// as they arrive and dropped. 0 when the answer is not a 200.
std::size_t call_counting(std::uint16_t port, const std::string& tool) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                           R"(","arguments":{}}})";
  const std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Authorization: Bearer bench\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  std::size_t got = 0, need = std::string::npos;
  std::string head;
  bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  char chunk[65536];
  while (ok && (need == std::string::npos || got < need)) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    if (need != std::string::npos) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    head.append(chunk, static_cast<std::size_t>(n));
    const auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    ok = head.starts_with("HTTP/1.1 200");
    const auto cl = head.find("Content-Length: ");
    if (!ok || cl == std::string::npos || cl > end) break;
    need = std::stoul(head.substr(cl + 16));
    got = head.size() - end - 4;
  }
  ::close(fd);
  return ok && need != std::string::npos && got == need ? need : 0;
}

struct World {
  std::shared_ptr<mcp::McpServerHandle> server;
  notes::NotesFile file;

  explicit World(const fs::path& dir) : file(dir / "notes.json") {
    mcp::McpToolDeps deps;
    deps.notes_file = [p = dir / "notes.json"] { return notes::NotesFile(p); };
    mcp::McpServerOptions o;
    o.enabled = true;
    o.port = 0;
    o.token = "bench";
    auto h = mcp::mcp_server_starter(std::make_shared<mcp::McpToolDeps>(deps))(o);
    if (!h) bench_fail("the MCP server did not start");
    server = *h;
    // The store loaded, as in a program that has answered before.
    if (call_counting(server->port(), "list_notebooks") == 0) bench_fail("list_notebooks");
  }
};

// The child: "answer_bytes base_kb peak_kb" for `calls` list_notes at once
// ("bare": the notes' JSON text written alone, once).
int child(const fs::path& dir, int calls, bool bare) {
  core::bound_malloc_arenas();
  core::fix_mmap_threshold();
  World w(dir);
  // One call first, so what a first call sets up once is not counted.
  const std::size_t answer = call_counting(w.server->port(), "list_notes");
  if (answer == 0) bench_fail("list_notes");
  const long base = settled_rss_kb();
  if (!bench::reset_peak_rss()) bench_fail("clear_refs");
  if (bare) {
    const std::string text = notes::notes_list_live_notes_json(w.file);
    benchmark::DoNotOptimize(text.data());
  } else {
    std::atomic<int> failed{0};
    std::vector<std::jthread> clients;
    for (int c = 0; c < calls; ++c)
      clients.emplace_back([&] {
        if (call_counting(w.server->port(), "list_notes") != answer) ++failed;
      });
    clients.clear();
    if (failed) bench_fail("a list_notes call at once");
  }
  std::printf("%zu %ld %ld\n", answer, base, status_kb("VmHWM:"));
  return 0;
}

struct Peak {
  double answer_mib = 0, peak_mib = 0;
};

std::optional<Peak> peak_of(const fs::path& dir, int calls, bool bare) {
  auto run = core::run_capture({fs::read_symlink("/proc/self/exe").string(), "--child", dir.string(),
                                std::to_string(calls), bare ? "bare" : "mcp"},
                               std::chrono::minutes(10));
  if (!run || !run->status.success()) return std::nullopt;
  std::size_t answer = 0;
  long base = 0, peak = 0;
  if (std::sscanf(run->out.c_str(), "%zu %ld %ld", &answer, &base, &peak) != 3) return std::nullopt;
  return Peak{static_cast<double>(answer) / (1 << 20), static_cast<double>(peak - base) / 1024};
}

// The median of three children.
std::optional<Peak> median_peak(const fs::path& dir, int calls, bool bare) {
  std::vector<Peak> runs;
  for (int i = 0; i < 3; ++i)
    if (auto p = peak_of(dir, calls, bare)) runs.push_back(*p);
  if (runs.empty()) return std::nullopt;
  std::sort(runs.begin(), runs.end(), [](const Peak& a, const Peak& b) { return a.peak_mib < b.peak_mib; });
  return runs[runs.size() / 2];
}

std::unique_ptr<World>& world_slot() {
  static std::unique_ptr<World> w;
  return w;
}

void BM_McpListNotes(benchmark::State& state) {
  const std::uint16_t port = world_slot()->server->port();
  for (auto _ : state)
    if (call_counting(port, "list_notes") == 0) return state.SkipWithError("list_notes failed");
}
BENCHMARK(BM_McpListNotes)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime()->Unit(
    benchmark::kMillisecond);

void BM_BareNotesText(benchmark::State& state) {
  for (auto _ : state) {
    const std::string text = notes::notes_list_live_notes_json(world_slot()->file);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_BareNotesText)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--child")
    return child(argv[2], std::atoi(argv[3]), std::string_view(argv[4]) == "bare");
  const int n = note_count();
  bench::TempDir dir("quelby-bench-mcp-list-notes");
  write_store(dir.path(), n);
  const double file_mib = static_cast<double>(fs::file_size(dir.path() / "notes.json")) / (1 << 20);

  const auto bare = median_peak(dir.path(), 1, true);
  const auto one = median_peak(dir.path(), 1, false);
  const auto four = median_peak(dir.path(), 4, false);

  world_slot() = std::make_unique<World>(dir.path());
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);

  std::printf("\nMCP list_notes on %d notes (notes.json %.1f MiB), peak resident memory above the loaded store "
              "(median of 3 child processes):\n",
              n, file_mib);
  if (!bare || !one || !four) {
    std::printf("  a child failed\n");
  } else {
    std::printf("  the answer: %.1f MiB\n", one->answer_mib);
    std::printf("  bare: writing the notes' JSON text alone: %.1f MiB, %.2fx the answer\n", bare->peak_mib,
                bare->peak_mib / one->answer_mib);
    std::printf("  one call: %.1f MiB, %.2fx the answer (target <= 2.0), %.2fx bare\n", one->peak_mib,
                one->peak_mib / one->answer_mib, one->peak_mib / bare->peak_mib);
    std::printf("  four calls at once: %.1f MiB, %.2fx the answer per call (target <= 2.0)\n", four->peak_mib,
                four->peak_mib / (4 * four->answer_mib));
  }
  if (const double ours = reporter.median_ns("BM_McpListNotes"), bare_ns = reporter.median_ns("BM_BareNotesText");
      ours > 0 && bare_ns > 0)
    std::printf("one call, request to last byte: %.0f ms, beside writing the text alone %.0f ms: ratio %.2f\n",
                ours / 1e6, bare_ns / 1e6, ours / bare_ns);
  std::printf("load average at end: %s\n", quelby::bench::load_average().c_str());
  world_slot().reset();
  return 0;
}
