// The start-up repair of the lifetime statistics from the daily log files:
// 30 files of 50,000 lines each in the program's own line format, among them
// the back-fill lines it looks for. Target: at least 1,000,000 lines per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "bench_support.h"
#include "core/log.h"
#include "host/keyring.h"
#include "settings/lifetime_stats.h"
#include "settings/settings_store.h"

namespace {

namespace fs = std::filesystem;
namespace qlog = quelby::core::log;
namespace st = quelby::settings;

constexpr int kFiles = 30;
constexpr int kLinesPerFile = 50'000;

// Keeps settings.json in memory: the benchmark measures the log reading.
class MemoryFiles final : public st::SettingsFiles {
public:
  quelby::core::Result<bool> exists(const fs::path&) override { return !bytes_.empty(); }
  quelby::core::Result<std::string> read(const fs::path&) override { return bytes_; }
  quelby::core::Status write_atomic(const fs::path&, std::string_view bytes) override {
    bytes_ = bytes;
    return {};
  }

private:
  std::string bytes_;
};

// A day of ordinary lines with two back-fill lines in it, as the logger writes them.
void write_day(const fs::path& file, int day) {
  const auto start = qlog::Clock::time_point(std::chrono::seconds(1'740'787'200 + day * 86'400));
  const char* targets[] = {"quelby", "quelby::dictation", "quelby_lib::cloud", "quelby::overlay", "quelby::notes"};
  const char* messages[] = {
      "[Quelby] Hotkey: START recording",
      "[Quelby] Recording started OK",
      "[Quelby] Dictation start latency: 41ms (dispatch → Listening)",
      "sync cycle finished: 3 notes pushed, 0 pulled, cursor 1740787200123",
      "[Quelby] Focused app: notepad (category: document-editor, paste_category: document-editor)",
  };
  std::string text;
  text.reserve(static_cast<std::size_t>(kLinesPerFile) * 120);
  for (int i = 0; i < kLinesPerFile; ++i) {
    const auto t = start + std::chrono::milliseconds(i * 1700);
    if (i == kLinesPerFile / 3 || i == 2 * kLinesPerFile / 3) {
      text += qlog::format_line(t, qlog::Level::Info, "quelby",
                               fmt::format("[Quelby] Backfilled lifetime stats from history: {} words across {} "
                                           "dictations",
                                           1000 + day * 10 + i % 7, 40 + day));
    } else {
      text += qlog::format_line(t, i % 11 == 0 ? qlog::Level::Warn : qlog::Level::Info, targets[i % 5], messages[i % 5]);
    }
    text += '\n';
  }
  std::ofstream(file, std::ios::binary) << text;
}

struct LogFolder {
  fs::path dir;
  LogFolder() {
    dir = fs::temp_directory_path() / ("quelby-bench-backfill-" + std::to_string(::getpid()));
    fs::create_directories(dir / "logs");
    // The store's save makes its configuration folder: this one, not the user's.
    ::setenv("QUELBY_CONFIG_DIR", dir.c_str(), 1);
    for (int d = 0; d < kFiles; ++d) {
      write_day(dir / "logs" / fmt::format("debug.2025-03-{:02}", d + 1), d);
    }
  }
  ~LogFolder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

LogFolder& folder() {
  static LogFolder f;
  return f;
}

void BM_LifetimeStatsLogRepair(benchmark::State& state) {
  const auto& dir = folder().dir;
  st::SettingsStoreOptions o;
  o.keyring = std::make_shared<quelby::host::MemoryKeyring>();
  o.files = std::make_shared<MemoryFiles>();
  o.sleep = [](std::chrono::milliseconds) {};
  st::SettingsStore store(std::move(o));
  // Totals above every logged back-fill: each run reads every file, saves nothing.
  auto s = store.settings_snapshot();
  s.lifetime_words = 10'000'000;
  s.lifetime_dictations = 100'000;
  (void)store.save_settings(s);
  for (auto _ : state) {
    benchmark::DoNotOptimize(st::lifetime_stats_log_repair_run(store, {dir}));
  }
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(kFiles) * kLinesPerFile,
                                                     benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_LifetimeStatsLogRepair)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  const double ms = reporter.median_ns("BM_LifetimeStatsLogRepair") / 1e6;
  if (ms > 0) {
    const double lines = static_cast<double>(kFiles) * kLinesPerFile;
    std::printf("lifetime statistics back-fill from %d log files of %d lines: %.0f ms median, %.0f lines/s "
                "(target 1000000 lines/s)\n",
                kFiles, kLinesPerFile, ms, lines / (ms / 1e3));
  }
  return 0;
}
