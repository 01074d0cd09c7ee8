// Adding one notification to a full inbox (100 items): load, replace, trim
// and the atomic write (temporary sibling, fsync, rename) of notifications.json.
// Run twice: in the temporary folder (a disk: the flushes wait for it) and in
// /dev/shm (memory: everything but the disk's own latency), so a busy disk
// shows as the difference. Beside them, the strict read and the write alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "core/fs.h"
#include "core/json_strict.h"
#include "notifications/notification_store.h"

namespace {

namespace fs = std::filesystem;
using namespace quelby::notifications;

fs::path make_dir(const fs::path& base) {
  std::string tmpl = (base / "quelby-bench-notif-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return fs::path(tmpl);
}
const fs::path& disk_dir() {
  static const fs::path dir = make_dir(fs::temp_directory_path());
  return dir;
}
const fs::path& memory_dir() {
  static const fs::path dir = make_dir(fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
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

void push_into_full_inbox(benchmark::State& state, const fs::path& dir) {
  std::atomic<std::uint64_t> clock{1'700'000'000'000};
  InboxOptions o;
  o.config_dir = [dir] { return std::optional<fs::path>(dir); };
  o.now_ms = [&] { return clock.fetch_add(1); };
  NotificationInbox inbox(o);
  for (int i = 0; i < 100; ++i) inbox.notification_inbox_push(typical(i));
  int i = 100;
  for (auto _ : state) {
    auto n = inbox.notification_inbox_push(typical(i++));
    benchmark::DoNotOptimize(n);
  }
  if (inbox.load().items.size() != kInboxLimit) state.SkipWithError("the inbox is not full");
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(dir / "notifications.json"));
}
void BM_PushIntoFullInbox(benchmark::State& state) { push_into_full_inbox(state, disk_dir()); }
void BM_PushIntoFullInboxInMemory(benchmark::State& state) { push_into_full_inbox(state, memory_dir()); }
BENCHMARK(BM_PushIntoFullInbox)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PushIntoFullInboxInMemory)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

std::string full_inbox_text() {
  static const std::string text = [] {
    const fs::path dir = memory_dir() / "text";
    fs::create_directories(dir);
    NotificationInbox inbox(InboxOptions{[dir] { return std::optional<fs::path>(dir); }, {}});
    for (int i = 0; i < 100; ++i) inbox.notification_inbox_push(typical(i));
    return quelby::core::read_file(dir / "notifications.json").value();
  }();
  return text;
}

void BM_StrictParseOfAFullInbox(benchmark::State& state) {
  const std::string text = full_inbox_text();
  for (auto _ : state) {
    auto v = quelby::core::parse_strict(text);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_StrictParseOfAFullInbox)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_AtomicWriteOfAFullInbox(benchmark::State& state) {
  const std::string text = full_inbox_text();
  for (auto _ : state) {
    auto st = quelby::core::write_file_atomic(disk_dir() / "copy.json", text);
    if (!st) state.SkipWithError(st.error().message.c_str());
  }
}
BENCHMARK(BM_AtomicWriteOfAFullInbox)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  const double disk = reporter.median_us("BM_PushIntoFullInbox");
  const double memory = reporter.median_us("BM_PushIntoFullInboxInMemory");
  auto verdict = [](double us) { return us <= 1000 ? "met" : "missed"; };
  if (disk > 0) std::printf("push into a full inbox, on disk: median %.1f us (target 1000 us: %s)\n", disk, verdict(disk));
  if (memory > 0) {
    std::printf("push into a full inbox, in memory: median %.1f us (target 1000 us: %s)\n", memory, verdict(memory));
  }
  const double parse = reporter.median_us("BM_StrictParseOfAFullInbox");
  const double write = reporter.median_us("BM_AtomicWriteOfAFullInbox");
  if (parse > 0 && write > 0) std::printf("alone: strict parse %.1f us, atomic write on disk %.1f us\n", parse, write);
  std::error_code ec;
  fs::remove_all(disk_dir(), ec);
  fs::remove_all(memory_dir(), ec);
  return 0;
}
