#pragma once
// Shared by the benchmark programs: a console reporter that also keeps the
// median of each repeated benchmark, so main() can print targets and ratios.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace quelby::bench {

class MedianReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        median_ns_[r.run_name.function_name] = r.GetAdjustedRealTime() * to_ns(r.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }
  // 0 when the benchmark did not run (filtered out, or failed).
  double median_ns(const std::string& name) const {
    auto it = median_ns_.find(name);
    return it == median_ns_.end() ? 0.0 : it->second;
  }
  double median_us(const std::string& name) const { return median_ns(name) / 1e3; }

private:
  static double to_ns(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1.0;
    }
  }
  std::map<std::string, double> median_ns_;
};

// Runs every registered benchmark through a MedianReporter.
inline void run_with(MedianReporter& reporter, int& argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}

}  // namespace quelby::bench
