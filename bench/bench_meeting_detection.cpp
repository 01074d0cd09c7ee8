// Meeting detection and the provider list, each beside its bare baseline:
// one detection pass with 200 dismissed names and a full queue of held-back
// signals (target at most 1 ms) against the bare comparison of those names;
// the strict reading of a 1 MB provider list (target within 2x) against a
// bare nlohmann parse of the same text.
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "account/recording_providers.h"
#include "bench_support.h"
#include "core/text.h"
#include "host/shell.h"
#include "meeting/meeting_state.h"
#include "meeting/detect/detection_loop.h"

namespace {

using namespace quelby;

// Two benchmark pairs share one process, and main looks up their medians by name to print a ratio
// for each pair. The detection side starts a host app on its own thread, then refills the
// detector's queue with the clock stopped and times one pass over it. The bare comparison takes
// its names from the same builder as the detector's state, and both JSON benchmarks read one
// shared text, so each pair works on equal input.
constexpr int kDismissed = 200;

// The index makes every key distinct, so the map holds exactly 200 entries. None contains "Zoom
// Meeting" or is contained in it, so a scan finds no match to end it early.
std::map<std::string, meeting::Instant> dismissed_names() {
  std::map<std::string, meeting::Instant> out;
  for (int i = 0; i < kDismissed; ++i) out["Conference Tool Number " + std::to_string(i)] = {};
  return out;
}

// The hooks and dismissed names are set before the app is built and its loop starts, so the loop's
// thread never sees them half filled. That thread captures this, so a Shell has to stay at the
// address where it was built.
struct Shell {
  std::unique_ptr<host::App> app;
  std::jthread loop;
  std::shared_ptr<meeting::MeetingState> state = std::make_shared<meeting::MeetingState>();
  Shell() {
    // The focused app is a fixed name and every app counts as a meeting app, so these two answers
    // don't depend on the desktop the benchmark runs on.
    state->hooks.focused_app = [](const host::AppHandle&) { return std::optional<std::string>("Zoom Meeting"); };
    state->hooks.is_meeting_app = [](const host::AppHandle&, std::string_view) { return true; };
    state->dismissed_meeting_apps.set(dismissed_names());
    auto built = host::ShellBuilder().manage(state).build();
    if (!built) std::abort();
    app = std::make_unique<host::App>(std::move(*built));
    loop = std::jthread([this] { (void)app->run(); });
  }
  ~Shell() {
    // The exit request has to come before the join, which waits for run() to return.
    app->handle().exit(0);
    loop.join();
  }
};

void BM_DetectionPass(benchmark::State& state) {
  Shell shell;
  const host::AppHandle h = shell.app->handle();
  meeting::MeetingDetector& d = *shell.state->meeting_detector;
  const meeting::DetectionLinks links = meeting::detection_links(h, *shell.state);
  meeting::DetectionPassMemory memory;
  for (auto _ : state) {
    state.PauseTiming();
    {
      // The queue is emptied and filled to its cap again, so each pass starts with the same load
      // whatever the last one left behind. The inner scope releases the mutex before the pass
      // begins.
      std::lock_guard lock(d.pending.mutex);
      d.pending.value.clear();
      for (std::size_t i = 0; i < meeting::kMeetingPendingCap; ++i) {
        d.pending.value.push_back({std::nullopt, std::nullopt, d.now(), meeting::MeetingSignalSource::MicActivity});
      }
    }
    // A suggestion recorded by one pass would otherwise still be there for the next.
    d.last_suggestion.set(std::nullopt);
    state.ResumeTiming();
    meeting::meeting_detection_pass(*shell.state, links, memory);
  }
}

void BM_BareDismissedCompare(benchmark::State& state) {
  const auto names = dismissed_names();
  for (auto _ : state) {
    const std::string focused = core::text::to_lower_or_same("Zoom Meeting");
    bool hit = false;
    for (const auto& [name, when] : names) {
      const std::string d = core::text::to_lower_or_same(name);
      // No name matches, so hit stays false and both searches run for all 200 names; a match would
      // skip them for the rest.
      hit = hit || focused.find(d) != std::string::npos || d.find(focused) != std::string::npos;
    }
    benchmark::DoNotOptimize(hit);
  }
}

const std::string& provider_list() {
  static const std::string text = [] {
    std::string s = "[";
    // The size is tested before each entry is added, so the text ends just past 1,048,576 bytes,
    // by at most one entry and the closing bracket.
    for (int i = 0; s.size() < (std::size_t{1} << 20); ++i) {
      if (i) s += ',';
      s += R"({"id":"provider-)" + std::to_string(i) +
           R"(","label":"Managed speech provider","streaming_capable":true,"auth_mode":"managed",)"
           R"("default_model":"model-v2","disabled_reason":null})";
    }
    return s + "]";
  }();
  return text;
}

void BM_ProviderListRead(benchmark::State& state) {
  for (auto _ : state) {
    auto list = account::read_meeting_recording_providers(provider_list());
    benchmark::DoNotOptimize(list);
  }
}

void BM_BareJsonParse(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(provider_list());
    benchmark::DoNotOptimize(j);
  }
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_DetectionPass)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareDismissedCompare)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_ProviderListRead)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareJsonParse)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  std::printf("load average %s\n", quelby::bench::load_average().c_str());
  const double pass = reporter.median_us("BM_DetectionPass"), bare = reporter.median_us("BM_BareDismissedCompare");
  // The line is printed only when both medians are positive, which also keeps the division from a
  // zero baseline.
  if (pass > 0 && bare > 0) {
    std::printf("one detection pass (200 dismissed names, full queue): %.1f us vs bare name comparison %.1f us, "
                "ratio %.2f (target at most 1000 us)\n",
                pass, bare, pass / bare);
  }
  const double read = reporter.median_us("BM_ProviderListRead"), parse = reporter.median_us("BM_BareJsonParse");
  // Medians are read in microseconds whatever unit the benchmark displays, so 12,000 is divided by
  // 1e3 and printed as 12.00 ms.
  if (read > 0 && parse > 0) {
    std::printf("strict read of a 1 MB provider list: %.2f ms vs bare parse %.2f ms, ratio %.2f (target at most 2)\n",
                read / 1e3, parse / 1e3, read / parse);
  }
  return 0;
}
