// Embedded front end: key lookup (hit and miss) and serving the page
// (resolve the request target, decompress, build the headers).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench_support.h"
#include "commands/asset_serving.h"
#include "commands/embedded_assets.h"
#include "core/log.h"

namespace {

using quelby::commands::embedded_asset_table;

// Takes the first listed entry whose key ends in .js, so that the hit benchmark asks for a key the
// table holds; a table with no script gives "/index.html" instead.
std::string script_key() {
  for (const auto& e : embedded_asset_table().list())
    if (e.key.ends_with(".js")) return std::string(e.key);
  return "/index.html";
}

void BM_FindHit(benchmark::State& state) {
  const auto table = embedded_asset_table();
  // Found before the loop, so walking the list is not part of the timed lookup.
  const std::string key = script_key();
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.find(key));
  }
}
BENCHMARK(BM_FindHit)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_FindMiss(benchmark::State& state) {
  const auto table = embedded_asset_table();
  // Nothing checks that this key is absent: if the table ever held it, the benchmark would time a
  // hit.
  const std::string key = "/assets/Settings-BKVA2X1F.js";
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.find(key));
  }
}
BENCHMARK(BM_FindMiss)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ServePage(benchmark::State& state) {
  const auto table = embedded_asset_table();
  for (auto _ : state) {
    // The query string makes the target differ from a plain "/", so resolving it is part of the
    // timing, and the answer is built anew in each iteration.
    auto answer = quelby::commands::serve_embedded_asset(table, "/?token=abc&window=main", "http://127.0.0.1:4567");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ServePage)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_ServeRouteFallback(benchmark::State& state) {
  const auto table = embedded_asset_table();
  for (auto _ : state) {
    auto answer = quelby::commands::serve_embedded_asset(table, "/notes/123", "http://127.0.0.1:4567");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ServeRouteFallback)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // As in the program: debug lines (the fallback misses) are filtered out.
  quelby::core::log::Config config;
  config.filter = quelby::core::log::Filter(quelby::core::log::LevelFilter::Info);
  // Lines at info and above pass the filter but are dropped here, so they cost no terminal output
  // during the timings.
  config.stderr_writer = [](std::string_view) {};
  // Installed before run_with, so that the filter is already in force when the benchmarks run.
  quelby::core::log::install(std::make_shared<quelby::core::log::Logger>(std::move(config)));
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  const auto table = embedded_asset_table();
  std::printf("\nembedded table: %zu files, %zu compressed bytes\n", table.size(), table.compressed_bytes());
  // The medians are looked up by benchmark name, so renaming a function above means changing its
  // string here too.
  std::printf("lookup hit:  %.1f ns (median)\n", reporter.median_ns("BM_FindHit"));
  std::printf("lookup miss: %.1f ns (median)\n", reporter.median_ns("BM_FindMiss"));
  std::printf("serve page:  %.2f us (median)\n", reporter.median_us("BM_ServePage"));
  std::printf("serve route: %.2f us (median, three fallbacks)\n", reporter.median_us("BM_ServeRouteFallback"));
  return 0;
}
