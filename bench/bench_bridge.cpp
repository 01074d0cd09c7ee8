// Round trip of a trivial command through the front-end bridge, from loopback
// clients on kept-alive connections, against a bare Boost.Beast server built
// here that answers the same bytes with the same I/O threading: p50 and p99
// of one client, throughput with 1 and 8 clients, and the bridge's round
// trip while 1,000 slow asynchronous invocations are in flight.
//
// The machine is shared, so the figures that count are the ratios printed
// at the end, taken from servers measured in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_bare_http.h"
#include "bench_support.h"
#include "commands/dispatch.h"
#include "host/bridge.h"
#include "host/shell.h"

namespace {

using namespace quelby;

// The body expected from the measured command. The bare server sends the same bytes, and
// Client::call() compares against them, so a wrong answer fails the run.
constexpr std::string_view kAnswer = R"({"ok":false})";

// A kept-alive HTTP/1.1 connection that reads answers by Content-Length.
class Client {
public:
  // Connects and builds the request once, so each later call only sends ready bytes. A failed
  // connection leaves fd_ at -1, which makes send() and therefore call() return false; the
  // constructor itself reports nothing.
  Client(std::uint16_t port, const std::string& token, const std::string& origin,
         const std::string& command = "is_dev_channel") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    // Without this, Nagle's algorithm could hold back small writes and its delay would appear in
    // the round trips.
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Both servers get the same headers, token included, so they parse equal requests. The
    // Content-Length of 2 is the body {} and must change with it.
    request_ = "POST /invoke/" + command + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
               "\r\nOrigin: " + origin +
               "\r\nX-Quelby-Window: main\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A short write counts as failure and is not continued. MSG_NOSIGNAL turns a closed peer into an
  // error return, where SIGPIPE would end the process.
  bool send() {
    return fd_ >= 0 &&
           ::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request_.size());
  }

  // Reads one answer; its body, or "" on any failure.
  std::string receive() {
    // Starts empty for every answer, so a connection may have only one request outstanding: bytes
    // read past the end of one answer are dropped here.
    buf_.clear();
    std::size_t header_end = std::string::npos;
    std::size_t need = 0;
    char tmp[4096];
    while (true) {
      if (header_end == std::string::npos) {
        header_end = buf_.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          // The match is exact, including case and the single space, and must lie within the
          // headers; a body containing the same text does not count.
          auto cl = buf_.find("Content-Length: ");
          if (cl == std::string::npos || cl > header_end) return {};
          // The total length to wait for: with the blank line at offset 80 and a 12-byte body,
          // need is 80 + 4 + 12 = 96. The 16 skips the header name, colon and space, and stoul
          // stops at the carriage return.
          need = header_end + 4 + std::stoul(buf_.substr(cl + 16));
        }
      }
      if (header_end != std::string::npos && buf_.size() >= need) break;
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      // Zero means the peer closed the connection and a negative value is an error; either way the
      // answer is incomplete.
      if (n <= 0) return {};
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
    return buf_.substr(header_end + 4, need - header_end - 4);
  }

  // One round trip; false on any failure or an unexpected answer.
  bool call() { return send() && receive() == kAnswer; }

private:
  int fd_ = -1;
  std::string request_;
  std::string buf_;
};

// ---- the bridge ------------------------------------------------------------------

constexpr std::string_view kSlowCommand = "bench_slow_async";
// Longer than the 1.5 s the probe measures for, so an invocation parked less than half a second
// before the probe starts is still waiting when it ends.
constexpr auto kSlowAnswerAfter = std::chrono::seconds(2);

// Answers the parked slow invocations when their time comes, from one
// thread: the bridge holds none of its own for them.
class SlowAnswers {
public:
  SlowAnswers() : thread_([this](std::stop_token st) { run(st); }) {}
  // Stops the thread without waiting for pending deadlines; invocations still parked are destroyed
  // unanswered.
  ~SlowAnswers() {
    thread_.request_stop();
    cv_.notify_all();
  }
  void park(host::Invocation inv) {
    {
      std::lock_guard lock(m_);
      // The deadline is taken under the lock and the delay is the same for all, so the queue is in
      // order of due time and run() needs to look only at the front.
      parked_.emplace_back(std::chrono::steady_clock::now() + kSlowAnswerAfter, std::move(inv));
    }
    cv_.notify_all();
  }
  std::size_t parked() {
    std::lock_guard lock(m_);
    return parked_.size();
  }

private:
  // Holds the lock except while waiting or answering. Each turn does one of three things: sleeps
  // until something is parked, sleeps until the front is due, or answers the front.
  void run(std::stop_token st) {
    std::unique_lock lock(m_);
    while (!st.stop_requested()) {
      if (parked_.empty()) {
        cv_.wait(lock, st, [&] { return !parked_.empty(); });
        continue;
      }
      const auto due = parked_.front().first;
      if (std::chrono::steady_clock::now() < due) {
        // The predicate is constantly false, so only the deadline or a stop request ends this
        // wait. A newly parked invocation is due later than the front and need not shorten it.
        cv_.wait_until(lock, st, due, [] { return false; });
        continue;
      }
      host::Invocation inv = std::move(parked_.front().second);
      parked_.pop_front();
      // Answered outside the lock, so park() and parked() are not held up meanwhile. The
      // invocation has already left the queue and belongs to this thread alone.
      lock.unlock();
      inv.responder.resolve("true");
      lock.lock();
    }
  }
  std::mutex m_;
  std::condition_variable_any cv_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, host::Invocation>> parked_;
  // Declared last: the thread uses the mutex, the condition variable and the queue as soon as it
  // starts, and they must outlive it.
  std::jthread thread_;
};

// One running shell with the real dispatcher and a bridge in front of it.
struct Fixture {
  // Shared with the invoke handler, which keeps its own reference.
  std::shared_ptr<SlowAnswers> slow = std::make_shared<SlowAnswers>();
  std::unique_ptr<host::App> app;
  std::jthread loop;
  std::unique_ptr<host::Bridge> bridge;
  std::unique_ptr<bench::BareHttpServer> bare;

  Fixture() {
    commands::ArmRegistry arms;
    commands::register_shell_arms(arms);
    auto dispatcher = commands::Dispatcher::create(std::move(arms));
    host::InvokeHandler dispatch = dispatcher->handler();
    auto built = host::ShellBuilder()
                     .invoke_handler([dispatch, slow = slow](host::Invocation& inv) {
                       if (inv.command != kSlowCommand) return dispatch(inv);
                       // Takes the invocation over and returns without an answer; the responder
                       // inside it is used later, from the SlowAnswers thread.
                       slow->park(std::move(inv));
                       return true;
                     })
                     .build();
    if (!built) std::abort();
    app = std::make_unique<host::App>(std::move(*built));
    host::AppHandle handle = app->handle();
    // The loop runs through this object's app pointer, so app must be set before and stay in place
    // until the join in the destructor.
    loop = std::jthread([this] { (void)app->run(); });
    host::BridgeOptions options;
    // Must leave room for the 1,000 slow connections and the probe, all open at once.
    options.max_connections = 4096;
    options.quick_command = [d = dispatcher](std::string_view command) { return d->answers_at_once(command); };
    auto started = host::Bridge::start(handle, std::move(options));
    if (!started) std::abort();
    bridge = std::move(*started);
    // Created after the bridge because it copies the bridge's I/O thread count, so the comparison
    // is between servers with equal threading.
    bare = std::make_unique<bench::BareHttpServer>(bridge->io_threads(), std::string(kAnswer));
  }
  ~Fixture() {
    // The bridge stops before the app is told to exit, and the loop is joined before any member is
    // destroyed.
    bridge->stop();
    app->handle().exit(0);
    loop.join();
  }
};

// Torn down by main() before the program's own statics (the log among them).
std::unique_ptr<Fixture>& fixture_slot() {
  static std::unique_ptr<Fixture> f;
  return f;
}
Fixture& fixture() {
  if (!fixture_slot()) fixture_slot() = std::make_unique<Fixture>();
  return *fixture_slot();
}

std::uint16_t port_of(bool bare) { return bare ? fixture().bare->port() : fixture().bridge->port(); }

// Sorts the caller's samples in place and picks by index: of 1,000 samples, p50 is us[500] and p99
// is us[990]. No samples means no counters.
void record_percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void round_trip(benchmark::State& state, bool bare) {
  auto& f = fixture();
  Client client(port_of(bare), f.bridge->token(), f.bridge->origin());
  std::vector<double> us;
  // Room for 65,536 samples up front, so that the vector seldom has to grow during the loop.
  us.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!client.call()) {
      state.SkipWithError("round trip failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  record_percentiles(state, us);
}
void BM_BareRoundTrip(benchmark::State& state) { round_trip(state, true); }
void BM_BridgeRoundTrip(benchmark::State& state) { round_trip(state, false); }
// Wall time, because most of a round trip is spent in the server's threads and would be missing
// from the client's CPU time.
BENCHMARK(BM_BareRoundTrip)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_BridgeRoundTrip)->MinTime(1.0)->UseRealTime();

// With Threads(8) the library runs this function in eight threads at once, each with a connection
// of its own, since a Client cannot be shared.
void throughput(benchmark::State& state, bool bare) {
  auto& f = fixture();
  Client client(port_of(bare), f.bridge->token(), f.bridge->origin());
  for (auto _ : state) {
    if (!client.call()) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  // Counts are added up over the threads and give the items_per_second figure that main() reads.
  state.SetItemsProcessed(state.iterations());
}
void BM_BareThroughput(benchmark::State& state) { throughput(state, true); }
void BM_BridgeThroughput(benchmark::State& state) { throughput(state, false); }
BENCHMARK(BM_BareThroughput)->Threads(1)->Threads(8)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_BridgeThroughput)->Threads(1)->Threads(8)->MinTime(1.0)->UseRealTime();

// What `clients` clients calling one server for `window` saw: calls per
// second, and the 99th percentile of every call's round trip.
struct Load {
  double rate = 0;
  double p99_us = 0;
};
// Connections are opened and threads started before the clock, then released together by one flag.
// A failed call ends only its own client; the others go on and their calls still count.
Load clients_load(std::uint16_t port, int clients, std::chrono::milliseconds window) {
  auto& f = fixture();
  std::vector<std::unique_ptr<Client>> conns;
  for (int i = 0; i < clients; ++i) conns.push_back(std::make_unique<Client>(port, f.bridge->token(), f.bridge->origin()));
  std::atomic<bool> go{false};
  // One vector per thread, each written by its owner alone, so recording a sample takes no lock.
  // They are read only after the join.
  std::vector<std::vector<double>> us(conns.size());
  std::vector<std::jthread> threads;
  for (std::size_t c = 0; c < conns.size(); ++c) {
    threads.emplace_back([&, c] {
      us[c].reserve(1 << 16);
      while (!go.load()) std::this_thread::yield();
      const auto end = std::chrono::steady_clock::now() + window;
      // The deadline is checked before each call, so a call begun just in time may end after the
      // window.
      for (auto t0 = std::chrono::steady_clock::now(); t0 < end; t0 = std::chrono::steady_clock::now()) {
        if (!conns[c]->call()) break;
        us[c].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
    });
  }
  const auto t0 = std::chrono::steady_clock::now();
  go = true;
  // Destroying the jthreads joins them. The elapsed time is read afterwards, so the rate divides
  // by the time really used, late calls included.
  threads.clear();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::vector<double> all;
  for (auto& v : us) all.insert(all.end(), v.begin(), v.end());
  // No successful call gives a rate of zero, which the caller treats as a failed round.
  if (all.empty()) return {};
  std::sort(all.begin(), all.end());
  return {static_cast<double>(all.size()) / seconds, all[std::min(all.size() - 1, all.size() * 99 / 100)]};
}

// The median round trip of one client on one server for `window`.
double median_round_trip_us(std::uint16_t port, std::chrono::milliseconds window) {
  auto& f = fixture();
  Client client(port, f.bridge->token(), f.bridge->origin());
  std::vector<double> us;
  const auto end = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < end) {
    auto t0 = std::chrono::steady_clock::now();
    // Zero marks failure, even when earlier calls in the window succeeded.
    if (!client.call()) return 0;
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return us.empty() ? 0 : us[us.size() / 2];
}

// Takes a copy, so the caller's order is kept. For nine values it returns index 4, the true
// middle; for an even count, the upper of the two middle ones.
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The two servers measured in turn, round after round, so a change in the
// machine's load touches both alike: the median of the rounds' ratios.
void BM_BridgeAgainstBareInTurns(benchmark::State& state) {
  auto& f = fixture();
  constexpr int kRounds = 9;
  constexpr auto kWindow = std::chrono::milliseconds(300);
  std::vector<double> rate_ratio, p50_ratio, p99_ratio, bridge_rate, bare_rate, bridge_p50, bare_p50, bridge_p99,
      bare_p99;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const bool bare_first = round % 2 == 0;
      double r[2], p[2], t[2];  // [bridge, bare]
      for (int k = 0; k < 2; ++k) {
        // In even rounds k = 0 is the bare server and k = 1 the bridge; odd rounds swap them, so
        // neither always goes first. Used as an index, the flag puts the bridge at 0 and the bare
        // server at 1.
        const bool bare = (k == 0) == bare_first;
        const Load load = clients_load(port_of(bare), 8, kWindow);
        r[bare] = load.rate;
        t[bare] = load.p99_us;
      }
      for (int k = 0; k < 2; ++k) {
        const bool bare = (k == 0) == bare_first;
        p[bare] = median_round_trip_us(port_of(bare), kWindow);
      }
      // Checked before the divisions below, since a failed measurement comes back as zero.
      if (r[1] <= 0 || p[1] <= 0 || r[0] <= 0 || p[0] <= 0) {
        state.SkipWithError("a round failed");
        return;
      }
      // Divided within the round: 14,000 against 20,000 calls/s is 0.70, and if the machine slows
      // to half speed for a round, 7,000 against 10,000 is still 0.70.
      rate_ratio.push_back(r[0] / r[1]);
      p99_ratio.push_back(t[0] / t[1]);
      bridge_p99.push_back(t[0]);
      bare_p99.push_back(t[1]);
      p50_ratio.push_back(p[0] / p[1]);
      bridge_rate.push_back(r[0]);
      bare_rate.push_back(r[1]);
      bridge_p50.push_back(p[0]);
      bare_p50.push_back(p[1]);
    }
  }
  (void)f;
  state.counters["rate_ratio"] = median_of(rate_ratio);
  state.counters["p50_ratio"] = median_of(p50_ratio);
  state.counters["p99_ratio_8"] = median_of(p99_ratio);
  state.counters["bridge_p99_8_us"] = median_of(bridge_p99);
  state.counters["bare_p99_8_us"] = median_of(bare_p99);
  state.counters["bridge_rate"] = median_of(bridge_rate);
  state.counters["bare_rate"] = median_of(bare_rate);
  state.counters["bridge_p50_us"] = median_of(bridge_p50);
  state.counters["bare_p50_us"] = median_of(bare_p50);
}
// A single iteration holds all nine rounds, each with four windows of 300 ms, so about 10.8 s of
// measuring.
BENCHMARK(BM_BridgeAgainstBareInTurns)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 1,000 invocations that answer after 2 s, all in flight, while one client
// measures is_dev_channel.
void BM_BridgeRoundTripUnderSlowLoad(benchmark::State& state) {
  auto& f = fixture();
  constexpr std::size_t kSlow = 1000;
  std::vector<std::unique_ptr<Client>> slow;
  std::vector<double> us;
  std::size_t in_flight_seen = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (slow.empty()) {
      for (std::size_t i = 0; i < kSlow; ++i) {
        slow.push_back(std::make_unique<Client>(f.bridge->port(), f.bridge->token(), f.bridge->origin(),
                                                std::string(kSlowCommand)));
        // Only sent, not read: the answers are collected after the probe has finished.
        if (!slow.back()->send()) {
          state.SkipWithError("a slow invocation could not be sent");
          return;
        }
      }
      // Every one of them is parked before the measured calls start.
      while (f.slow->parked() < kSlow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.ResumeTiming();
    Client probe(f.bridge->port(), f.bridge->token(), f.bridge->origin());
    const auto started = std::chrono::steady_clock::now();
    // The probe must end before the parked invocations fall due, or it would measure a bridge with
    // less in flight.
    while (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(1500)) {
      auto t0 = std::chrono::steady_clock::now();
      if (!probe.call()) {
        state.SkipWithError("round trip failed under load");
        return;
      }
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    // Read at the end of the probe, so the counter tells how many were still waiting then, not how
    // many were sent.
    in_flight_seen = std::max(in_flight_seen, f.slow->parked());
    state.PauseTiming();
    // Every slow call must get its answer, otherwise the figures would come from a bridge that
    // dropped work. Each receive() blocks until its answer arrives, with the clock stopped.
    for (auto& c : slow) {
      if (c->receive() != R"({"ok":true})") {
        state.SkipWithError("a slow invocation was not answered");
        return;
      }
    }
    slow.clear();
    state.ResumeTiming();
  }
  record_percentiles(state, us);
  state.counters["in_flight"] = static_cast<double>(in_flight_seen);
}
BENCHMARK(BM_BridgeRoundTripUnderSlowLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::printf("load average at start: %s (%u cores)\n", quelby::bench::load_average().c_str(), std::thread::hardware_concurrency());
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  auto counter = [&](const char* name, int threads, const char* c) { return reporter.median_counter(name, threads, c); };
  // In these pairs index 0 is the bridge and index 1 the bare server.
  const double p50[2] = {counter("BM_BridgeRoundTrip", 1, "p50_us"), counter("BM_BareRoundTrip", 1, "p50_us")};
  const double p99[2] = {counter("BM_BridgeRoundTrip", 1, "p99_us"), counter("BM_BareRoundTrip", 1, "p99_us")};
  const double in_flight = counter("BM_BridgeRoundTripUnderSlowLoad", 1, "in_flight");
  std::printf("load average at end: %s\n", quelby::bench::load_average().c_str());
  // Taken from the eight-thread runs only; the single-thread throughput is not used in this
  // summary.
  const double rate8[2] = {counter("BM_BridgeThroughput", 8, "items_per_second"),
                           counter("BM_BareThroughput", 8, "items_per_second")};
  std::printf("I/O threads, bridge and bare server: %zu\n", fixture().bridge->io_threads());
  if (p50[0] > 0 && p50[1] > 0) {
    std::printf("1 client p50/p99 us: bridge %.1f / %.1f, bare %.1f / %.1f\n", p50[0], p99[0], p50[1], p99[1]);
  }
  if (rate8[0] > 0 && rate8[1] > 0) std::printf("8 clients calls/s: bridge %.0f, bare %.0f\n", rate8[0], rate8[1]);
  if (rate8[0] > 0 && rate8[1] > 0) std::printf("throughput ratio bridge/bare, 8 clients, as run above: %.2f\n", rate8[0] / rate8[1]);
  if (p50[0] > 0 && p50[1] > 0) std::printf("p50 ratio bridge/bare, as run above: %.2f\n", p50[0] / p50[1]);
  const char* turns = "BM_BridgeAgainstBareInTurns";
  // A positive ratio shows that the in-turns benchmark ran and completed, so its other counters
  // can be printed too.
  if (counter(turns, 1, "rate_ratio") > 0) {
    std::printf("measured in turns (median of 9 rounds): 8 clients bridge %.0f calls/s, bare %.0f; p50 bridge %.1f us, "
                "bare %.1f us\n",
                counter(turns, 1, "bridge_rate"), counter(turns, 1, "bare_rate"), counter(turns, 1, "bridge_p50_us"),
                counter(turns, 1, "bare_p50_us"));
    std::printf("throughput ratio bridge/bare, 8 clients: %.2f (goal at least 0.70)\n", counter(turns, 1, "rate_ratio"));
    std::printf("p50 ratio bridge/bare: %.2f (goal at most 1.30)\n", counter(turns, 1, "p50_ratio"));
    std::printf("8 clients p99: bridge %.0f us, bare %.0f us, ratio %.2f (goal at most 2.0)\n",
                counter(turns, 1, "bridge_p99_8_us"), counter(turns, 1, "bare_p99_8_us"),
                counter(turns, 1, "p99_ratio_8"));
  }
  if (in_flight > 0) {
    std::printf("under %.0f slow invocations in flight: is_dev_channel p50 %.1f us, p99 %.1f us (goal p99 under 5000)\n",
                in_flight, counter("BM_BridgeRoundTripUnderSlowLoad", 1, "p50_us"),
                counter("BM_BridgeRoundTripUnderSlowLoad", 1, "p99_us"));
  }
  // Comes after the last use of fixture(), because another call would build a new one.
  fixture_slot().reset();
  return 0;
}
