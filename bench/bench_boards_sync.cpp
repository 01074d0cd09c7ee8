// Boards cloud sync against the loopback fake cloud service: one cycle over
// 5,000 unchanged cards on 50 boards (synced: each with what the cloud holds
// of it) whose pulls answer [], next to one bare load plus one save of the
// same boards.json under the boards lock.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "boards/board_ops.h"
#include "boards/boards_cloud_sync.h"
#include "boards/boards_store.h"
#include "fakes/fake_cloud.h"

namespace {

using namespace quelby;
using namespace quelby::boards;
namespace fs = std::filesystem;

constexpr int kBoards = 50;
constexpr int kCardsPerBoard = 100;

// Holds the boards file and the fake cloud together for the whole run. The saved store already
// looks synced, so that a cycle finds nothing to send.
struct Fixture {
  fs::path dir;
  std::optional<BoardsFile> file;
  test::FakeCloud cloud;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "quelby-bench-boards-sync-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    ::setenv("QUELBY_CONFIG_DIR", (dir / "config").c_str(), 1);
    file.emplace(dir / "boards.json");
    BoardStore store;
    for (int b = 0; b < kBoards; ++b) {
      Board board = board_new_with_default_columns("Board " + std::to_string(b), std::nullopt, std::nullopt,
                                                   "2025-01-01T00:00:00Z");
      for (int i = 0; i < kCardsPerBoard; ++i) {
        std::string description;
        // Repeatable text that differs between neighbouring cards: card 0 starts at word0, card 1
        // at word7, and card 14 wraps round to word1 (98 % 97).
        for (int w = 0; w < 30; ++w) description += "word" + std::to_string((i * 7 + w) % 97) + " ";
        (void)card_new(store, board.id, board.columns[static_cast<std::size_t>(i % 4)].id,
                       "Card " + std::to_string(i), description, {{"label", std::nullopt}}, std::nullopt, std::nullopt,
                       std::nullopt);
        store.cards.back().checklist.push_back({"item-" + std::to_string(i), "a step", false});
        // A fixed stamp ahead of the cursor the cycle passes. With the present time here, the
        // cards would count as changed since that cursor.
        store.cards.back().updated_at = "2025-01-01T00:00:00Z";
      }
      // Moved only after its cards are made, because they read the board's id and columns.
      store.boards.push_back(std::move(board));
    }
    // A synced store notes what the cloud holds of every record.
    for (const auto& b : store.boards) store.cloud_versions.push_back({"board", b.id, core::cloud_version_of(board_to_api_json(b))});
    for (const auto& c : store.cards) store.cloud_versions.push_back({"card", c.id, core::cloud_version_of(*card_to_api_json(c))});
    store.cloud_versions = core::CloudVersions(store.cloud_versions).list();
    // The lock is a temporary that lives to the end of this condition, so it is held during the
    // save and released right after.
    if (!boards_lock(*file).boards_store_save(store)) std::abort();
    // The token must be the same one the benchmark puts in its endpoint.
    cloud.add_session("bench@example.com", "tok");
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_BareLoadAndSave(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    // Both benchmarks touch the file with the clock stopped, so neither side gains from a copy
    // kept from an earlier read.
    quelby::bench::touch(f.file->path());
    state.ResumeTiming();
    // Taken inside the loop and after timing resumes, so locking and unlocking count in every
    // iteration.
    auto lock = boards_lock(*f.file);
    BoardStore store = lock.boards_store_load();
    if (!lock.boards_store_save(store)) state.SkipWithError("save failed");
  }
}

void BM_BoardsCycleUnchanged(benchmark::State& state) {
  Fixture& f = fixture();
  // One HTTP client serves all the cycles; making it is not part of the measured time.
  const notes::CloudSyncEndpoint to{*core::HttpClient::create(), f.cloud.base_url(), "tok"};
  for (auto _ : state) {
    state.PauseTiming();
    quelby::bench::touch(f.file->path());
    state.ResumeTiming();
    // Every record is older than the cursor: nothing to push.
    auto out = boards_cloud_sync(*f.file, to, "2025-06-01T00:00:00Z");
    // A cycle that pushed anything did other work than the one being measured, so it is reported
    // as an error and not as a time.
    if (!out || out->boards_pushed + out->cards_pushed != 0) state.SkipWithError("cycle failed");
  }
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_BareLoadAndSave)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_BoardsCycleUnchanged)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  const double bare = reporter.median_us("BM_BareLoadAndSave"), cycle = reporter.median_us("BM_BoardsCycleUnchanged");
  // Printed only when both medians exist, which also keeps the division valid: 26 ms against 20 ms
  // gives 1.30x.
  if (bare > 0 && cycle > 0) {
    std::printf("boards cycle, %d unchanged cards: median %.1f ms vs bare load + save %.1f ms: %.2fx (target <= 1.3x)\n",
                kBoards * kCardsPerBoard, cycle / 1e3, bare / 1e3, cycle / bare);
  }
  std::printf("load average: %s\n", quelby::bench::load_average().c_str());
  std::fflush(stdout);
  // The fake's threads end before the statics go.
  fixture().cloud.server().stop();
  return 0;
}
