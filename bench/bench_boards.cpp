// The boards store with 5,000 cards on 50 boards: get_board_view and
// search_cards each next to the strict parse of the same boards.json alone
// (as they run, with the file unchanged since the last read, and after a
// change on disk, which reads and parses it again), and move_card with its
// save next to a bare atomic write of the same bytes.
#include <benchmark/benchmark.h>

#include "bench_boards_store.h"
#include "bench_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "boards/board_ops.h"
#include "boards/boards_store.h"
#include "boards/card_ops.h"
#include "boards/card_queries.h"
#include "core/fs.h"
#include "core/json_strict.h"

namespace {

using namespace quelby::boards;
namespace fs = std::filesystem;

constexpr int kBoards = 50;
constexpr int kCardsPerBoard = 100;

// One store in a temporary directory, shared by all the benchmarks here, so a change one of them
// makes to boards.json is seen by those that run later.
struct Fixture {
  fs::path dir;
  std::optional<BoardsFile> file;
  std::string board_id;
  std::string card_id;
  std::string move_to[2];
  std::string text;  // boards.json as saved
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "quelby-bench-boards-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    ::setenv("QUELBY_CONFIG_DIR", (dir / "config").c_str(), 1);
    file.emplace(dir / "boards.json");
    BoardStore store = quelby::bench::generated_boards_store(kBoards, kCardsPerBoard);
    // Cards are appended board by board, so index 2500 = 25 * 100 + 0 is the first card of board
    // 25 and starts in column 0. The two targets are columns 1 and 2 of the same board, so even
    // the first move changes column. Other values of kBoards or kCardsPerBoard need these indexes
    // worked out again.
    board_id = store.boards[25].id;
    card_id = store.cards[2500].id;
    move_to[0] = store.boards[25].columns[1].id;
    move_to[1] = store.boards[25].columns[2].id;
    auto lock = boards_lock(*file);
    if (!lock.boards_store_save(store)) std::abort();
    // Read back from disk, so that the parse and write baselines handle exactly the bytes the
    // store saved.
    auto read = quelby::core::read_file(file->path());
    if (!read) std::abort();
    text = *read;
  }
  ~Fixture() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing out of the destructor.
    fs::remove_all(dir, ec);
  }
};

// Built at the first call. The benchmarks call it ahead of their loops, so the cost of making
// 5,000 cards stays out of the timings.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The bare baseline: the strict parse of the same text, nothing else.
void BM_StrictParseOnly(benchmark::State& state) {
  Fixture& f = fixture();
  quelby::core::StrictJsonLimits limits;
  // Raised to 1 GiB so that the size limit does not decide the outcome for this file.
  limits.max_bytes = std::size_t{1} << 30;
  for (auto _ : state) {
    auto parsed = quelby::core::parse_strict(f.text, limits);
    if (!parsed) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
}

void BM_GetBoardView(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto view = get_board_view(*f.file, f.board_id);
    if (!view) state.SkipWithError("view failed");
    benchmark::DoNotOptimize(view);
  }
}

void BM_GetBoardViewChangedOnDisk(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // The touch happens with the clock stopped, so only the view and the reading it causes are
    // charged.
    state.PauseTiming();
    quelby::bench::touch(f.file->path());
    state.ResumeTiming();
    auto view = get_board_view(*f.file, f.board_id);
    if (!view) state.SkipWithError("view failed");
    benchmark::DoNotOptimize(view);
  }
}

void BM_SearchCardsChangedOnDisk(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    quelby::bench::touch(f.file->path());
    state.ResumeTiming();
    benchmark::DoNotOptimize(search_cards(*f.file, "roadmap"));
  }
}

void BM_SearchCards(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(search_cards(*f.file, "roadmap"));
}

void BM_MoveCard(benchmark::State& state) {
  Fixture& f = fixture();
  // Static because the library calls this function again for each repetition: the count carries
  // on, so the target column always differs from the last one. n = 1 moves the card to move_to[1]
  // at position 1.5, n = 2 to move_to[0] at 2.5.
  static int n = 0;
  for (auto _ : state) {
    ++n;
    auto moved = move_card(*f.file, f.card_id, f.move_to[n % 2], 0.5 + n);
    if (!moved) state.SkipWithError("move failed");
  }
}

// The bare baseline of the save: the same bytes written atomically.
void BM_AtomicWriteOnly(benchmark::State& state) {
  Fixture& f = fixture();
  // A file of its own, so the baseline never overwrites the boards.json that the store works on.
  const fs::path target = f.dir / "baseline.json";
  for (auto _ : state) {
    if (!quelby::core::write_file_atomic(target, f.text)) state.SkipWithError("write failed");
  }
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_StrictParseOnly)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_GetBoardView)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_GetBoardViewChangedOnDisk)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchCardsChangedOnDisk)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchCards)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
// Registered after the reading benchmarks, which in the default order therefore see the store
// before any card has moved.
BENCHMARK(BM_MoveCard)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_AtomicWriteOnly)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  std::printf("boards.json with %d cards on %d boards: %.2f MB\n", kBoards * kCardsPerBoard, kBoards,
              static_cast<double>(fixture().text.size()) / 1e6);
  const double parse = reporter.median_us("BM_StrictParseOnly");
  // Medians come in microseconds whatever unit the benchmark displays, hence the division by 1e3.
  // With 12,000 us against a parse of 10,000 us it prints 12.0 ms and 1.20x. A median of zero or
  // less prints nothing, and without a parse median the ratio is left out.
  auto ratio = [&](const char* name, const char* label, double target_ms) {
    const double us = reporter.median_us(name);
    if (us <= 0) return;
    std::printf("%s: p50 %.1f ms (target <= %.0f ms)", label, us / 1e3, target_ms);
    if (parse > 0) std::printf(", %.2fx the strict parse alone (%.1f ms; target <= 1.2x)", us / parse, parse / 1e3);
    std::printf("\n");
  };
  ratio("BM_GetBoardView", "get_board_view", 25);
  ratio("BM_SearchCards", "search_cards", 25);
  ratio("BM_GetBoardViewChangedOnDisk", "get_board_view after a change on disk", 25);
  ratio("BM_SearchCardsChangedOnDisk", "search_cards after a change on disk", 25);
  const double move = reporter.median_us("BM_MoveCard");
  const double write = reporter.median_us("BM_AtomicWriteOnly");
  if (move > 0)
    std::printf("move_card with its save: p50 %.1f ms (target <= 40 ms); a bare atomic write of the same bytes: %.1f ms\n",
                move / 1e3, write / 1e3);
  return 0;
}
