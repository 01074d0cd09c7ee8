// The MEETING CONTEXT of a 2-hour meeting (3,000 segments, four speakers,
// calendar facts) against a bare join of the same segment texts. Target: at
// most 10 ms, stopping at the hosted limit, and within 3x the bare join.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "meeting/ai/meeting_ai_context.h"

namespace {

using namespace quelby;

// Tied to the 2,400 ms spacing below: 3,000 x 2,400 ms is exactly the two hours of duration_ms.
// The printed lines in main spell the count out and do not follow this constant.
constexpr std::size_t kSegments = 3000;

// Built once, on first use, and shared read-only. Both benchmarks fetch it before their loop, so
// building it is not timed and both work on the same texts.
const meeting::Meeting& two_hour_meeting() {
  static const meeting::Meeting m = [] {
    meeting::Meeting out;
    out.id = "01HZY3N0000000000000000000";
    out.title = "Quarterly planning";
    out.started_at = "2027-01-15T08:00:00Z";
    out.duration_ms = 2 * 60 * 60 * 1000;
    out.calendar_organizer = "Ana";
    // The third attendee has an address but no name, so the context is also built from an entry
    // without one.
    out.calendar_attendees = {{"Ana", "ana@example.com"}, {"Bo", "bo@example.com"}, {std::nullopt, "cy@example.com"}};
    // Only two of the four speakers are mapped: segments with i % 4 equal to 1 or 3, half of them,
    // carry a label that has no name here.
    out.speaker_map = {{"speaker_0", "Ana"}, {"speaker_2", "Bo"}};
    for (std::size_t i = 0; i < kSegments; ++i) {
      meeting::TranscriptSegment s;
      s.speaker = "speaker_" + std::to_string(i % 4);
      s.channel = "system";
      s.start_ms = i * 2400;
      s.text = "segment " + std::to_string(i) +
               " of the discussion about the budget, the launch dates and who follows up with the vendor";
      out.segments.push_back(std::move(s));
    }
    return out;
  }();
  return m;
}

void BM_MeetingAiContext(benchmark::State& state) {
  const auto& m = two_hour_meeting();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto context = meeting::build_meeting_ai_context(m);
    if (!context) state.SkipWithError("context refused");
    // SkipWithError does not leave the loop body, so the size is read only when there is a
    // context.
    bytes = context ? context->size() : 0;
    benchmark::DoNotOptimize(context);
  }
  // Set once after the loop from the last iteration; the input never changes. main fetches the
  // counter by the name "bytes".
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MeetingAiContext)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BareJoin(benchmark::State& state) {
  const auto& m = two_hour_meeting();
  std::size_t total = 0;
  // Counts each text and its newline, so the reserve below is exact and the join never
  // reallocates. The sum stays outside the timed loop.
  for (const auto& s : m.segments) total += s.text.size() + 1;
  for (auto _ : state) {
    std::string out;
    out.reserve(total);
    for (const auto& s : m.segments) {
      out += s.text;
      out += '\n';
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BareJoin)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  const double context_us = reporter.median_us("BM_MeetingAiContext");
  const double bare_us = reporter.median_us("BM_BareJoin");
  const double bytes = reporter.median_counter("BM_MeetingAiContext", 1, "bytes");
  // Both medians must be positive before the division; otherwise neither line is printed. The
  // targets are only printed beside the figures: the exit status is 0 either way.
  if (context_us > 0 && bare_us > 0) {
    std::printf("meeting AI context, 3,000 segments: %.1f us (target <= 10000 us), %.0f bytes (limit %zu + header)\n",
                context_us, bytes, meeting::kMeetingAiHostedTranscriptLimit);
    std::printf("ratio against a bare join of the segment texts: %.2fx (target <= 3x); load %s\n",
                context_us / bare_us, quelby::bench::load_average().c_str());
  }
  return 0;
}
