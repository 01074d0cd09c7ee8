// A quick command's answer time through the bridge (two I/O threads) while
// slow work started by other commands is in flight, beside the same command
// with nothing in flight: 3 process_meeting_recording against a cloud that
// answers each upload after 3 s, 5 suggest_meeting_title against a model
// that answers after 5 s, 2 calendar_export_backfill over 300 dated notes.
// Also how long the slow commands' own answers took. Counters in ms;
// x_idle is the quick command's time over its idle time.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/thread_started_road.h"
#include "bench_support.h"

namespace {

using namespace quelby;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// One quick call on a fresh connection; its round trip in ms (-1: no answer).
double quick_call(test::ThreadStartedRoad& road) {
  const auto t0 = Clock::now();
  auto c = road.send("is_meeting_active");
  if (!c) return -1;
  if (test::ThreadStartedRoad::answer(*c, std::chrono::seconds(120)).empty()) return -1;
  return ms_since(t0);
}

double idle_quick_ms() {
  static const double idle = [] {
    test::ThreadStartedRoad road;
    std::vector<double> t;
    for (int i = 0; i < 50; ++i) t.push_back(quick_call(road));
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  }();
  return idle;
}

enum class Load { Processing, Titles, Backfill };

void BM_QuickCommandUnderLoad(benchmark::State& state, Load load) {
  const double idle = idle_quick_ms();
  for (auto _ : state) {
    test::RoadSlowness slow;
    slow.cloud_delay = std::chrono::seconds(3);
    slow.model_delay = std::chrono::seconds(5);
    test::ThreadStartedRoad road(slow);
    std::vector<test::RawConnection> jobs;
    std::size_t expected_waiting = 0;
    if (load == Load::Processing) {
      for (const auto& id : road.seed_meetings(3)) {
        jobs.push_back(*road.send("process_meeting_recording",
                                  {{"meetingId", id}, {"mode", "cloud"}, {"separateTracks", false}}));
      }
      expected_waiting = 3;
    } else if (load == Load::Titles) {
      for (const auto& id : road.seed_meetings(5)) jobs.push_back(*road.send("suggest_meeting_title", {{"meetingId", id}}));
      expected_waiting = 5;
    } else {
      road.seed_dated_notes();
      for (int i = 0; i < 2; ++i) jobs.push_back(*road.send("calendar_export_backfill"));
    }
    const auto started = Clock::now();
    // Until the slow work is in flight (the fakes hold it), or a moment for
    // the back-fill, which has no fake in front of it.
    const auto until = started + std::chrono::seconds(2);
    while (expected_waiting > 0 && Clock::now() < until) {
      const std::size_t w = load == Load::Titles ? road.model_answer().waiting() : road.cloud_answer().waiting();
      if (w >= expected_waiting) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The slow commands' own answers, read as they come.
    std::vector<double> answers(jobs.size(), -1);
    {
      std::vector<std::jthread> readers;
      for (std::size_t i = 0; i < jobs.size(); ++i) {
        readers.emplace_back([&, i] {
          if (!test::ThreadStartedRoad::answer(jobs[i], std::chrono::seconds(120)).empty()) answers[i] = ms_since(started);
        });
      }
      std::vector<double> quick;
      for (int i = 0; i < 5; ++i) quick.push_back(quick_call(road));
      const double worst = *std::max_element(quick.begin(), quick.end());
      state.SetIterationTime(worst / 1000.0);
      state.counters["quick_first_ms"] = quick.front();
      state.counters["quick_max_ms"] = worst;
      state.counters["idle_ms"] = idle;
      state.counters["x_idle"] = idle > 0 ? worst / idle : 0;
    }
    state.counters["slow_answer_max_ms"] = *std::max_element(answers.begin(), answers.end());
    road.release();
  }
}

BENCHMARK_CAPTURE(BM_QuickCommandUnderLoad, three_process_meeting_recording, Load::Processing)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QuickCommandUnderLoad, five_suggest_meeting_title, Load::Titles)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QuickCommandUnderLoad, two_calendar_export_backfill, Load::Backfill)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
