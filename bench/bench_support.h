#pragma once
// Shared by the benchmark programs: a console reporter that also keeps the
// median of each repeated benchmark, so main() can print targets and ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::bench {

// The middle value (the mean of the two middle ones for an even count); 0 for none.
inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

class MedianReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (median) median_ns_[r.run_name.function_name] = r.GetAdjustedRealTime() * to_ns(r.time_unit);
      // The median when the run was repeated, else the single run.
      auto key = std::make_pair(r.run_name.function_name, r.threads);
      if (r.run_type == Run::RT_Iteration && medians_.contains(key)) continue;
      if (r.run_type == Run::RT_Iteration || median) {
        for (const auto& [name, c] : r.counters) counters_[key][name] = c.value;
        if (median) medians_.insert(key);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // A counter of the benchmark run with `threads` threads: the median of the
  // repetitions, or the one run. 0 when it did not run.
  double median_counter(const std::string& name, int threads, const std::string& counter) const {
    auto it = counters_.find(std::make_pair(name, static_cast<std::int64_t>(threads)));
    if (it == counters_.end()) return 0.0;
    auto c = it->second.find(counter);
    return c == it->second.end() ? 0.0 : c->second;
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
  std::map<std::pair<std::string, std::int64_t>, std::map<std::string, double>> counters_;
  std::set<std::pair<std::string, std::int64_t>> medians_;
};

// A fresh folder under the temporary folder, removed with all it holds when
// the object goes: a benchmark leaves nothing behind. As a function-local
// static it goes at exit, std::exit included.
class TempDir {
public:
  explicit TempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// This thread's CPU time, for measures taken in turns on a loaded machine.
inline double thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The three load averages of /proc/loadavg, for the figures' context.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A new modification time, so a store's next load reads the file again.
inline void touch(const std::filesystem::path& path) {
  static long n = 0;
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000 + ++n, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Prints benchmark `a`'s median against the bare baseline `b`'s, in ms,
// with their ratio and its target; nothing when either did not run.
inline void print_ratio_ms(const MedianReporter& r, const char* what, const char* a, const char* b, double target) {
  const double x = r.median_ns(a), y = r.median_ns(b);
  if (x > 0 && y > 0) {
    std::printf("%s: %.2f ms vs bare %.2f ms, ratio %.2f (target <= %.1f)\n", what, x / 1e6, y / 1e6, x / y, target);
  }
}

// Calls `fn` with the /proc folder of each of this process's threads whose
// name begins with `prefix`.
template <class Fn>
void for_each_thread(const std::string& prefix, Fn&& fn) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with(prefix)) fn(task.path());
  }
}

// CPU time, in nanoseconds, that this process's threads whose name begins
// with `prefix` have run (the kernel's count in /proc/self/task/*/schedstat),
// so a server's own cost per call can be told from its clients'.
inline double threads_cpu_ns(const std::string& prefix) {
  double total = 0;
  for_each_thread(prefix, [&](const std::filesystem::path& task) {
    std::ifstream stat(task / "schedstat");
    double ran = 0;
    if (stat >> ran) total += ran;
  });
  return total;
}

// Context switches, voluntary and not, of those threads (the kernel's
// counts in /proc/self/task/*/status).
inline double threads_context_switches(const std::string& prefix) {
  double total = 0;
  for_each_thread(prefix, [&](const std::filesystem::path& task) {
    std::ifstream status(task / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        total += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
    }
  });
  return total;
}

// A field of /proc/<pid>/status in KiB ("VmRSS:", "VmHWM:"); 0 when it is
// not there.
inline long proc_status_kib(const char* field, const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  const std::string_view want(field);
  while (std::getline(in, line))
    if (line.starts_with(want)) return std::strtol(line.c_str() + want.size(), nullptr, 10);
  return 0;
}

// Starts a process's peak resident size (VmHWM) afresh at its size now.
inline bool reset_peak_rss(const std::string& pid = "self") {
  std::ofstream out("/proc/" + pid + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Runs every registered benchmark through a MedianReporter.
inline void run_with(MedianReporter& reporter, int& argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}

}  // namespace quelby::bench
