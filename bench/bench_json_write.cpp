// Atomic JSON write of a ~100 KB document (temp sibling, fsync, rename,
// folder fsync) against a plain std::ofstream write of the same text.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/json_io.h"

namespace {

namespace fs = std::filesystem;
using quelby::core::Json;

// Adds notes until the array alone, indented by 2, reaches 102,400 bytes, so it ends at most one
// note beyond that. The array is dumped again before each note, which is slow but happens outside
// the timed loops.
Json make_document() {
  Json doc;
  doc["schema_version"] = 3;
  Json notes = Json::array();
  for (int i = 0; notes.dump(2).size() < 100 * 1024; ++i) {
    Json n;
    // Counting up from 100000000000 keeps the last group at twelve digits, so the ids are equally
    // long.
    n["id"] = "3f1c2a9e-0b7d-4c1e-9a55-" + std::to_string(100000000000 + i);
    n["title"] = "Meeting notes " + std::to_string(i);
    n["body"] = std::string(300, static_cast<char>('a' + i % 26));
    n["created_at"] = "2025-03-01T08:15:02.123Z";
    n["tags"] = Json::array({"work", "weekly"});
    n["pinned"] = i % 5 == 0;
    n["word_count"] = 57 + i;
    notes.push_back(std::move(n));
  }
  doc["notes"] = std::move(notes);
  return doc;
}

// Built on the first call and then shared, so both benchmarks and the size line in main use the
// same document.
const Json& document() {
  static const Json doc = make_document();
  return doc;
}

fs::path bench_dir() {
  static const fs::path dir = [] {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string rather than
    // a temporary path's text.
    std::string tmpl = (fs::temp_directory_path() / "quelby-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

void BM_AtomicJsonWrite(benchmark::State& state) {
  const Json& doc = document();
  const fs::path path = bench_dir() / "atomic.json";
  for (auto _ : state) {
    auto st = quelby::core::write_json_atomic(path, doc);
    if (!st) state.SkipWithError(st.error().message.c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.dump(2).size()));
}
BENCHMARK(BM_AtomicJsonWrite)->Unit(benchmark::kMicrosecond);

void BM_PlainOfstreamWrite(benchmark::State& state) {
  const Json& doc = document();
  const fs::path path = bench_dir() / "plain.json";
  for (auto _ : state) {
    // Dumped inside the loop because write_json_atomic also starts from the document, not from
    // ready text.
    std::string text = doc.dump(2);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so the check below also sees a write that fails only at that
    // point.
    out.close();
    if (!out) state.SkipWithError("ofstream write failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.dump(2).size()));
}
BENCHMARK(BM_PlainOfstreamWrite)->Unit(benchmark::kMicrosecond);

// Keeps the time per iteration of each benchmark for the ratio line.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  // A later run of the same name replaces the earlier time. The stored time is in the benchmark's
  // own unit, microseconds for both, which the "us" in main relies on. The base call still prints
  // the usual table.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.iterations > 0)
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("document: %zu bytes\n", document().dump(2).size());
  auto a = reporter.times_.find("BM_AtomicJsonWrite");
  auto p = reporter.times_.find("BM_PlainOfstreamWrite");
  // A benchmark left out by a filter, or one that failed, has no entry, and then no ratio is
  // printed.
  if (a != reporter.times_.end() && p != reporter.times_.end() && p->second > 0)
    std::printf("atomic write: %.1f us, plain ofstream write: %.1f us, ratio atomic/plain: %.2f\n",
                a->second, p->second, a->second / p->second);
  // With an error code, a failed removal does not throw at the end of the run.
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
