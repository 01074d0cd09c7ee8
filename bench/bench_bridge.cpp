// Round trip of a trivial command through the front-end bridge, from a
// loopback client on a kept-alive connection: p50 and p99, and throughput
// with 8 concurrent clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "commands/dispatch.h"
#include "host/bridge.h"
#include "host/shell.h"

namespace {

using namespace quelby;

// A kept-alive HTTP/1.1 connection that reads answers by Content-Length.
class Client {
public:
  Client(std::uint16_t port, const std::string& token, const std::string& origin) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    request_ = "POST /invoke/is_dev_channel HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
               "\r\nOrigin: " + origin +
               "\r\nX-Quelby-Window: main\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One round trip; false on any failure or an unexpected answer.
  bool call() {
    if (fd_ < 0) return false;
    if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size())) return false;
    buf_.clear();
    std::size_t header_end = std::string::npos;
    std::size_t need = 0;
    char tmp[4096];
    while (true) {
      if (header_end == std::string::npos) {
        header_end = buf_.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          auto cl = buf_.find("Content-Length: ");
          if (cl == std::string::npos || cl > header_end) return false;
          need = header_end + 4 + std::stoul(buf_.substr(cl + 16));
        }
      }
      if (header_end != std::string::npos && buf_.size() >= need) break;
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
    return buf_.compare(need - 12, 12, "{\"ok\":false}") == 0;
  }

private:
  int fd_ = -1;
  std::string request_;
  std::string buf_;
};

// One running shell with the real dispatcher and a bridge in front of it.
struct Fixture {
  std::unique_ptr<host::App> app;
  std::jthread loop;
  std::unique_ptr<host::Bridge> bridge;

  Fixture() {
    commands::ArmRegistry arms;
    commands::register_shell_arms(arms);
    auto dispatcher = commands::Dispatcher::create(std::move(arms));
    auto built = host::ShellBuilder().invoke_handler(dispatcher->handler()).build();
    if (!built) std::abort();
    app = std::make_unique<host::App>(std::move(*built));
    host::AppHandle handle = app->handle();
    loop = std::jthread([this] { (void)app->run(); });
    auto started = host::Bridge::start(handle, host::BridgeOptions{});
    if (!started) std::abort();
    bridge = std::move(*started);
  }
  ~Fixture() {
    bridge->stop();
    app->handle().exit(0);
    loop.join();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_BridgeRoundTrip(benchmark::State& state) {
  auto& f = fixture();
  Client client(f.bridge->port(), f.bridge->token(), f.bridge->origin());
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!client.call()) {
      state.SkipWithError("round trip failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_BridgeRoundTrip)->MinTime(1.0)->UseRealTime();

void BM_BridgeThroughput(benchmark::State& state) {
  auto& f = fixture();
  Client client(f.bridge->port(), f.bridge->token(), f.bridge->origin());
  for (auto _ : state) {
    if (!client.call()) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BridgeThroughput)->Threads(1)->Threads(4)->Threads(8)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  std::printf("targets: round trip p50 at most 150 us; 8 clients at least 20,000 invocations/s (items_per_second)\n");
  return 0;
}
