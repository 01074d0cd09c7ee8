// Cost of one log line with redaction, against the same line without it.
// Target: at most 2 us median for a 200-byte message holding two secrets.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/log_safety.h"

namespace {

using quelby::core::log::Clock;
using quelby::core::log::Level;

// 200 bytes: a bearer credential and a key=value secret among ordinary text.
std::string message() {
  std::string m =
      "cloud sync failed: status 401 after retry 3 of 5, reply said Bearer abcdefghijklmnopqrstuv was refused "
      "and password=hunter2hunter2 was not accepted for account 42; will try again in 30 seconds ok";
  // Pads with dots or cuts, so the message is exactly 200 bytes whatever the length of the text
  // above.
  m.resize(200, '.');
  return m;
}

// A constant time, so that every benchmark here formats the same timestamp and reading the clock
// is not part of the cost.
const Clock::time_point kTime = Clock::time_point(std::chrono::microseconds(1'740'816'902'123'456));

void BM_LineWithRedaction(benchmark::State& state) {
  const std::string msg = message();
  for (auto _ : state) {
    // Redaction gives a string of its own, which is then formatted. All else equals
    // BM_LineWithoutRedaction, so the gap between the two is the cost of redaction.
    const std::string redacted = quelby::core::redact_secrets(msg);
    std::string line = quelby::core::log::format_line(kTime, Level::Warn, "quelby_lib::cloud", redacted);
    benchmark::DoNotOptimize(line);
  }
}

void BM_LineWithoutRedaction(benchmark::State& state) {
  const std::string msg = message();
  for (auto _ : state) {
    std::string line = quelby::core::log::format_line(kTime, Level::Warn, "quelby_lib::cloud", msg);
    benchmark::DoNotOptimize(line);
  }
}

// The whole facility path: redaction, formatting, one write (to a no-op).
void BM_LoggerWrite(benchmark::State& state) {
  // The filter lets Info and above through, so the Warn lines below are not dropped early and take
  // the full path.
  quelby::core::log::Config c;
  c.filter = quelby::core::log::Filter(quelby::core::log::LevelFilter::Info);
  c.clock = [] { return kTime; };
  c.stderr_writer = [](std::string_view bytes) { benchmark::DoNotOptimize(bytes.data()); };
  quelby::core::log::Logger logger(std::move(c));
  const std::string msg = message();
  for (auto _ : state) logger.write(Level::Warn, "quelby_lib::cloud", msg);
}

// With an odd number of repetitions the median is one of the measured values.
constexpr int kRepetitions = 9;
BENCHMARK(BM_LineWithRedaction)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_LineWithoutRedaction)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_LoggerWrite)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  // The names must match the benchmark functions, as the medians are looked up by them once the
  // run is over.
  const auto with = reporter.median_ns("BM_LineWithRedaction");
  const auto without = reporter.median_ns("BM_LineWithoutRedaction");
  // Both medians are needed: a run filtered down to one of them prints no summary, and the ratio
  // below does not divide by zero.
  if (with > 0 && without > 0) {
    std::printf("log line with redaction of a 200-byte message with two secrets: %.0f ns median (target 2000 ns)\n",
                with);
    std::printf("same line without redaction: %.0f ns median; ratio %.1fx\n", without, with / without);
    std::printf("full logger write: %.0f ns median\n", reporter.median_ns("BM_LoggerWrite"));
  }
  return 0;
}
