// The bridge's answer time for commands that answer from memory
// (get_settings) and for one that runs on a handler thread
// (get_llm_key_statuses) while 40 connection tests wait on a model that has
// not answered yet, beside the same calls with nothing in flight.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "commands/dispatch.h"
#include "core/http.h"
#include "core/http_server.h"
#include "fakes/raw_http.h"
#include "host/bridge.h"
#include "host/keyring.h"
#include "host/shell.h"
#include "llm/llm_commands.h"
#include "llm/llm_services.h"
#include "settings/settings_commands.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "support/running_app.h"

namespace {

using namespace quelby;
using Json = nlohmann::json;

// Measures round trips through the bridge, once with nothing else going on and once with this many
// model calls left unanswered behind it. A fixture joins a real dispatcher, shell and bridge to an
// in-process HTTP server that parks each call's responder. The measuring function opens the slow
// calls, waits until the model holds them, times one probe connection, and then releases and
// drains the slow calls. Percentiles leave as benchmark counters, which main reads back by name.
constexpr std::size_t kSlowCalls = 40;

// A model whose answers wait until released; no thread waits meanwhile.
struct HeldModel {
  // Guards the list of responders: server threads add to it while the benchmark thread counts and
  // empties it.
  std::mutex mu;
  std::vector<core::Responder> held;
  std::unique_ptr<core::HttpServer> server;

  std::size_t count() {
    std::lock_guard lock(mu);
    return held.size();
  }
  void release() {
    std::vector<core::Responder> out;
    {
      std::lock_guard lock(mu);
      // Swapping under the lock and answering outside it keeps a handler that needs the lock from
      // waiting on the responses. It also leaves the list empty, so the next loaded benchmark
      // counts from zero.
      out.swap(held);
    }
    const std::string ok = R"({"choices":[{"message":{"role":"assistant","content":"OK"},"finish_reason":"stop"}]})";
    for (auto& r : out) r.respond(core::ServerResponse::json(200, ok));
  }
};

// Everything the four benchmarks share, in one process. The order of construction matters: the
// model server must be listening before its address goes to the LLM client, and the app must run
// before the bridge can take its handle. A failure at any checked step aborts.
struct Fixture {
  std::shared_ptr<HeldModel> model = std::make_shared<HeldModel>();
  std::shared_ptr<commands::Dispatcher> dispatcher;
  std::unique_ptr<test::RunningApp> app;
  std::unique_ptr<host::Bridge> bridge;
  std::string config_dir;

  Fixture() {
    // Removed at exit; the fixture itself is never destroyed.
    static quelby::bench::TempDir dir("quelby-bench-slow-arms");
    config_dir = dir.path().string();
    ::setenv("QUELBY_CONFIG_DIR", config_dir.c_str(), 1);
    core::HttpServerOptions mo;
    // Two threads can take in 40 waiting calls, because the handler only stores the responder and
    // returns.
    mo.threads = 2;
    auto m = core::HttpServer::start(mo, core::HttpServer::DeferredHandler(
                                             [model = model](core::ServerRequest, core::Responder r) {
                                               std::lock_guard lock(model->mu);
                                               model->held.push_back(std::move(r));
                                             }));
    if (!m) std::abort();
    model->server = std::move(*m);

    // The same keyring goes to the store and to the app's managed objects, so both work on one set
    // of secrets.
    auto keyring = std::make_shared<host::MemoryKeyring>();
    settings::SettingsStoreOptions so;
    so.keyring = keyring;
    auto store = std::make_shared<settings::SettingsStore>(std::move(so));
    auto state = std::make_shared<settings::SettingsState>();
    auto http = core::HttpClient::create();
    if (!http) std::abort();
    auto services = std::make_shared<llm::LlmServices>(llm::LlmServices{
        llm::LlmClient{*http, llm::ProviderEndpoints::all_at(model->server->base_url())}, nullptr, {}});
    commands::ArmRegistry arms;
    llm::register_llm_commands(arms);
    settings::register_settings_commands(arms, {});
    dispatcher = commands::Dispatcher::create(std::move(arms));
    host::ShellBuilder builder;
    host::WindowConfig main;
    main.label = "main";
    builder.window(main);
    // The keyring is converted to a pointer to its base type, so it is handed over as the
    // interface and not as the in-memory class.
    builder.manage(services).manage(std::shared_ptr<host::Keyring>(keyring)).manage(state).manage(store);
    builder.invoke_handler(dispatcher->handler());
    auto running = test::RunningApp::start(builder);
    if (!running) std::abort();
    app = std::make_unique<test::RunningApp>(std::move(*running));
    host::BridgeOptions options;
    // The bridge asks the dispatcher which commands are answered at once. The callback holds its
    // own shared pointer, so the dispatcher lives at least as long as the callback.
    options.quick_command = [d = dispatcher](std::string_view c) { return d->answers_at_once(c); };
    auto b = host::Bridge::start(app->handle(), std::move(options));
    if (!b) std::abort();
    bridge = std::move(*b);
  }

  // Writes a whole HTTP/1.1 request by hand. Content-Length must be the body's size in bytes: an
  // empty object is sent as {} with a length of 2. No header asks to close, so the probe can send
  // again on the same connection.
  std::string request(std::string_view command, const Json& args) const {
    const std::string body = args.dump();
    return "POST /invoke/" + std::string(command) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
           bridge->token() + "\r\nOrigin: " + bridge->origin() +
           "\r\nX-Quelby-Window: main\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

// Round trips of `command` on one kept-alive connection for about a second.
void measure(benchmark::State& state, std::string_view command, const Json& args, bool loaded) {
  auto& f = fixture();
  // Kept until the function returns, since each connection carries a request whose answer is read
  // only after the release.
  std::vector<test::RawConnection> slow;
  if (loaded) {
    const Json config = {{"config",
                          {{"provider", "custom"},
                           {"model", "m"},
                           {"baseUrl", f.model->server->base_url() + "/v1"},
                           {"apiKey", "k-123"}}}};
    for (std::size_t i = 0; i < kSlowCalls; ++i) {
      // One connection per call: HTTP/1.1 answers requests on a connection in order, so 40 calls
      // on a single one could queue behind the first.
      auto c = test::RawConnection::connect(f.bridge->port());
      if (!c || !c->send(f.request("test_llm_connection_for_config", config))) {
        state.SkipWithError("a slow call could not be sent");
        return;
      }
      slow.push_back(std::move(*c));
    }
    // A request that was sent may not have reached the model yet, so timing waits until all are
    // held. The limit turns a call that never arrives into an error instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (f.model->count() < kSlowCalls) {
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("the slow calls did not all reach the model");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  auto probe = test::RawConnection::connect(f.bridge->port());
  if (!probe) {
    state.SkipWithError("no connection");
    return;
  }
  // Built once, so the timed loop covers the send and the answer but not the making of the
  // request.
  const std::string req = f.request(command, args);
  std::vector<double> us;
  double worst = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!probe->send(req)) {
      state.SkipWithError("send failed");
      return;
    }
    auto res = probe->read_response(std::chrono::seconds(30));
    // Only a success body counts as a sample; a fast error reply would otherwise improve the
    // figures.
    if (!res || !res->body.starts_with(R"({"ok":)")) {
      state.SkipWithError("no answer");
      return;
    }
    const double t = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    us.push_back(t);
    worst = std::max(worst, t);
  }
  if (loaded) {
    // Read before the release empties the list, so it shows what the model held at the end of the
    // timed loop.
    state.counters["still_held"] = static_cast<double>(f.model->count());
    f.model->release();
    // The release has to come first, or these reads would wait for answers nobody gives. Reading
    // each reply also keeps the slow calls from running on into the next benchmark; the replies
    // themselves are not checked.
    for (auto& c : slow) (void)c.read_response(std::chrono::seconds(30));
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    // Indexes into the sorted samples: with 2000 of them the median is at index 1000 and p99 at
    // index 1980.
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["max_us"] = worst;
  }
}

// The inner braces around a single string make an array, so this is {"providers":["groq"]}.
const Json kStatusArgs = {{"providers", {"groq"}}};

void BM_GetSettingsIdle(benchmark::State& s) { measure(s, "get_settings", Json::object(), false); }
void BM_GetSettingsUnder40Slow(benchmark::State& s) { measure(s, "get_settings", Json::object(), true); }
void BM_KeyStatusesIdle(benchmark::State& s) { measure(s, "get_llm_key_statuses", kStatusArgs, false); }
void BM_KeyStatusesUnder40Slow(benchmark::State& s) { measure(s, "get_llm_key_statuses", kStatusArgs, true); }
// A fixed count gives all four benchmarks the same number of samples. Real time is used because
// the work happens on other threads, which the calling thread's CPU time would leave out.
BENCHMARK(BM_GetSettingsIdle)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetSettingsUnder40Slow)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyStatusesIdle)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyStatusesUnder40Slow)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Printed at the start and at the end, so other load on the machine can be seen beside the
  // results.
  std::printf("load average at start: %s (%u cores)\n", quelby::bench::load_average().c_str(), std::thread::hardware_concurrency());
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  auto c = [&](const char* name, const char* counter) { return reporter.median_counter(name, 1, counter); };
  std::printf("load average at end: %s\n", quelby::bench::load_average().c_str());
  for (const char* name : {"BM_GetSettingsIdle", "BM_GetSettingsUnder40Slow", "BM_KeyStatusesIdle",
                           "BM_KeyStatusesUnder40Slow"}) {
    // The percentiles are set only after the timed loop has finished, so a benchmark without a
    // positive p50 gets no line.
    if (c(name, "p50_us") > 0)
      std::printf("%s: p50 %.0f us, p99 %.0f us, max %.0f us\n", name, c(name, "p50_us"), c(name, "p99_us"),
                  c(name, "max_us"));
  }
  return 0;
}
