// One upsert into an export index of 5,000 items: load and strict parse of
// calendar-index.json, the change, its save and the whole Quelby.ics
// rendered, both written atomically (temporary, fsync, rename). Beside it
// the bare baseline of the same run: a strict parse of the same index text
// and the two atomic writes of the same bytes. Then the back-fill of 5,000
// notes (no cards), which renders the whole calendar once per item.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "boards/boards_store.h"
#include "calendar/calendar_export.h"
#include "core/fs.h"
#include "core/json_strict.h"

namespace {

namespace fs = std::filesystem;
using namespace quelby::calendar;

constexpr int kItems = 5000;

fs::path make_dir(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return fs::path(tmpl);
}

const fs::path& upsert_dir() {
  static const fs::path dir = make_dir("quelby-bench-ics");
  return dir;
}

CalendarExportOptions options_in(const fs::path& dir) {
  CalendarExportOptions o;
  o.dir = dir;
  o.now = [] { return std::int64_t{1714555800}; };
  return o;
}

std::string due_of(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2026-%02d-%02dT%02d:30:00Z", 1 + i % 12, 1 + i % 28, i % 24);
  return buf;
}

void fill_index(const fs::path& dir) {
  CalendarIndex index;
  for (int i = 0; i < kItems; ++i) {
    index.events["quelby-note-01HZX8K4M2" + std::to_string(100000 + i)] =
        IndexEntry{"Weekly planning, item " + std::to_string(i) + "; bring the numbers", "Quelby reminder",
                   "quelby://note/01HZX8K4M2" + std::to_string(100000 + i), due_of(i)};
  }
  if (!calendar_index_save(options_in(dir), index) || !calendar_ics_write_file(options_in(dir), index)) std::abort();
}

void BM_UpsertInto5000(benchmark::State& state) {
  const fs::path& dir = upsert_dir();
  fill_index(dir);
  const auto o = options_in(dir);
  int i = 0;
  for (auto _ : state) {
    ++i;
    // The same id each time: the index stays at 5,000 items.
    auto s = calendar_ics_upsert_event(o, "quelby-note-01HZX8K4M2100042", "Changed " + std::to_string(i),
                                       "Quelby reminder", "quelby://note/x", due_of(i));
    if (!s) state.SkipWithError(s.error().message.c_str());
  }
  state.counters["index_bytes"] = static_cast<double>(fs::file_size(dir / "calendar-index.json"));
  state.counters["ics_bytes"] = static_cast<double>(fs::file_size(dir / "Quelby.ics"));
}
BENCHMARK(BM_UpsertInto5000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BareParseAndTwoWrites(benchmark::State& state) {
  const fs::path& dir = upsert_dir();
  fill_index(dir);
  std::string index_text, ics_text;
  {
    auto a = quelby::core::read_file(dir / "calendar-index.json");
    auto b = quelby::core::read_file(dir / "Quelby.ics");
    if (!a || !b) std::abort();
    index_text = *a;
    ics_text = *b;
  }
  const fs::path bare = dir / "bare";
  fs::create_directories(bare);
  for (auto _ : state) {
    auto read = quelby::core::read_file(dir / "calendar-index.json");
    auto parsed = quelby::core::parse_strict(*read);
    benchmark::DoNotOptimize(parsed);
    if (!calendar_file_write_atomic(bare / "calendar-index.json", index_text) ||
        !calendar_file_write_atomic(bare / "Quelby.ics", ics_text)) {
      state.SkipWithError("write failed");
    }
  }
}
BENCHMARK(BM_BareParseAndTwoWrites)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The back-fill's own cost: 5,000 upserts, each rendering everything.
double backfill_seconds() {
  const fs::path dir = make_dir("quelby-bench-backfill");
  std::string notes = R"({"notes":[)";
  for (int i = 0; i < kItems; ++i) {
    if (i) notes += ",";
    notes += R"({"id":"n)" + std::to_string(i) + R"(","title":"Task )" + std::to_string(i) +
             R"(","content":"","notebook_id":"default","created_at":"1","updated_at":"1","source":"Manual","tags":[],"is_todo":true,"todo_due":")" +
             due_of(i) + R"("})";
  }
  notes += R"(],"notebooks":[{"id":"default","name":"Default","created_at":"1","updated_at":"1"}]})";
  if (!quelby::core::write_file_atomic(dir / "notes.json", notes)) std::abort();
  // The cards' side reads boards.json: the bench's own folder, never the user's.
  const quelby::boards::BoardsFile boards(dir / "boards.json");
  const auto t0 = std::chrono::steady_clock::now();
  calendar_export_backfill_job(options_in(dir), boards);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (calendar_index_load(options_in(dir)).events.size() != kItems) std::printf("back-fill: items missing\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  const double upsert = reporter.median_us("BM_UpsertInto5000") / 1e3;
  const double bare = reporter.median_us("BM_BareParseAndTwoWrites") / 1e3;
  if (upsert > 0 && bare > 0) {
    std::printf("upsert into 5,000 items: median %.2f ms (target 30 ms: %s); bare parse + two writes %.2f ms; "
                "ratio %.2fx (target 1.3x: %s)\n",
                upsert, upsert <= 30 ? "met" : "missed", bare, upsert / bare, upsert / bare <= 1.3 ? "met" : "missed");
  }
  if (argc <= 1) std::printf("back-fill of 5,000 notes: %.1f s\n", backfill_seconds());
  std::error_code ec;
  fs::remove_all(upsert_dir(), ec);
  return 0;
}
