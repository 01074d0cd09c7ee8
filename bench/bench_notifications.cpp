// Adding one notification to a full inbox (100 items): load, replace, trim
// and the atomic write (temporary sibling, fsync, rename) of notifications.json.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "notifications/notification_store.h"

namespace {

namespace fs = std::filesystem;
using namespace quelby::notifications;

fs::path bench_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "quelby-bench-notif-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

NewNotification typical(int i) {
  NewNotification n;
  n.category = i % 3 == 0 ? "reminder" : "tip";
  n.title = "Reminder: weekly planning " + std::to_string(i);
  n.body = "Due tomorrow at 09:00 \u2022 Board \"Team\" \u2014 bring the numbers for the quarterly review.";
  n.action_kind = "open-url";
  n.action_url = "quelby://note/01HZX8K4M2" + std::to_string(i);
  n.action_label = "Open task";
  n.i18n = NotifI18n{std::string("notification.reminder.fallbackTitle"), std::string("notification.reminder.body"),
                     std::nullopt, quelby::core::Json{{"due", "tomorrow 09:00"}}};
  return n;
}

void BM_PushIntoFullInbox(benchmark::State& state) {
  std::atomic<std::uint64_t> clock{1'700'000'000'000};
  InboxOptions o;
  o.config_dir = [] { return std::optional<fs::path>(bench_dir()); };
  o.now_ms = [&] { return clock.fetch_add(1); };
  NotificationInbox inbox(o);
  for (int i = 0; i < 100; ++i) inbox.notification_inbox_push(typical(i));
  int i = 100;
  for (auto _ : state) {
    auto n = inbox.notification_inbox_push(typical(i++));
    benchmark::DoNotOptimize(n);
  }
  if (inbox.load().items.size() != kInboxLimit) state.SkipWithError("the inbox is not full");
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(bench_dir() / "notifications.json"));
}
BENCHMARK(BM_PushIntoFullInbox)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  const double us = reporter.median_us("BM_PushIntoFullInbox");
  if (us > 0) {
    std::printf("push into a full inbox (100 items, %s): median %.1f us, target 1000 us (%s)\n",
                bench_dir().c_str(), us, us <= 1000 ? "met" : "missed");
  }
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
