// Streaming chat overhead. Throughput of the event-stream reading (target at
// least 50 MB/s), and the delay from a token's arrival on the socket to its
// delivery to the caller over a real loopback connection (target p99 below
// 1 ms), printed as p50/p99 in microseconds.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "llm/stream.h"

namespace {

using Clock = std::chrono::steady_clock;
using quelby::llm::SseDeltaReader;

// Measures two costs of the streamed chat reader: parsing a prepared event stream held in memory,
// and passing single tokens on from a real loopback socket. For the second, the server writes its
// steady-clock reading as the token's text and the client's callback subtracts it from its own
// reading, which works because both ends run in one process and share that clock. Both benchmarks
// build their events here. A server thread answers one connection and ends, so each chat request
// needs its own serve_one() call first.
std::string delta_event(std::string_view piece) {
  std::string s = "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"";
  s += piece;
  s += "\"},\"finish_reason\":null}]}\n\n";
  return s;
}

void BM_LlmSseThroughput(benchmark::State& state) {
  std::string stream;
  // Whole events are added until the stream reaches 10 MiB, so it ends between two events; i %
  // 1000 keeps the pieces between "word 0" and "word 999".
  for (int i = 0; stream.size() < (10u << 20); ++i) stream += delta_event("word " + std::to_string(i % 1000));
  stream += "data: [DONE]\n\n";
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  std::size_t delivered = 0;
  for (auto _ : state) {
    // A new reader for each pass, so nothing parsed earlier carries over. The callback just adds
    // up sizes, which keeps its own cost out of the figure.
    SseDeltaReader reader([&](std::string_view p) { delivered += p.size(); });
    // The cuts ignore event borders, so the reader also has to join events split between two
    // feeds; substr shortens the last chunk to what is left.
    for (std::size_t i = 0; i < stream.size(); i += chunk) reader.feed(std::string_view(stream).substr(i, chunk));
    auto text = reader.take();
    if (!text.complete) state.SkipWithError("stream not complete");
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
// The argument is the feed size in bytes. An event is about 127 bytes long, so a feed of 1500
// holds roughly a dozen.
BENCHMARK(BM_LlmSseThroughput)->Arg(16384)->Arg(1500)->Unit(benchmark::kMillisecond);

// A loopback server answering one streamed chat per connection: each event
// carries the time it was written.
class TokenServer {
public:
  explicit TokenServer(int tokens) : tokens_(tokens) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which makes the system choose a free one;
    // getsockname below reads it back for port().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~TokenServer() { ::close(fd_); }
  int port() const { return port_; }

  // Serves one connection on a thread of its own.
  std::jthread serve_one() {
    // The thread uses this object's socket, so the server must outlive the returned jthread, whose
    // destructor joins.
    return std::jthread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Without TCP_NODELAY a small event could wait for the acknowledgement of the one before,
      // and the delay measured would be the kernel's.
      const int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      read_request(c);
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
      (void)::write(c, head.data(), head.size());
      for (int i = 0; i < tokens_; ++i) {
        // Taken before the event is built and written, so the delay includes both steps.
        const auto now = Clock::now().time_since_epoch().count();
        const std::string ev = delta_event(std::to_string(now));
        (void)::write(c, ev.data(), ev.size());
        // The pause lets tokens arrive one by one instead of in bunches; 200 of them take at least
        // 60 ms per connection.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
      const std::string done = "data: [DONE]\n\n";
      (void)::write(c, done.data(), done.size());
      ::shutdown(c, SHUT_WR);
      // The write side is already shut, so this waits for the client to close. Closing with unread
      // input could reset the connection and lose the last events.
      char buf[256];
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    });
  }

private:
  static void read_request(int c) {
    std::string got;
    char buf[4096];
    std::size_t need = std::string::npos;
    while (true) {
      const auto n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
      const auto end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (need == std::string::npos) {
        auto cl = got.find("Content-Length: ");
        if (cl == std::string::npos) cl = got.find("content-length: ");
        // Header end plus its 4 bytes plus the body length: with the blank line found at 120 and a
        // length of 80, the request is complete at 204 bytes. 16 is the length of the header name
        // with its colon and space.
        need = end + 4 + (cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16)));
      }
      if (got.size() >= need) return;
    }
  }

  int fd_ = -1;
  int port_ = 0;
  int tokens_;
};

void BM_LlmTokenDelivery(benchmark::State& state) {
  constexpr int kTokens = 200;
  TokenServer server(kTokens);
  auto http = quelby::core::HttpClient::create();
  if (!http) return state.SkipWithError("no HTTP client");
  quelby::llm::LlmClient client{*http, {}};
  std::vector<double> delays_us;
  for (auto _ : state) {
    auto serving = server.serve_one();
    quelby::llm::StreamRequest r;
    r.connection = {"local", "", "m", "http://127.0.0.1:" + std::to_string(server.port()) + "/v1"};
    r.messages = {{"user", "x"}};
    r.timeout_secs = 30;
    r.on_delta = [&](std::string_view piece) {
      const auto now = Clock::now().time_since_epoch().count();
      // The piece must be exactly one event's content, since the whole of it is read as one
      // number.
      const auto sent = std::stoll(std::string(piece));
      delays_us.push_back(static_cast<double>(now - sent) / 1000.0);
    };
    auto out = quelby::llm::llm_stream_provider_chat(client, r);
    if (!out || !out->complete) state.SkipWithError("stream failed");
  }
  std::sort(delays_us.begin(), delays_us.end());
  if (delays_us.empty()) return;
  // Nearest lower rank in the sorted delays: 5 connections of 200 tokens give 1000 values, so p99
  // is index 989 (0.99 * 999, cut down).
  const auto at = [&](double q) { return delays_us[static_cast<std::size_t>(q * static_cast<double>(delays_us.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["tokens"] = static_cast<double>(delays_us.size());
}
BENCHMARK(BM_LlmTokenDelivery)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
