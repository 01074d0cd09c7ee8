// Reading a full settings.json (every key, 500 dictionary entries, 100
// snippets) into the record, against a bare nlohmann::json::parse of the
// same text. Medians over repetitions, then the ratio.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <string>

#include "settings/settings_reader.h"
#include "settings/settings_writer.h"

namespace {

using quelby::settings::AppSettings;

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
  const std::string& t = text();
  for (auto _ : state) {
    auto r = quelby::settings::app_settings_from_text(t);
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
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

// Keeps the median of each benchmark for the ratio line.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("settings.json: %zu bytes\n", text().size());
  auto r = reporter.medians_.find("BM_SettingsRead");
  auto p = reporter.medians_.find("BM_BareParse");
  if (r != reporter.medians_.end() && p != reporter.medians_.end() && p->second > 0)
    std::printf("median read: %.1f us, median bare parse: %.1f us, ratio read/parse: %.2f (target <= 1.5)\n",
                r->second, p->second, r->second / p->second);
  return 0;
}
