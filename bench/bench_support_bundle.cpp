// The support bundle for "last_10_minutes" over 200 MB of older daily log
// files and today's file, next to a bare read of today's file line by line.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "core/time.h"
#include "telemetry/support_diagnostics.h"

namespace {

namespace fs = std::filesystem;
using namespace quelby;

// Times collecting a ten-minute support bundle from a folder of large old logs, with a plain line
// read of today's log as the yardstick. This folder is created on the first call and shared by the
// log writer, the collector's options and the baseline. It sits in /dev/shm where that exists, so
// the logs are held in memory and disk speed matters little. main() writes the logs before the
// runs and removes the folder at the end.
const fs::path& bench_root() {
  static const fs::path dir = [] {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path d = base / fmt::format("quelby-bench-bundle-{}", ::getpid());
    fs::create_directories(d / "logs");
    return d;
  }();
  return dir;
}

// The first ten characters of an RFC 3339 time are the date, giving a name such as
// "debug.2026-01-20", the same pattern as the older files.
std::string today_file() {
  const auto now = std::chrono::system_clock::now();
  return "debug." + core::format_rfc3339_seconds(now).substr(0, 10);
}

void prepare() {
  const fs::path logs = bench_root() / "logs";
  const std::string old_line = "2026-01-01T10:00:00.000000Z  INFO quelby::app: an older line of the log " +
                               std::string(60, 'x') + "\n";
  // Grown by whole lines until it reaches 1 MiB, so repeating it never splits a line.
  std::string block;
  while (block.size() < (1u << 20)) block += old_line;
  for (int f = 0; f < 20; ++f) {
    std::ofstream out(logs / fmt::format("debug.2026-01-{:02}", f + 1), std::ios::binary);
    for (int i = 0; i < 10; ++i) out << block;  // 10 MiB each, 200 MiB in all
  }
  // Today: 20,000 lines of the last hour, one a fifth of a second.
  std::ofstream today(logs / today_file(), std::ios::binary);
  // One reading of the clock for all lines keeps them evenly spaced. Counting down writes the
  // oldest first: 20,000 × 180 ms is one hour ago, and the last line is 180 ms old. About 3,333 of
  // them fall within ten minutes.
  const auto now = std::chrono::system_clock::now();
  for (int i = 20000; i > 0; --i) {
    today << core::format_rfc3339_micros(now - std::chrono::milliseconds(i * 180))
          << "  INFO quelby::dictation: finished a dictation words=12 latency_ms=340\n";
  }
}

telemetry::SupportDiagnosticsOptions options() {
  telemetry::SupportDiagnosticsOptions o;
  // Hands over the folder above "logs", not "logs" itself.
  o.config_dir = [] { return std::optional<fs::path>(bench_root()); };
  return o;
}

void BM_SupportBundleLast10Minutes(benchmark::State& state) {
  for (auto _ : state) {
    auto b = telemetry::support_diagnostics_collect(telemetry::DiagnosticRange::Last10Minutes, options());
    if (!b) state.SkipWithError(b.error().message.c_str());
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_SupportBundleLast10Minutes)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BareReadOfTodaysFile(benchmark::State& state) {
  for (auto _ : state) {
    std::ifstream in(bench_root() / "logs" / today_file(), std::ios::binary);
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) n += line.size();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_BareReadOfTodaysFile)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Peak resident set (VmHWM) in KiB.
long peak_kib() { return bench::proc_status_kib("VmHWM:"); }

}  // namespace

int main(int argc, char** argv) {
  prepare();
  // Read after prepare(), so the memory for writing the logs is already in this figure. The peak
  // never falls by itself, so any rise afterwards comes from the runs.
  const long before = peak_kib();
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  const long after = peak_kib();
  const double bundle = reporter.median_ns("BM_SupportBundleLast10Minutes") / 1e6;
  const double bare = reporter.median_ns("BM_BareReadOfTodaysFile") / 1e6;
  if (bundle > 0) {
    std::printf("support bundle, last 10 minutes over 200 MiB of older logs: median %.1f ms (target 200 ms: %s)\n",
                bundle, bundle <= 200 ? "met" : "missed");
  }
  // Needs both medians. A filter that leaves one benchmark out gives 0 for it, and the ratio would
  // mean nothing.
  if (bundle > 0 && bare > 0) std::printf("ratio to a bare line read of today's file (%.1f ms): %.2f\n", bare, bundle / bare);
  std::printf("peak resident set: %.1f MiB before the runs, %.1f MiB after (cap 0.25 MB of text)\n", before / 1024.0,
              after / 1024.0);
  // With an error_code, a failed removal is ignored rather than thrown.
  std::error_code ec;
  fs::remove_all(bench_root(), ec);
  return 0;
}
