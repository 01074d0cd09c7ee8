// Adding one notification to a full inbox (100 items): load, replace, trim
// and the atomic write (temporary sibling, fsync, rename) of notifications.json.
// Run twice: in the temporary folder (a disk: the flushes wait for it) and in
// /dev/shm (memory: everything but the disk's own latency), so a busy disk
// shows as the difference. Beside them, the strict read and the write alone,
// and the resident memory of the process after a burst of large additions
// from several threads.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/fs.h"
#include "core/json_strict.h"
#include "notifications/notification_store.h"

namespace {

namespace fs = std::filesystem;
using namespace quelby::notifications;

// mkdtemp replaces the X's in the string itself, so the path is built from `tmpl` only after the
// call. Without a folder nothing can be measured, hence the abort.
fs::path make_dir(const fs::path& base) {
  std::string tmpl = (base / "quelby-bench-notif-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return fs::path(tmpl);
}
// Made on first use and then the same for the whole process; main removes it at the end.
const fs::path& disk_dir() {
  static const fs::path dir = make_dir(fs::temp_directory_path());
  return dir;
}
// Where /dev/shm does not exist this falls back to the temporary folder, and the "in memory"
// figures then measure the same place as the disk ones.
const fs::path& memory_dir() {
  static const fs::path dir = make_dir(fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  return dir;
}

// The number makes title and link differ from one notification to the next, and every third one
// (0, 3, 6, …) is a reminder. The body carries quotes and non-ASCII characters, so the JSON has
// escaping to do.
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

// The library may call this several times, for calibration and repetitions, and each call works on
// the same file in `dir`. The 100 additions before the loop are untimed and fill the inbox, so
// that the timed ones meet a full one.
void push_into_full_inbox(benchmark::State& state, const fs::path& dir) {
  // A counter in place of the real clock: each reading is one millisecond later than the last. It
  // is declared before the inbox because `now_ms` holds a reference to it.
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
  // Checked after the loop, outside the timing. Any other count means the additions did not run
  // against a full inbox, so the result is rejected.
  if (inbox.load().items.size() != kInboxLimit) state.SkipWithError("the inbox is not full");
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(dir / "notifications.json"));
}
void BM_PushIntoFullInbox(benchmark::State& state) { push_into_full_inbox(state, disk_dir()); }
void BM_PushIntoFullInboxInMemory(benchmark::State& state) { push_into_full_inbox(state, memory_dir()); }
BENCHMARK(BM_PushIntoFullInbox)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PushIntoFullInboxInMemory)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The text is produced once, by a real inbox, and then copied to each caller. Its own subfolder
// keeps it apart from the notifications.json that the in-memory push benchmark writes.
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
    // Replaces the same file each time, under a name of its own, so the inbox file in that folder
    // is left alone.
    auto st = quelby::core::write_file_atomic(disk_dir() / "copy.json", text);
    if (!st) state.SkipWithError(st.error().message.c_str());
  }
}
BENCHMARK(BM_AtomicWriteOfAFullInbox)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Resident set size of this process in bytes (/proc/self/statm).
double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  // The first two fields of statm are the total and the resident size, both in pages; the first is
  // read only to get past it. With 4096-byte pages, 2560 resident pages give 10 MiB. If the file
  // cannot be read the result is 0.
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// 1,000 additions of 60 KB each, from four producer threads at once, into
// an inbox that keeps 100 of them: the memory of the burst must not stay.
struct BurstFigures {
  // The first three are in bytes; `kept` is a number of items.
  double before = 0, after = 0, file = 0;
  std::size_t kept = 0;
};
BurstFigures large_burst() {
  const fs::path dir = memory_dir() / "burst";
  fs::create_directories(dir);
  std::atomic<std::uint64_t> clock{1'700'000'000'000};
  InboxOptions o;
  o.config_dir = [dir] { return std::optional<fs::path>(dir); };
  o.now_ms = [&] { return clock.fetch_add(1); };
  NotificationInbox inbox(o);
  BurstFigures f;
  f.before = resident_bytes();
  {
    // A jthread joins when destroyed, so leaving this block waits for all four producers. Without
    // the block the second memory reading would be taken while they still run.
    std::vector<std::jthread> producers;
    for (int t = 0; t < 4; ++t) {
      // `t` is captured by value because the loop goes on changing it while the thread runs; the
      // inbox outlives the threads and can be captured by reference.
      producers.emplace_back([&inbox, t] {
        for (int i = 0; i < 250; ++i) {
          // Gives each producer its own range of numbers: thread 2 at i = 10 makes number 510, and
          // together they cover 0 to 999 without repeats.
          NewNotification n = typical(t * 250 + i);
          n.body = std::string(60 * 1024, static_cast<char>('a' + (i % 26)));
          benchmark::DoNotOptimize(inbox.notification_inbox_push(std::move(n)));
        }
      });
    }
  }
  // Read before the load below, so the items that load brings in are not counted as left over from
  // the burst. For scale, 100 kept bodies of 61,440 bytes are about 5.9 MiB, against some 58.6 MiB
  // added.
  f.after = resident_bytes();
  f.file = static_cast<double>(fs::file_size(dir / "notifications.json"));
  f.kept = inbox.load().items.size();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // First, while the process is small: what a burst leaves resident.
  const BurstFigures burst = large_burst();
  constexpr double kMiB = 1024.0 * 1024.0;
  std::printf("1000 additions of 60 KB from 4 threads: resident %.1f MiB before, %.1f MiB after (+%.1f MiB); "
              "file %.1f MiB, %zu items kept (limit %zu)\n",
              burst.before / kMiB, burst.after / kMiB, (burst.after - burst.before) / kMiB, burst.file / kMiB,
              burst.kept, kInboxLimit);
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  const double disk = reporter.median_us("BM_PushIntoFullInbox");
  const double memory = reporter.median_us("BM_PushIntoFullInboxInMemory");
  // The limit itself counts as met: 1000.0 us passes, 1000.1 does not.
  auto verdict = [](double us) { return us <= 1000 ? "met" : "missed"; };
  if (disk > 0) std::printf("push into a full inbox, on disk: median %.1f us (target 1000 us: %s)\n", disk, verdict(disk));
  if (memory > 0) {
    std::printf("push into a full inbox, in memory: median %.1f us (target 1000 us: %s)\n", memory, verdict(memory));
  }
  const double parse = reporter.median_us("BM_StrictParseOfAFullInbox");
  const double write = reporter.median_us("BM_AtomicWriteOfAFullInbox");
  if (parse > 0 && write > 0) std::printf("alone: strict parse %.1f us, atomic write on disk %.1f us\n", parse, write);
  // Removal comes last because the benchmarks work in these folders, and it takes the "text" and
  // "burst" subfolders along. The error code keeps a failed removal from throwing; the result is
  // ignored.
  std::error_code ec;
  fs::remove_all(disk_dir(), ec);
  fs::remove_all(memory_dir(), ec);
  return 0;
}
