// Recording one dictation into a full insights.json (420 days, 40
// categories), atomic write included, next to a bare strict parse plus one
// atomic write of the same file; and the file's text alone, written from the
// store beside the record codec's tree of it dumped.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>

#include "bench_support.h"
#include "core/fs.h"
#include "core/json_io.h"
#include "core/json_strict.h"
#include "telemetry/insights_store.h"

namespace {

namespace fs = std::filesystem;
using namespace quelby;

// The process id and the name keep concurrent runs and the two file benchmarks in separate
// folders. On Linux /dev/shm is held in memory, so where it exists the write and its syncs cost
// little disk time; otherwise the system's temporary folder is used.
fs::path bench_dir(const std::string& name) {
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path dir = base / fmt::format("quelby-bench-insights-{}-{}", ::getpid(), name);
  fs::create_directories(dir);
  return dir;
}

telemetry::InsightsData full_store() {
  telemetry::InsightsData d;
  // The middle part is a plain counter, not a month: "2025-000-01" up to "2025-419-01", which
  // gives 420 distinct day strings.
  for (int i = 0; i < 420; ++i) d.daily.push_back({fmt::format("2025-{:03}-01", i), 1234567ull + i, 321u + i});
  // The names run from "category-00" to "category-39", so the "category-07" recorded below is
  // already among them.
  for (int i = 0; i < 40; ++i) d.categories.push_back({fmt::format("category-{:02}", i), 98765ull + i, 4321u});
  for (std::size_t h = 0; h < 24; ++h) d.hours[h] = 100000 + h;
  d.profile = telemetry::VoiceProfile{"You speak plainly and warmly, with short sentences.", "ship it", "Mornings",
                                      "Code", 1772870400, 25000, 3};
  d.share_token = std::string(32, 'a');
  d.synced_version = 3;
  return d;
}

void prepare(const fs::path& dir) {
  telemetry::Insights insights([dir] { return std::optional<fs::path>(dir); });
  // The lock object must stay alive across save_locked, which is why it has a name: an unnamed
  // result would be released at the end of this line.
  auto held = insights.lock();
  (void)insights.save_locked(full_store());
}

void BM_RecordDictationIntoFullStore(benchmark::State& state) {
  const fs::path dir = bench_dir("record");
  prepare(dir);
  telemetry::Insights insights([dir] { return std::optional<fs::path>(dir); });
  // A day already present: the store keeps its size.
  for (auto _ : state) {
    // The same words, category and time go in on each pass, so passes differ only in the totals
    // they add to.
    auto st = insights.record_dictation(12, "category-07", 1772870400);
    if (!st) state.SkipWithError(st.error().message.c_str());
  }
  // Runs after the timed loop, so the cleanup is not in the figure.
  fs::remove_all(dir);
}
BENCHMARK(BM_RecordDictationIntoFullStore)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BareStrictParseAndAtomicWrite(benchmark::State& state) {
  const fs::path dir = bench_dir("bare");
  prepare(dir);
  // Read once before the loop: the baseline times only the parse and the write, and it writes back
  // this very text without serialising anything.
  const std::string text = core::read_file(dir / "insights.json").value();
  for (auto _ : state) {
    auto parsed = core::parse_strict(text);
    // Nothing uses the parsed tree, so without this the compiler could drop work whose cost is
    // being measured.
    benchmark::DoNotOptimize(parsed);
    auto st = core::write_file_atomic(dir / "insights.json", text);
    if (!st) state.SkipWithError(st.error().message.c_str());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_BareStrictParseAndAtomicWrite)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_WriteStoreText(benchmark::State& state) {
  const telemetry::InsightsData d = full_store();
  for (auto _ : state) benchmark::DoNotOptimize(telemetry::insights_to_text(d));
}
BENCHMARK(BM_WriteStoreText)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The bare baseline of the writer: the codec's tree of the same store dumped.
void BM_TreeDumpOnly(benchmark::State& state) {
  // The tree is built before the loop, so write_record is not timed here, whereas insights_to_text
  // above starts from the plain struct in each pass.
  const core::Json tree = core::write_record(full_store());
  for (auto _ : state) benchmark::DoNotOptimize(core::dump_pretty(tree));
}
BENCHMARK(BM_TreeDumpOnly)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  // The medians are looked up by name, so renaming a benchmark function means changing its string
  // here too.
  const double record = reporter.median_us("BM_RecordDictationIntoFullStore");
  const double bare = reporter.median_us("BM_BareStrictParseAndAtomicWrite");
  if (record > 0) {
    std::printf("record one dictation into a full insights.json: median %.1f us (target 2000 us: %s)\n", record,
                record <= 2000 ? "met" : "missed");
  }
  // Both medians must be positive, which also keeps the division defined. With 600 us against 500
  // us the ratio is 1.20 and counts as met; 610 us gives 1.22, missed.
  if (record > 0 && bare > 0) {
    std::printf("ratio to a bare strict parse plus atomic write (%.1f us): %.2f (target 1.20: %s)\n", bare,
                record / bare, record / bare <= 1.2 ? "met" : "missed");
  }
  const double write = reporter.median_us("BM_WriteStoreText"), dump = reporter.median_us("BM_TreeDumpOnly");
  if (write > 0 && dump > 0)
    std::printf("insights.json text written from the store: median %.1f us, the tree's dump of it %.1f us: %.2fx\n",
                write, dump, write / dump);
  return 0;
}
