// The enhancement guards' decision for a 300-word dictation against a
// 300-word reply (target: at most 200 us median): a faithful reply (the
// guards alone), and one that drops a prohibition in one sentence (guards,
// splice and the final check of the spliced text).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/log.h"
#include "llm/output_guards.h"

namespace {

// 18 sentences of 17 words.
std::string text(bool capitalised, int drop_not_in) {
  static const char* const kTopics[] = {"billing", "search", "upload", "login", "export", "sync", "mobile",
                                        "backup", "report", "invoice"};
  std::string out;
  for (int i = 0; i < 18; ++i) {
    const std::string topic = kTopics[i % 10];
    std::string s = capitalised ? "The " : "the ";
    s += topic + " team said we should " + (i == drop_not_in ? "" : "not ") + "ship the " + topic + " change before " +
         "the review on day " + std::to_string(i + 1) + (i == drop_not_in ? " today." : ".");
    out += (out.empty() ? "" : " ") + s;
  }
  return out;
}

void run(benchmark::State& state, const std::string& dictation, const std::string& reply) {
  // The warning lines of a rejection are not what is measured.
  quelby::core::log::Config config;
  config.filter = quelby::core::log::Filter(quelby::core::log::LevelFilter::Error);
  config.stderr_writer = [](std::string_view) {};
  quelby::core::log::install(std::make_shared<quelby::core::log::Logger>(std::move(config)));
  for (auto _ : state) {
    auto out = quelby::llm::llm_guard_enhancement_output(dictation, reply, "smart", "en");
    benchmark::DoNotOptimize(out);
  }
}

void BM_GuardsFaithfulReply(benchmark::State& state) { run(state, text(false, -1), text(true, -1)); }
void BM_GuardsAndSplice(benchmark::State& state) { run(state, text(false, -1), text(true, 7)); }

BENCHMARK(BM_GuardsFaithfulReply)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_GuardsAndSplice)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
