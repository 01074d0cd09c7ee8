// Reading a full settings.json (every key, 500 dictionary entries, 100
// snippets) into the record, against a bare nlohmann::json::parse of the
// same text. Medians over repetitions, then the ratio.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <string>

#include "settings/settings_reader.h"
#include "settings/settings_writer.h"

namespace {

using quelby::settings::AppSettings;

// Times the settings reader and a plain nlohmann parse over one and the same text. The text comes
// from the program's own writer in its file form, made from a default record with added entries,
// and is kept for the whole run. The ratio is worked out from the two medians after the benchmarks
// have ended.
std::string make_text() {
  AppSettings s = quelby::settings::app_settings_default();
  for (int i = 0; i < 500; ++i)
    s.custom_dictionary.push_back({"mispeling " + std::to_string(i), "misspelling " + std::to_string(i)});
  for (int i = 0; i < 100; ++i)
    s.snippets.push_back({";sig" + std::to_string(i), "Kind regards,\nA. Person \u00e9 " + std::to_string(i)});
  auto text = quelby::settings::app_settings_to_file_json(s);
  if (!text) std::abort();
  return *text;
}

const std::string& text() {
  static const std::string t = make_text();
  return t;
}

void BM_SettingsRead(benchmark::State& state) {
  // Taken before the loop, so that the first call's work of making the text is not timed.
  const std::string& t = text();
  for (auto _ : state) {
    auto r = quelby::settings::app_settings_from_text(t);
    // A failed read marks the run as an error, so a quick rejection cannot pass for a fast read.
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_SettingsRead)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_BareParse(benchmark::State& state) {
  const std::string& t = text();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(t);
    benchmark::DoNotOptimize(j);
  }
  // Uses the same byte count as the reader's benchmark, so the two throughputs compare directly.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  std::printf("settings.json: %zu bytes\n", text().size());
  const double r = reporter.median_us("BM_SettingsRead");
  const double p = reporter.median_us("BM_BareParse");
  // Prints nothing unless both medians are positive. 150 us against 100 us gives 1.50, just within
  // the target.
  if (r > 0 && p > 0)
    std::printf("median read: %.1f us, median bare parse: %.1f us, ratio read/parse: %.2f (target <= 1.5)\n", r, p,
                r / p);
  return 0;
}
