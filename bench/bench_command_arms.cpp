// Command arms over the bridge against their bodies in process: get_card and
// get_boards on a boards store of 5,000 cards (p50 of the bridge call next
// to the store call plus one bare bridge round trip of is_dev_channel,
// measured in turns in the same run; target at most 1.2x), and the meeting
// recording provider list served from its cache while a refresh waits on a
// service that never answers (p99; target under 1 ms), next to a bare copy
// of the same list under a mutex.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "account/recording_config.h"
#include "bench_support.h"
#include "boards/board_ops.h"
#include "boards/boards_commands.h"
#include "boards/boards_records.h"
#include "boards/boards_state.h"
#include "boards/boards_store.h"
#include "boards/card_ops.h"
#include "commands/dispatch.h"
#include "fakes/raw_http.h"
#include "host/bridge.h"
#include "host/keyring.h"
#include "host/shell.h"
#include "settings/settings_state.h"
#include "support/running_app.h"

namespace {

using namespace quelby;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

// Takes a copy, so sorting leaves the caller's samples in their order. The index is size times p,
// rounded down and capped at the last element: 60 samples at 0.5 give index 30, 7 give index 3,
// and 20,000 at 0.99 give index 19,800. No samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

// Runs the app and its bridge in this process over a boards file of its own, so that the same
// store can be called directly and through the bridge. The constructor aborts when a step fails,
// so a finished fixture has a running bridge.
struct BoardsFixture {
  fs::path dir;
  std::shared_ptr<boards::BoardsState> boards_state;
  std::string card_id;
  std::shared_ptr<commands::Dispatcher> dispatcher;
  std::unique_ptr<test::RunningApp> app;
  std::unique_ptr<host::Bridge> bridge;

  BoardsFixture() {
    // mkdtemp replaces the six X in place, so the string must be writable and afterwards holds the
    // path of the folder it made.
    std::string tmpl = (fs::temp_directory_path() / "quelby-bench-arms-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    ::setenv("QUELBY_CONFIG_DIR", (dir / "config").c_str(), 1);
    boards_state = std::make_shared<boards::BoardsState>(boards::BoardsFile(dir / "boards.json"));
    boards::BoardStore store;
    // 50 boards of 100 cards make the 5,000. i % 4 spreads each board's cards evenly, 25 to a
    // column, and needs at least four default columns.
    for (int b = 0; b < 50; ++b) {
      auto board = boards::board_new_with_default_columns("Board " + std::to_string(b), std::nullopt, std::nullopt,
                                                          "2025-01-01T00:00:00Z");
      for (int i = 0; i < 100; ++i) {
        (void)boards::card_new(store, board.id, board.columns[static_cast<std::size_t>(i % 4)].id,
                               "Card " + std::to_string(b) + "-" + std::to_string(i),
                               "Follow up on the quarterly plan with the design team, item " + std::to_string(i), {},
                               std::nullopt, std::nullopt, std::nullopt);
      }
      // The move comes last because the loop above still reads the board's id and columns.
      store.boards.push_back(std::move(board));
    }
    // Taken from the filled store before it is saved, so get_card later asks for a card that is in
    // the file. Index 2500 is halfway through the 5,000.
    card_id = store.cards[2500].id;
    auto lock = boards::boards_lock(boards_state->file);
    if (!lock.boards_store_save(store)) std::abort();

    // The arms must all be registered before the registry is moved into the dispatcher below.
    commands::ArmRegistry arms;
    commands::register_shell_arms(arms);
    boards::register_boards_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms));
    host::ShellBuilder builder;
    host::WindowConfig main;
    main.label = "main";
    builder.window(main);
    builder.invoke_handler(dispatcher->handler());
    // The same shared state that the benchmark reads directly, so both ways work on one boards
    // file.
    builder.manage(boards_state);
    auto running = test::RunningApp::start(builder);
    if (!running) std::abort();
    app = std::make_unique<test::RunningApp>(std::move(*running));
    host::BridgeOptions options;
    // The lambda holds its own shared_ptr, so the dispatcher lives as long as the bridge may ask
    // it.
    options.quick_command = [d = dispatcher](std::string_view c) { return d->answers_at_once(c); };
    auto b = host::Bridge::start(app->handle(), std::move(options));
    if (!b) std::abort();
    bridge = std::move(*b);
  }
  // The bridge stops first, so that no command reaches for boards.json while its folder is being
  // removed. With the error_code a failed removal does not throw out of the destructor.
  ~BoardsFixture() {
    bridge->stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Unlike a one-shot request it carries no Connection: close, since all calls of the benchmark
  // share one connection. Token and origin come from the bridge, which must therefore be running.
  std::string request(std::string_view command, const std::string& body) const {
    return "POST /invoke/" + std::string(command) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
           bridge->token() + "\r\nOrigin: " + bridge->origin() +
           "\r\nX-Quelby-Window: main\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
};

// p50 of each of the five ways, in rounds that take turns so the machine's
// load falls on all alike; the ratios are the medians of the rounds'.
void BM_BoardCommandsAgainstStoreAndBareTrip(benchmark::State& state) {
  BoardsFixture f;
  auto conn = test::RawConnection::connect(f.bridge->port());
  if (!conn) return state.SkipWithError("no connection");
  const std::string trip = f.request("is_dev_channel", "{}");
  const std::string card = f.request("get_card", R"({"cardId":")" + f.card_id + R"("})");
  const std::string boards_req = f.request("get_boards", "{}");
  // Gives the microseconds from sending to the answer read in full, or -1 when sending or reading
  // fails or the body does not begin as a success. A steady clock never gives a negative time, so
  // -1 cannot be mistaken for one.
  auto bridge_call = [&](const std::string& req) {
    const auto t0 = Clock::now();
    if (!conn->send(req)) return -1.0;
    auto res = conn->read_response(std::chrono::seconds(30));
    if (!res || !res->body.starts_with(R"({"ok":)")) return -1.0;
    return micros_since(t0);
  };
  std::vector<double> card_ratio, boards_ratio, card_p50, boards_p50, store_card_p50, store_boards_p50, trip_p50;
  for (auto _ : state) {
    for (int round = 0; round < 7; ++round) {
      std::vector<double> t_trip, t_card, t_boards, s_card, s_boards;
      for (int i = 0; i < 60; ++i) {
        // The direct call includes turning the card into JSON, as the bridge's answer is JSON too;
        // without it the bridge would be charged for that work.
        auto t0 = Clock::now();
        auto c = boards::get_card(f.boards_state->file, f.card_id);
        benchmark::DoNotOptimize(boards::card_to_json(*c));
        s_card.push_back(micros_since(t0));
        t0 = Clock::now();
        benchmark::DoNotOptimize(boards::boards_to_json(boards::get_boards(f.boards_state->file)));
        s_boards.push_back(micros_since(t0));
        t_trip.push_back(bridge_call(trip));
        t_card.push_back(bridge_call(card));
        t_boards.push_back(bridge_call(boards_req));
      }
      // One failed call drops the whole benchmark. Left in, its -1 would sort to the front and
      // pull the p50 down.
      if (std::min({*std::min_element(t_trip.begin(), t_trip.end()), *std::min_element(t_card.begin(), t_card.end()),
                    *std::min_element(t_boards.begin(), t_boards.end())}) < 0) {
        return state.SkipWithError("a bridge call failed");
      }
      const double trip_us = percentile(t_trip, 0.5);
      // The bridge call is held against the store work plus a round trip that does next to
      // nothing. With 300 us over the bridge, 200 us in the store and an 80 us trip the ratio is
      // 300 / 280, about 1.07.
      card_ratio.push_back(percentile(t_card, 0.5) / (percentile(s_card, 0.5) + trip_us));
      boards_ratio.push_back(percentile(t_boards, 0.5) / (percentile(s_boards, 0.5) + trip_us));
      card_p50.push_back(percentile(t_card, 0.5));
      boards_p50.push_back(percentile(t_boards, 0.5));
      store_card_p50.push_back(percentile(s_card, 0.5));
      store_boards_p50.push_back(percentile(s_boards, 0.5));
      trip_p50.push_back(trip_us);
    }
  }
  // Each vector has one value per round, so index 3 of the 7 sorted values is reported. The ratio
  // is a median of its own and need not equal the quotient of the p50 values printed beside it.
  state.counters["card_ratio"] = percentile(card_ratio, 0.5);
  state.counters["boards_ratio"] = percentile(boards_ratio, 0.5);
  state.counters["card_p50_us"] = percentile(card_p50, 0.5);
  state.counters["boards_p50_us"] = percentile(boards_p50, 0.5);
  state.counters["store_card_p50_us"] = percentile(store_card_p50, 0.5);
  state.counters["store_boards_p50_us"] = percentile(store_boards_p50, 0.5);
  state.counters["bare_trip_p50_us"] = percentile(trip_p50, 0.5);
  state.counters["boards_answer_bytes"] =
      static_cast<double>(boards::boards_to_json(boards::get_boards(f.boards_state->file)).size());
  {
    // Times a bare syntax check of the same get_boards answer, which builds no JSON tree, to show
    // what one pass over that text costs. The text is made once, outside the timing.
    const std::string text = boards::boards_to_json(boards::get_boards(f.boards_state->file));
    std::vector<double> accept_us;
    for (int i = 0; i < 200; ++i) {
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(nlohmann::json::accept(text));
      accept_us.push_back(micros_since(t0));
    }
    state.counters["boards_accept_p50_us"] = percentile(accept_us, 0.5);
  }
  state.counters["card_answer_bytes"] =
      static_cast<double>(boards::card_to_json(*boards::get_card(f.boards_state->file, f.card_id)).size());
}
// One iteration is enough because the body samples by itself: 7 rounds of 60 make 420 calls of
// each way. Real time is used since much of the work happens outside the benchmark's own thread.
BENCHMARK(BM_BoardCommandsAgainstStoreAndBareTrip)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A listener that takes connections but never answers: the refresh waits
// its whole answer time on it.
struct SilentService {
  int fd = -1;
  std::uint16_t port = 0;
  SilentService() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is zero, so bind lets the system pick a free one and getsockname reads it
    // back. The calls must run in this order, and the first failure aborts.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port = ntohs(addr.sin_port);
  }
  ~SilentService() { ::close(fd); }
};

void BM_RecordingConfigCachedWhileARefreshWaits(benchmark::State& state) {
  // Declared first and so destroyed last: the listener stays open until everything that may still
  // talk to it is gone.
  SilentService silent;
  settings::SettingsState settings;
  // The keyring entry below is stored under this same account name, so settings and secret belong
  // together.
  settings.value.cloud_user_email = "ann@example.com";
  auto keyring = std::make_shared<host::MemoryKeyring>();
  (void)keyring->set(account::kCloudKeyringService, "ann@example.com", "qdt_bench");
  account::CloudSecretStore secrets(keyring);
  auto client = core::HttpClient::create();
  if (!client) return state.SkipWithError("no HTTP client");
  account::CloudApi api{std::move(*client), "http://127.0.0.1:" + std::to_string(silent.port)};
  account::MeetingRecordingConfigCache cache;
  const account::RecordingConfigSource source{&settings, &secrets, &api};
  account::RecordingConfigOptions options;
  // This must outlast the pause and the whole measuring loop. After the 50 ms pause about 3,950 ms
  // remain for 20,000 turns, so a cached fetch and a bare copy together may average some 197 us
  // before the refresh ends too early.
  options.answer_timeout = std::chrono::milliseconds(4000);
  const auto list = account::meeting_recording_config_fetch(cache, source, options);  // stores the built-in list
  // launch::async forces a thread of its own; a deferred task would not start before the wait at
  // the end. The lambda refers to cache, source and options, which must outlive it.
  auto refreshing = std::async(std::launch::async, [&] {
    return account::meeting_recording_config_refresh(cache, source, options);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the refresh is on its way
  std::mutex bare_mu;
  std::vector<double> cached_us, bare_us;
  for (auto _ : state) {
    for (int i = 0; i < 20000; ++i) {
      // Both ways are timed in the same turn, so a busy moment of the machine falls on both alike.
      auto t0 = Clock::now();
      benchmark::DoNotOptimize(account::meeting_recording_config_fetch(cache, source, options));
      cached_us.push_back(micros_since(t0));
      t0 = Clock::now();
      {
        std::lock_guard lock(bare_mu);
        // The copy is also destroyed inside the timed block, as the temporary list of the cached
        // fetch is before its time is taken.
        auto copy = list;
        benchmark::DoNotOptimize(copy);
      }
      bare_us.push_back(micros_since(t0));
    }
  }
  // A wait of zero only asks: timeout means the refresh was still running after the last sample.
  // With 0 some samples may have been taken after it ended, and main then prints "it was NOT".
  state.counters["refresh_still_waiting"] =
      refreshing.wait_for(std::chrono::seconds(0)) == std::future_status::timeout ? 1 : 0;
  state.counters["cached_p50_us"] = percentile(cached_us, 0.5);
  state.counters["cached_p99_us"] = percentile(cached_us, 0.99);
  state.counters["bare_p99_us"] = percentile(bare_us, 0.99);
  // Comes after the counter above, which would otherwise always find the refresh finished.
  refreshing.wait();
}
BENCHMARK(BM_RecordingConfigCachedWhileARefreshWaits)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Printed here and again at the end, so that a reader can tell whether other work on the machine
  // disturbed the figures.
  std::printf("load average at start: %s (%u cores)\n", quelby::bench::load_average().c_str(),
              std::thread::hardware_concurrency());
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  // The counter names passed below must match the keys set in state.counters letter for letter.
  auto c = [&](const char* name, const char* counter) { return reporter.median_counter(name, 1, counter); };
  const char* boards = "BM_BoardCommandsAgainstStoreAndBareTrip";
  // The targets are only printed beside the figures: nothing here compares them, and the exit code
  // is 0 either way.
  std::printf("get_card over the bridge: p50 %.0f us = %.2fx (store %.0f us + bare trip %.0f us), target <= 1.2x\n",
              c(boards, "card_p50_us"), c(boards, "card_ratio"), c(boards, "store_card_p50_us"),
              c(boards, "bare_trip_p50_us"));
  std::printf("get_boards over the bridge: p50 %.0f us = %.2fx (store %.0f us + bare trip %.0f us), target <= 1.2x\n",
              c(boards, "boards_p50_us"), c(boards, "boards_ratio"), c(boards, "store_boards_p50_us"),
              c(boards, "bare_trip_p50_us"));
  const char* cfg = "BM_RecordingConfigCachedWhileARefreshWaits";
  std::printf("provider list from the cache while a refresh waits (%s): p99 %.1f us, bare copy p99 %.1f us, "
              "target p99 < 1000 us\n",
              c(cfg, "refresh_still_waiting") > 0 ? "it was" : "it was NOT", c(cfg, "cached_p99_us"),
              c(cfg, "bare_p99_us"));
  std::printf("load average at end: %s\n", quelby::bench::load_average().c_str());
  return 0;
}
