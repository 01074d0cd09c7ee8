// Command-name lookup among the table's names: hits over every name, and
// misses (other names of valid lengths, near misses and lengths outside the
// range). Target: at most 50 ns median per lookup.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "commands/command_table.h"

namespace {

std::vector<std::string> hits() {
  std::vector<std::string> out;
  for (const auto& row : quelby::commands::command_rows()) out.emplace_back(row.name);
  return out;
}

std::vector<std::string> misses() {
  std::vector<std::string> out;
  for (const auto& row : quelby::commands::command_rows()) {
    std::string near(row.name);
    near.back() = near.back() == 'x' ? 'y' : 'x';  // same length, last byte off
    out.push_back(near);
    out.push_back(std::string(row.name) + "_");  // one byte longer
  }
  out.emplace_back("get_car");
  out.emplace_back(std::string(39, 'a'));
  return out;
}

void run(benchmark::State& state, const std::vector<std::string>& names) {
  std::size_t found = 0;
  for (auto _ : state) {
    for (const auto& n : names) {
      auto i = quelby::commands::command_index(n);
      benchmark::DoNotOptimize(i);
      found += i.has_value();
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
  state.counters["ns_per_lookup"] = benchmark::Counter(
      static_cast<double>(state.iterations() * names.size()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

const std::vector<std::string> kHits = hits();
const std::vector<std::string> kMisses = misses();

void BM_LookupHits(benchmark::State& state) { run(state, kHits); }
void BM_LookupMisses(benchmark::State& state) { run(state, kMisses); }

BENCHMARK(BM_LookupHits)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_LookupMisses)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  const double hit = reporter.median_ns("BM_LookupHits") / static_cast<double>(kHits.size());
  const double miss = reporter.median_ns("BM_LookupMisses") / static_cast<double>(kMisses.size());
  std::printf("command lookup, median per name: hits %.1f ns, misses %.1f ns (target <= 50 ns)\n", hit, miss);
  return 0;
}
