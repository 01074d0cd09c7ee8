// The notes background jobs' hot paths. A reminder scheduler pass (all six
// passes) over 10,000 notes and 5,000 cards with nothing due, next to the two
// bare store loads alone in the same run (both as they run, with the files
// unchanged since the last read, and after a change on disk of both). And
// the note-change hook on one 2 KB note, next to fts_upsert_note plus
// vector_upsert_note called bare, on the real sqlite-vec and a generated
// embedding model.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "boards/board_ops.h"
#include "boards/boards_store.h"
#include "boards/card_ops.h"
#include "boards/reminder_scheduler.h"
#include "core/process.h"
#include "notes/jobs/note_hook.h"
#include "notes/notes_state.h"
#include "notes/search/embeddings.h"
#include "notes/search/fts_index.h"
#include "notes/search/search_db.h"
#include "notes/search/vector_index.h"
#include "notes/store/notes_store.h"

namespace {

using namespace quelby;
namespace fs = std::filesystem;

constexpr int kNotes = 10000;
constexpr int kBoards = 50;
constexpr int kCardsPerBoard = 100;

[[noreturn]] void jobs_bench_fail(const char* what) {
  std::fprintf(stderr, "bench_notes_jobs: %s\n", what);
  std::exit(1);
}

// Builds a throwaway folder holding notes.json under config and boards.json beside it, with times
// chosen so that a pass finds nothing to send. It is shared by the benchmarks, so code that
// changes the stored content would change what the later ones measure.
struct Stores {
  fs::path dir;
  // Both file handles start on an empty path because the folder's name is known only once the
  // constructor body has run mkdtemp.
  notes::NotesFile notes{fs::path()};
  boards::BoardsFile boards{fs::path()};
  boards::ReminderSettings settings;
  Stores() {
    std::string tmpl = (fs::temp_directory_path() / "quelby-bench-jobs-XXXXXX").string();
    // mkdtemp writes the final name over the six X characters in place, so it needs the string's
    // own writable buffer, and dir can be set only afterwards.
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    ::setenv("QUELBY_CONFIG_DIR", (dir / "config").c_str(), 1);
    notes = notes::NotesFile(dir / "config" / "notes.json");
    boards = boards::BoardsFile(dir / "boards.json");
    settings.default_leads = {1440, 60};

    notes::NotesStore ns;
    ns.notebooks.push_back({"default", "Notes", "1", "1", std::nullopt});
    for (int i = 0; i < kNotes; ++i) {
      notes::Note n;
      n.id = "note-" + std::to_string(i);
      n.title = "Note " + std::to_string(i);
      // One letter repeated 400 times, moving on with the index: note 27 gets 27 % 26 = 1, so it
      // is all b.
      n.content = std::string(400, 'a' + static_cast<char>(i % 26));
      n.notebook_id = "default";
      n.created_at = n.updated_at = "2025-01-01T00:00:00Z";
      if (i % 2 == 0) {
        n.is_todo = true;
        n.todo_due = "2099-01-01T10:00:00Z";
      }
      if (i % 3 == 0) n.reminder_at = "2099-01-01T09:00:00Z";
      // Runs after the line above and overrides it where both apply. Note 15 first gets the 2099
      // reminder, then this past one with the fired flag set. That leaves 2,000 notes with a past
      // reminder marked as fired, and 3,334 - 667 = 2,667 with a future one that is not.
      if (i % 5 == 0) n.reminder_fired = true, n.reminder_at = "2024-01-01T00:00:00Z";
      ns.notes.push_back(std::move(n));
    }
    if (!notes.save(ns)) jobs_bench_fail("notes save");

    boards::BoardStore bs;
    for (int b = 0; b < kBoards; ++b) {
      auto board = boards::board_new_with_default_columns("Board " + std::to_string(b), std::nullopt, std::nullopt,
                                                          "2025-01-01T00:00:00Z");
      for (int i = 0; i < kCardsPerBoard; ++i) {
        (void)boards::card_new(bs, board.id, board.columns[0].id, "Card " + std::to_string(i), "", {}, std::nullopt,
                               std::nullopt, std::nullopt);
        // Relies on card_new having appended the new card at the end. The reference is good just
        // for this turn, as the next append may move the vector's elements.
        auto& c = bs.cards.back();
        // Odd cards get a bare date and even ones a time with an offset, so both forms of due text
        // are in the store. Every fourth card also has a reminder of its own, 25 a board and 1,250
        // in all.
        c.due = i % 2 ? "2099-02-01" : "2099-02-01T12:00:00+02:00";
        if (i % 4 == 0) c.reminder_at = "2099-01-31T08:00:00Z";
      }
      // Moved in last, because the card loop still reads the board's id and its first column.
      bs.boards.push_back(std::move(board));
    }
    auto lock = boards::boards_lock(boards);
    if (!lock.boards_store_save(bs)) jobs_bench_fail("boards save");
  }
  ~Stores() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on first use and kept until exit. Index calls this inside its constructor, so Stores is
// finished first and destroyed last: the search database is released before the folder is removed.
Stores& stores() {
  static Stores s;
  return s;
}

// The baseline for a pass: both stores loaded once, the boards under their lock. The returned sum,
// 10,000 + 5,000, gives the caller something to hand to DoNotOptimize so the loads can't be
// dropped.
std::size_t bare_loads(Stores& s) {
  auto n = s.notes.load();
  auto lock = boards::boards_lock(s.boards);
  auto b = lock.boards_store_load();
  return n.notes.size() + b.cards.size();
}

void scheduler_pass(Stores& s, std::size_t& fired) {
  boards::ReminderPassOptions o;
  o.notes = s.notes;
  // The fixed clock reads noon UTC on that day, decades before the unfired reminders and due dates
  // of 2099, so the result doesn't depend on when the benchmark runs.
  o.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1740830400)); };  // 2025-03-01
  // Counts in place of showing anything. The callers turn a count above zero into an error, since
  // a pass that sends notices is not the idle pass being measured.
  o.notify = [&](const boards::ReminderNotice&) {
    ++fired;
    return false;
  };
  boards::reminder_scheduler_pass(s.boards, s.settings, o);
}

void touch_both(Stores& s) {
  bench::touch(s.dir / "config" / "notes.json");
  bench::touch(s.boards.path());
}

void BM_BareStoreLoads(benchmark::State& state) {
  Stores& s = stores();
  for (auto _ : state) benchmark::DoNotOptimize(bare_loads(s));
}

void BM_SchedulerPass(benchmark::State& state) {
  Stores& s = stores();
  std::size_t fired = 0;
  for (auto _ : state) scheduler_pass(s, fired);
  if (fired) state.SkipWithError("something was due");
}

void BM_BareStoreLoadsChangedOnDisk(benchmark::State& state) {
  Stores& s = stores();
  for (auto _ : state) {
    state.PauseTiming();
    // Touched again before every iteration with the clock stopped, so each timed run meets newly
    // changed files and the touching itself stays out of the figure.
    touch_both(s);
    state.ResumeTiming();
    benchmark::DoNotOptimize(bare_loads(s));
  }
}

void BM_SchedulerPassChangedOnDisk(benchmark::State& state) {
  Stores& s = stores();
  std::size_t fired = 0;
  for (auto _ : state) {
    state.PauseTiming();
    touch_both(s);
    state.ResumeTiming();
    scheduler_pass(s, fired);
  }
  if (fired) state.SkipWithError("something was due");
}

// ---- the note-change hook

struct Index {
  fs::path dir;
  std::shared_ptr<notes::NotesState> state = std::make_shared<notes::NotesState>();
  notes::Note note;
  Index() {
    dir = stores().dir / "index";
    fs::create_directories(dir);
    if (!notes::sqlite_vec_register(QUELBY_SQLITE_VEC_SO)) jobs_bench_fail("sqlite-vec");
    // Writes the embedding model into the index folder and gives up after 120 seconds. It needs
    // python3 at this path and the source tree present at run time.
    auto gen = core::run_capture({"/usr/bin/python3", std::string(QUELBY_SOURCE_DIR) + "/tests/fixtures/gen_embedding_model.py",
                                  (dir / "model").string()},
                                 std::chrono::seconds(120));
    if (!gen || !gen->status.success()) jobs_bench_fail("model generator");
    auto embedder = notes::local_embedder_load(dir / "model");
    if (!embedder) jobs_bench_fail("model load");
    auto opened = notes::SearchDb::open(dir / "quelby_notes.db");
    if (!opened) jobs_bench_fail("open");
    auto db = std::make_shared<notes::SearchDb>(std::move(*opened));
    if (!notes::vector_create_table(*db) || !notes::fts_create_schema(*db)) jobs_bench_fail("schema");
    // The hook finds the database and the model through these two slots, and the bare benchmark
    // reads the same slots, so both sides of the ratio work on the same objects.
    state->search_db.put(std::move(db));
    state->embedder.put(std::make_shared<notes::LocalEmbedder>(std::move(*embedder)));
    note.id = "hook-note";
    note.title = "Quarterly planning";
    note.notebook_id = "default";
    note.tags = {"plan", "q3"};
    note.created_at = note.updated_at = "2025-01-01T00:00:00Z";
    const char* words[] = {"budget ", "roadmap ", "hiring ", "launch ", "review ", "customer "};
    // One round of the six words is 45 bytes. The loop stops at 2,054 bytes, after "launch ", and
    // the resize below cuts that to exactly 2,048.
    for (std::size_t i = 0; note.content.size() < 2048; ++i) note.content += words[i % std::size(words)];
    note.content.resize(2048);
  }
};

Index& index() {
  static Index i;
  return i;
}

void BM_BareUpserts(benchmark::State& state) {
  Index& ix = index();
  const auto& db = *ix.state->search_db.value;
  const auto& embedder = *ix.state->embedder.value;
  for (auto _ : state) {
    if (!notes::fts_upsert_note(db, ix.note) || !notes::vector_upsert_note(db, embedder, ix.note)) {
      state.SkipWithError("upsert failed");
    }
  }
}

void BM_NoteChangeHook(benchmark::State& state) {
  Index& ix = index();
  for (auto _ : state) notes::notes_index_note(*ix.state, ix.note);
}

// Five repetitions give each benchmark a median, which is the figure main compares.
constexpr int kJobsRepetitions = 5;
BENCHMARK(BM_BareStoreLoads)->Unit(benchmark::kMillisecond)->Repetitions(kJobsRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_SchedulerPass)->Unit(benchmark::kMillisecond)->Repetitions(kJobsRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareStoreLoadsChangedOnDisk)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kJobsRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SchedulerPassChangedOnDisk)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kJobsRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_BareUpserts)->Unit(benchmark::kMillisecond)->Repetitions(kJobsRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_NoteChangeHook)->Unit(benchmark::kMillisecond)->Repetitions(kJobsRepetitions)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  bench::MedianReporter reporter;
  bench::run_with(reporter, argc, argv);
  std::printf("load average: %s\n", bench::load_average().c_str());
  // Prints one benchmark's median as a multiple of its baseline's: 60,000 us against 50,000 us
  // gives 60.00 ms and 1.20x. If either has no positive median, nothing is printed. The target is
  // shown for the reader and does not affect the exit code.
  auto ratio = [&](const char* name, const char* base, const char* label, double target) {
    const double us = reporter.median_us(name), b = reporter.median_us(base);
    if (us <= 0 || b <= 0) return;
    std::printf("%s: p50 %.2f ms, %.2fx the baseline (%.2f ms; target <= %.1fx)\n", label, us / 1e3, us / b, b / 1e3,
                target);
  };
  // The names must match the registered function names exactly, or the lookup finds no figure for
  // them.
  ratio("BM_SchedulerPass", "BM_BareStoreLoads", "scheduler pass, 10,000 notes + 5,000 cards, nothing due", 1.2);
  ratio("BM_SchedulerPassChangedOnDisk", "BM_BareStoreLoadsChangedOnDisk",
        "scheduler pass after both files changed on disk", 1.2);
  ratio("BM_NoteChangeHook", "BM_BareUpserts", "notes_index_note of a 2 KB note vs fts + vector upsert bare", 1.1);
  return 0;
}
