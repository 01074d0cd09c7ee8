// Server-sent-events parsing throughput on a 10 MB stream of small events,
// fed in 16 KiB network-sized chunks. Target: at least 200 MB/s.
#include <benchmark/benchmark.h>

#include <string>

#include "core/sse.h"

namespace {

// Generates numbered JSON delta events up to the requested size and feeds them to the parser in
// fixed-size slices, so events are often cut across two feeds. The stream is built once, before
// timing, and ends on a complete event; the 128 spare bytes leave room for the last one to
// overshoot.
std::string make_stream(std::size_t bytes) {
  std::string s;
  s.reserve(bytes + 128);
  for (int i = 0; s.size() < bytes; ++i) {
    s += "event: delta\nid: ";
    s += std::to_string(i);
    s += "\ndata: {\"choices\":[{\"delta\":{\"content\":\"word ";
    s += std::to_string(i % 1000);
    s += "\"}}]}\n\n";
  }
  return s;
}

void BM_SseParse10MB(benchmark::State& state) {
  const std::string stream = make_stream(10u << 20);
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  std::size_t events = 0;
  for (auto _ : state) {
    // A new parser for each pass, so no partial event or other state carries over.
    quelby::core::SseParser parser;
    auto sink = [&](const quelby::core::SseEvent& e) {
      // Counts only events with data. Dividing by the iterations later gives the events per pass.
      events += e.data.size() > 0;
      return true;
    };
    for (std::size_t i = 0; i < stream.size(); i += chunk) {
      auto st = parser.feed(std::string_view(stream).substr(i, chunk), sink);
      if (!st) state.SkipWithError(st.error().message.c_str());
    }
    (void)parser.finish(sink);
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SseParse10MB)->Arg(16384)->Arg(1500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
