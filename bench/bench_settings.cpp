// Writing a full settings record (every key, 500 dictionary entries, 100
// snippets) against a bare nlohmann dump of the same document: compact text
// (the get_settings reply) and pretty text (settings.json). Medians over
// repetitions, then the ratios. The read half is bench_settings_read.cpp.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "settings/settings_writer.h"

namespace {

using quelby::settings::AppSettings;

// Times the settings writer beside nlohmann on one document, so the two ratios compare serialising
// and nothing else. The record is built once and kept, and the tree is parsed from the writer's
// own compact output, which gives both sides the same content. The key matcher and the conversion
// to a value are timed too but enter no ratio. The medians are looked up by benchmark name, so the
// names given to print_ratio must match the registered functions.
AppSettings make_record() {
  AppSettings s = quelby::settings::app_settings_default();
  for (int i = 0; i < 500; ++i)
    s.custom_dictionary.push_back({"mispeling " + std::to_string(i), "misspelling " + std::to_string(i)});
  for (int i = 0; i < 100; ++i)
    s.snippets.push_back({";sig" + std::to_string(i), "Kind regards,\nA. Person \u00e9 " + std::to_string(i)});
  s.whisper_energy_gate = 0.3f;
  return s;
}

const AppSettings& record() {
  static const AppSettings s = make_record();
  return s;
}

// The same document as a tree, keys in field order.
const nlohmann::ordered_json& tree() {
  // Built on the first call and kept. A failing writer aborts the run, since there would be no
  // document to compare with. A plain nlohmann::json would sort the keys by name, so its dump
  // would come out in another order.
  static const nlohmann::ordered_json t = [] {
    auto text = quelby::settings::app_settings_to_json(record());
    if (!text) std::abort();
    return nlohmann::ordered_json::parse(*text);
  }();
  return t;
}

void BM_SettingsToJson(benchmark::State& state) {
  for (auto _ : state) {
    auto text = quelby::settings::app_settings_to_json(record());
    benchmark::DoNotOptimize(text);
  }
}

void BM_BareDumpCompact(benchmark::State& state) {
  // Fetched ahead of the loop, so that writing and parsing the document is not timed.
  const auto& t = tree();
  for (auto _ : state) {
    std::string text = t.dump();
    benchmark::DoNotOptimize(text);
  }
}

void BM_SettingsToFileJson(benchmark::State& state) {
  for (auto _ : state) {
    auto text = quelby::settings::app_settings_to_file_json(record());
    benchmark::DoNotOptimize(text);
  }
}

void BM_BareDumpPretty(benchmark::State& state) {
  const auto& t = tree();
  for (auto _ : state) {
    std::string text = t.dump(2);
    benchmark::DoNotOptimize(text);
  }
}

void BM_SettingsToValue(benchmark::State& state) {
  for (auto _ : state) {
    auto value = quelby::settings::app_settings_to_value(record());
    benchmark::DoNotOptimize(value);
  }
}

// All 216 keys and as many unknown ones through the key matcher.
void BM_FieldForKey(benchmark::State& state) {
  std::vector<std::string> keys;
  for (const auto& f : quelby::settings::kSettingsFields) {
    keys.emplace_back(f.key);
    // The near miss spells out a whole real key and differs only by the extra last letter.
    keys.push_back(std::string(f.key) + "x");
  }
  for (auto _ : state)
    for (const auto& k : keys) benchmark::DoNotOptimize(quelby::settings::app_settings_field_for_key(k));
  // Counts single lookups, not passes over the list: n fields make 2n lookups per iteration.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(BM_FieldForKey);

// With an odd count the median is one of the measured values, here the fifth of nine.
constexpr int kRepetitions = 9;
BENCHMARK(BM_SettingsToJson)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareDumpCompact)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_SettingsToFileJson)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareDumpPretty)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_SettingsToValue)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void print_ratio(const quelby::bench::MedianReporter& r, const char* label, const char* ours, const char* bare) {
  const double a = r.median_us(ours), b = r.median_us(bare);
  // Both medians must be positive, which also keeps the division away from zero. 120 us against
  // 100 us prints 1.20, just within the target.
  if (a > 0 && b > 0)
    std::printf("%s: writer %.1f us, bare dump %.1f us, ratio %.2f (target <= 1.20)\n", label, a, b, a / b);
}

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  std::printf("record text: %zu bytes\n", tree().dump().size());
  print_ratio(reporter, "compact", "BM_SettingsToJson", "BM_BareDumpCompact");
  print_ratio(reporter, "pretty", "BM_SettingsToFileJson", "BM_BareDumpPretty");
  return 0;
}
