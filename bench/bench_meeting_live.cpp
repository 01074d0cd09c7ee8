// Live meeting transcription: one audio poll of 1 s at 48 kHz through the
// gate and gain, PCM, Base64 and the JSON message, against a bare Base64
// encode of the same bytes; and a committed transcript's message turned
// into its events (p99).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "bench_support.h"
#include "core/base64.h"
#include "meeting/live/audio_pump.h"
#include "meeting/live/event_pump.h"

namespace quelby {
namespace {

std::vector<float> speechlike(std::size_t n, std::uint32_t rate) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    out[i] = float(0.2 * std::sin(2 * M_PI * 180 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)));
  }
  return out;
}

void BM_LivePoll48k(benchmark::State& state) {
  const auto second = speechlike(48000, 48000);
  meeting::LiveConditioner c;
  std::size_t bytes = 0;
  // The pump keeps its pending buffer from poll to poll; the block is the
  // source's fresh copy.
  std::vector<float> pending;
  for (auto _ : state) {
    auto block = second;
    pending.clear();
    meeting::live_condition_block(c, block, false, 48000, pending);
    auto message = meeting::scribe_audio_message(core::base64_encode(meeting::live_pcm16(pending, 48000)),
                                                 std::nullopt);
    bytes = message->size();
    benchmark::DoNotOptimize(message);
  }
  state.counters["message_bytes"] = double(bytes);
}

void BM_BareBase64(benchmark::State& state) {
  const auto pcm = meeting::live_pcm16(speechlike(48000, 48000), 48000);
  for (auto _ : state) {
    auto b64 = core::base64_encode(pcm);
    benchmark::DoNotOptimize(b64);
  }
}

BENCHMARK(BM_LivePoll48k)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareBase64)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// From a committed message's text to meeting-realtime-final handed to the
// sink: parse, drop test, time span, both payloads.
void final_p99() {
  meeting::LiveEventPump pump;
  std::size_t finals = 0;
  pump.emit = [&](std::string_view name, const std::string& payload) {
    finals += name == "meeting-realtime-final";
    benchmark::DoNotOptimize(payload.data());
  };
  pump.session_id = "rt-bench";
  pump.meeting_id = "01JBENCHMEETING";
  pump.shared = std::make_shared<meeting::LiveShared>();
  pump.partial_sequence = std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::string message =
      R"({"message_type":"committed_transcript_with_timestamps","text":"Let us go through the plan for the release next week.",)"
      R"("language_code":"en","words":[{"text":"Let","start":0.12,"end":0.3,"type":"word","logprob":-0.1},)"
      R"({"text":"us","start":0.3,"end":0.42},{"text":"go","start":0.42,"end":0.6},{"text":"through","start":0.6,"end":0.9},)"
      R"({"text":"the","start":0.9,"end":1.0},{"text":"plan","start":1.0,"end":1.3},{"text":"for","start":1.3,"end":1.45},)"
      R"({"text":"the","start":1.45,"end":1.55},{"text":"release","start":1.55,"end":2.0},{"text":"next","start":2.0,"end":2.3},)"
      R"({"text":"week.","start":2.3,"end":2.7}]})";
  std::vector<double> us;
  for (int i = 0; i < 20000; ++i) {
    pump.shared->uncommitted_ms = 2700;
    const auto t0 = std::chrono::steady_clock::now();
    meeting::handle_scribe_event(pump, message);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("committed message to meeting-realtime-final: p50 %.1f us, p99 %.1f us (target p99 <= 1000 us), %zu finals\n",
              us[us.size() / 2], us[us.size() * 99 / 100], finals);
}

}  // namespace
}  // namespace quelby

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  const double poll = reporter.median_ns("BM_LivePoll48k");
  const double bare = reporter.median_ns("BM_BareBase64");
  if (poll > 0 && bare > 0) {
    std::printf("one 1 s poll at 48 kHz (gate, gain, PCM, Base64, JSON): %.3f ms vs bare Base64 %.3f ms, ratio %.2f "
                "(target <= 2 ms)\n",
                poll / 1e6, bare / 1e6, poll / bare);
  }
  quelby::final_p99();
  return 0;
}
