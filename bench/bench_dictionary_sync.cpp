// Dictionary cloud sync against the loopback fake cloud service: one cycle
// over 10,000 synchronised entries with nothing to send (pull answers [],
// every stamp before the cursor), next to a bare strict parse of the same
// vocab_sync_state.json.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/fs.h"
#include "core/json_strict.h"
#include "fakes/fake_cloud.h"
#include "host/keyring.h"
#include "notes/sync/vocabulary_cloud_sync.h"
#include "settings/settings_store.h"

namespace {

using namespace quelby;
using namespace quelby::notes;
namespace fs = std::filesystem;

constexpr int kEntries = 10'000;
constexpr const char* kCursor = "2025-06-01T00:00:00Z";

struct Fixture {
  fs::path dir;
  test::FakeCloud cloud;
  std::unique_ptr<settings::SettingsStore> store;
  std::string state_text;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "quelby-bench-dictionary-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    ::setenv("QUELBY_CONFIG_DIR", dir.c_str(), 1);
    settings::SettingsStoreOptions o;
    o.keyring = std::make_shared<host::MemoryKeyring>();
    store = std::make_unique<settings::SettingsStore>(std::move(o));
    settings::AppSettings s = store->settings_snapshot();
    s.filler_words.clear();
    for (int i = 0; i < kEntries; ++i) {
      const std::string key = "word" + std::to_string(100000 + i);
      switch (i % 4) {
        case 0: s.custom_dictionary.push_back({key, "Replacement " + key}); break;
        case 1: s.user_vocabulary.push_back(key); break;
        case 2: s.word_suggestions.push_back({key, static_cast<std::uint32_t>(i % 9)}); break;
        default: s.snippets.push_back({key, "Expansion of " + key}); break;
      }
    }
    if (!store->save_settings(s)) std::abort();
    cloud.add_session("bench@example.com", "tok");
    // One cycle records every entry as synchronised, stamped before the cursor.
    VocabSyncOptions first{dir, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)); }};
    if (!vocabulary_cloud_sync(*store, endpoint(), "", first)) std::abort();
    auto text = core::read_file(dir / kVocabSyncStateFileName);
    if (!text) std::abort();
    state_text = *text;
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  CloudSyncEndpoint endpoint() const { return {*core::HttpClient::create(), cloud.base_url(), "tok"}; }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_BareStrictParse(benchmark::State& state) {
  const std::string& text = fixture().state_text;
  for (auto _ : state) {
    auto parsed = core::parse_strict(text);
    if (!parsed) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
}

void BM_DictionaryCycleNothingToSend(benchmark::State& state) {
  Fixture& f = fixture();
  const CloudSyncEndpoint to = f.endpoint();
  const VocabSyncOptions options{f.dir, {}};
  for (auto _ : state) {
    auto out = vocabulary_cloud_sync(*f.store, to, kCursor, options);
    if (!out || out->pushed + out->deleted + out->pulled != 0) state.SkipWithError("cycle failed");
  }
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_BareStrictParse)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_DictionaryCycleNothingToSend)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  const double parse = reporter.median_us("BM_BareStrictParse");
  const double cycle = reporter.median_us("BM_DictionaryCycleNothingToSend");
  if (parse > 0 && cycle > 0) {
    std::printf("dictionary cycle, %d entries, nothing to send: median %.1f ms (target <= 100 ms) vs bare strict "
                "parse of the state file %.1f ms: %.2fx\n",
                kEntries, cycle / 1e3, parse / 1e3, cycle / parse);
  }
  std::printf("load average: %s\n", quelby::bench::load_average().c_str());
  std::fflush(stdout);
  fixture().cloud.server().stop();
  return 0;
}
