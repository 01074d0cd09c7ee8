// The settings store's hot paths: a cached read (a full copy of the record,
// as readers take it) and a save of a realistic record, fsync included, into
// a temporary configuration folder.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "host/keyring.h"
#include "settings/settings_store.h"

namespace {

using quelby::settings::AppSettings;
using quelby::settings::SettingsStore;

// Times one settings store in a folder of its own: copying out the cached record, and saving a
// changed one. Both benchmarks share a fixture that is built on first use, with the configuration
// folder set before the store is created and an in-memory keyring in place of the system's. It
// saves one record up front, so the reads copy a filled record even when they run first.
AppSettings realistic_record() {
  AppSettings s = quelby::settings::app_settings_default();
  s.cloud_user_email = "ada@example.com";
  s.onboarding_completed_at = "2026-01-02T03:04:05Z";
  s.mcp_auth_token = "0123456789abcdef0123456789abcdef";
  for (int i = 0; i < 60; ++i)
    s.custom_dictionary.push_back({"mispeling " + std::to_string(i), "misspelling " + std::to_string(i)});
  for (int i = 0; i < 20; ++i) s.snippets.push_back({";sig" + std::to_string(i), "Kind regards,\nAda " + std::to_string(i)});
  for (int i = 0; i < 40; ++i) s.user_vocabulary.push_back("Quelbyterm" + std::to_string(i));
  return s;
}

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<SettingsStore> store;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quelby-bench-XXXXXX").string();
    // mkdtemp replaces the six X characters in the buffer itself, so the string must be writable,
    // and it holds the real path only after the call.
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    ::setenv("QUELBY_CONFIG_DIR", dir.c_str(), 1);
    quelby::settings::SettingsStoreOptions options;
    options.keyring = std::make_shared<quelby::host::MemoryKeyring>();
    store = std::make_unique<SettingsStore>(std::move(options));
    if (!store->save_settings(realistic_record())) std::abort();
  }
  ~Fixture() {
    // The error code overload keeps a failed clean-up from throwing out of the destructor, which
    // would end the process.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  // Built by the first benchmark that asks and destroyed at normal exit, which removes the folder.
  static Fixture f;
  return f;
}

void BM_CachedRead(benchmark::State& state) {
  SettingsStore& store = *fixture().store;
  for (auto _ : state) benchmark::DoNotOptimize(store.settings_snapshot());
}

void BM_Save(benchmark::State& state) {
  SettingsStore& store = *fixture().store;
  AppSettings record = realistic_record();
  std::uint64_t n = 0;
  for (auto _ : state) {
    // The counter goes 1, 2, 3 within a run, so each save after the first differs from the one
    // before it.
    record.lifetime_words = ++n;
    if (!store.save_settings(record)) state.SkipWithError("save failed");
  }
}

constexpr int kRepetitions = 9;
BENCHMARK(BM_CachedRead)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_Save)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  if (double us = reporter.median_us("BM_CachedRead"); us > 0)
    std::printf("cached settings read (copy): median %.2f us (target <= 5 us)\n", us);
  // The reporter gives microseconds; 1500 us prints as 1.500 ms.
  if (double us = reporter.median_us("BM_Save"); us > 0)
    std::printf("settings save with fsync: median %.3f ms (target <= 2 ms)\n", us / 1e3);
  return 0;
}
