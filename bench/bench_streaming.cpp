// From the last audio frame of a dictation to its final transcript: the
// frame and the end-of-input text go through the writer, a loopback
// Deepgram-speaking server answers at once, the reader decodes the final and
// hands it over, and the pieces are joined. Prints p50 and p99 (target: p50
// at most 5 ms of our own time).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/http_server.h"
#include "stt_cloud/deepgram.h"
#include "stt_cloud/streaming.h"

namespace {

using namespace quelby;

// Measures a round trip over loopback: a small WebSocket server answers the finalize message with
// this fixed result, and the client session sends, waits and joins. One connection serves all
// iterations, so connecting is not timed. Each iteration adds its latency to a global list, which
// main() sorts for the percentiles.
constexpr const char* kFinal =
    R"({"type":"Results","is_final":true,"speech_final":true,"channel":{"alternatives":[{"transcript":"we ship on friday","confidence":0.98}]}})";

std::unique_ptr<core::HttpServer> start_listen_server() {
  core::WsRoute route;
  route.path = "/v1/listen";
  route.on_open = [](const std::shared_ptr<core::WsSession>& session, const core::ServerRequest&) {
    // The handler is handed to the session itself, so holding a shared_ptr here could form a cycle
    // that keeps the session alive. The weak one is locked for each message.
    std::weak_ptr<core::WsSession> weak = session;
    session->set_on_message([weak](const core::WsServerMessage& m) {
      auto s = weak.lock();
      // The text must match byte for byte. Binary messages, such as audio, get no answer.
      if (s && !m.binary && m.data == R"({"type":"Finalize"})") s->send_text(kFinal);
    });
  };
  core::HttpServerOptions o;
  o.name = "bench-dg";
  auto server = core::HttpServer::start(
      o, [](const core::ServerRequest&) { return core::ServerResponse::text(404, "no"); }, {route});
  return server ? std::move(*server) : nullptr;
}

std::vector<double> g_latencies_us;

void BM_LastFrameToFinalTranscript(benchmark::State& state) {
  auto server = start_listen_server();
  if (!server) {
    state.SkipWithError("server did not start");
    return;
  }
  stt_cloud::DeepgramEndpoint endpoint;
  endpoint.url = fmt::format("ws://127.0.0.1:{}/v1/listen", server->port());
  endpoint.startup_probe = std::chrono::milliseconds(1);
  stt_cloud::DeepgramConnectOptions options{"nova-3", {}, std::string("en"), 16000};
  auto session = stt_cloud::deepgram_connect("bench-token", options, endpoint);
  if (!session) {
    state.SkipWithError(session.error().message.c_str());
    return;
  }
  const std::vector<std::int16_t> frame(1600, 1000);  // 100 ms
  std::vector<std::string> pieces;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    (void)(*session)->push_audio_pcm16(frame);
    (void)(*session)->finalize();
    // Waits at most five seconds. The result has two layers, a failure and an absent piece, so
    // both are checked before the text is moved out.
    auto piece = (*session)->poll_final_transcript(std::chrono::seconds(5));
    pieces.clear();
    if (piece && *piece) pieces.push_back(std::move((*piece)->text));
    auto text = stt_cloud::join_turns(pieces);
    benchmark::DoNotOptimize(text);
    // The clock is read while the argument is evaluated, so growing the vector does not count
    // towards this sample.
    g_latencies_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  // Closes the client side while the server still runs. The server was declared first, so it is
  // destroyed last.
  session->reset();
}
// The fixed count gives the percentiles 500 samples.
BENCHMARK(BM_LastFrameToFinalTranscript)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (!g_latencies_us.empty()) {
    std::sort(g_latencies_us.begin(), g_latencies_us.end());
    // Picks a sample from the sorted list without interpolating. With 500 samples, p50 is index
    // 249 (0.50 × 499 = 249.5, cut down) and p99 is index 494.
    auto at = [](double q) { return g_latencies_us[static_cast<std::size_t>(q * (g_latencies_us.size() - 1))]; };
    std::printf("last frame to final transcript: p50 %.0f us, p99 %.0f us (target: p50 <= 5000 us)\n", at(0.50),
                at(0.99));
  }
  benchmark::Shutdown();
  return 0;
}
