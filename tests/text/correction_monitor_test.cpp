#include "text/correction_monitor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_text_monitor.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::text {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Item = MonitorSource::Item;

// ---- edit distance, window, what the helper reads ----

TEST(EditDistance, CountsScalarValues) {
  struct Case {
    std::string a, b;
    std::size_t want;
  };
  const Case cases[] = {
      {"book", "back", 2}, {"kitten", "mitten", 1}, {"", "abc", 3},     {"abc", "", 3},
      {"", "", 0},         {"A", "a", 1},           {"é", "e", 1},      {"flaw", "lawn", 2},
      {"Grüße", "Grusse", 3}, {"日本語", "日本", 1}, {"a😀b", "ab", 1}, {"same", "same", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(edit_distance(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(CorrectionWindow, ClampedToOneToSixtySeconds) {
  const std::pair<std::uint32_t, std::chrono::seconds> cases[] = {
      {0, 1s}, {1, 1s}, {30, 30s}, {60, 60s}, {61, 60s}, {600, 60s}, {4'294'967'295u, 60s}};
  for (const auto& [secs, want] : cases) EXPECT_EQ(correction_window(secs), want) << secs;
}

TEST(CorrectionFeed, LineFeedsBecomeSpacesAndOneEndsTheText) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\n"},
      {"hello", "hello\n"},
      {"a\nb\n", "a b \n"},
      {"a\r\nb", "a\r b\n"},  // CR stays
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(correction_feed_text(text), want) << text;
}

// 20,000 bytes whose byte 10,240 falls inside a two-byte character.
std::string long_pasted_text() {
  std::string text = "first line\nsecond line\n";
  text += std::string(10'239 - text.size(), 'a');
  text += "é";
  while (text.size() < 20'000) text += "more\n";
  return text.substr(0, 20'000);
}

TEST(CorrectionFeed, ALongTextIsCutAtACharacterBoundary) {
  const std::string text = long_pasted_text();
  std::string want = "first line second line " + std::string(10'239 - 23, 'a') + "\n";
  EXPECT_EQ(correction_feed_text(text), want);
}

// ---- the monitor loop on a virtual clock ----

struct Delivery {
  std::string old_text;
  std::string current;
  milliseconds at;
  bool operator==(const Delivery&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Delivery& d) {
  return os << "(" << d.old_text << " -> " << d.current << " at " << d.at.count() << " ms)";
}

// Lines arrive at given times; waiting for one advances the clock.
class VirtualSource final : public MonitorSource {
public:
  struct Event {
    milliseconds at;
    Item item;
  };
  VirtualSource(std::vector<Event> events, std::optional<milliseconds> cancel_at)
      : events_(events.begin(), events.end()), cancel_at_(cancel_at) {}

  Clock::time_point now() override { return origin_ + now_; }
  Item next(milliseconds limit) override {
    if (!events_.empty() && events_.front().at <= now_ + limit) {
      now_ = std::max(now_, events_.front().at);
      Item item = std::move(events_.front().item);
      events_.pop_front();
      return item;
    }
    now_ += limit;
    return {};
  }
  void idle(milliseconds limit) override {
    now_ = (cancel_at_ && *cancel_at_ > now_ && *cancel_at_ < now_ + limit) ? *cancel_at_ : now_ + limit;
  }
  bool cancelled() override { return cancel_at_ && now_ >= *cancel_at_; }
  milliseconds elapsed() const { return now_; }

private:
  Clock::time_point origin_ = Clock::now();
  milliseconds now_{0};
  std::deque<Event> events_;
  std::optional<milliseconds> cancel_at_;
};

VirtualSource::Event line_at(int ms, std::string line) { return {milliseconds(ms), {Item::Kind::Line, std::move(line)}}; }
VirtualSource::Event end_at(int ms) { return {milliseconds(ms), {Item::Kind::End, {}}}; }
VirtualSource::Event closed_at(int ms) { return {milliseconds(ms), {Item::Kind::Closed, {}}}; }

struct TimelineCase {
  std::string label;
  std::vector<VirtualSource::Event> events;
  std::optional<milliseconds> cancel_at;
  milliseconds window;
  std::vector<Delivery> want;
  MonitorEnd want_end;
  milliseconds want_ended_at;
};

TEST(CorrectionMonitorLoop, DebounceBaselineAndTheWaysAWatchEnds) {
  const std::string orig = "pasted text";
  const TimelineCase cases[] = {
      {"empty initial value: the pasted text is the old text",
       {line_at(0, "INITIAL_VALUE:"), line_at(100, "CHANGED:new")}, {}, 30s,
       {{orig, "new", 1600ms}}, MonitorEnd::WindowExpired, 30s},
      {"two changes 1 s apart: one callback 1.5 s after the second",
       {line_at(0, "CHANGED:a"), line_at(1000, "CHANGED:b")}, {}, 30s,
       {{orig, "b", 2500ms}}, MonitorEnd::WindowExpired, 30s},
      {"changes further apart than the debounce: one callback each",
       {line_at(0, "CHANGED:a"), line_at(2000, "CHANGED:b")}, {}, 30s,
       {{orig, "a", 1500ms}, {orig, "b", 3500ms}}, MonitorEnd::WindowExpired, 30s},
      {"the window ends 0.5 s after a change: delivered at once",
       {line_at(500, "CHANGED:x")}, {}, 1s,
       {{orig, "x", 1000ms}}, MonitorEnd::WindowExpired, 1s},
      {"an unreadable field after a change: delivered at once",
       {line_at(0, "CHANGED:x"), line_at(200, "NO_VALUE")}, {}, 30s,
       {{orig, "x", 200ms}}, MonitorEnd::FieldUnreadable, 200ms},
      {"no element, nothing pending",
       {line_at(0, "INITIAL_VALUE:abc"), line_at(50, "NO_ELEMENT\r\n")}, {}, 30s,
       {}, MonitorEnd::FieldUnreadable, 50ms},
      {"the helper exits after a change: delivered after the debounce",
       {line_at(0, "CHANGED:x"), end_at(10)}, {}, 30s,
       {{orig, "x", 1510ms}}, MonitorEnd::OutputEnded, 1510ms},
      {"the helper exits with nothing pending",
       {line_at(0, "INITIAL_VALUE:abc"), end_at(300)}, {}, 30s,
       {}, MonitorEnd::OutputEnded, 300ms},
      {"the pump has gone without a word",
       {closed_at(0)}, {}, 30s,
       {}, MonitorEnd::OutputEnded, 0ms},
      {"the first non-empty initial value is the baseline",
       {line_at(0, "INITIAL_VALUE:"), line_at(10, "INITIAL_VALUE:first"), line_at(50, "INITIAL_VALUE:second"),
        line_at(100, "CHANGED:x"), end_at(200)}, {}, 30s,
       {{"first", "x", 1600ms}}, MonitorEnd::OutputEnded, 1600ms},
      {"line ends and Base64",
       {line_at(0, "INITIAL_VALUE_B64:aGk=\r\n"), line_at(0, "CHANGED:hi there\r\n"), end_at(10)}, {}, 30s,
       {{"hi", "hi there", 1510ms}}, MonitorEnd::OutputEnded, 1510ms},
      {"a change that does not decode is ignored",
       {line_at(0, "CHANGED_B64:aGk"), line_at(5, "something else"), end_at(10)}, {}, 30s,
       {}, MonitorEnd::OutputEnded, 10ms},
      {"cancelled with a change pending: delivered at once",
       {line_at(0, "CHANGED:x")}, 700ms, 30s,
       {{orig, "x", 700ms}}, MonitorEnd::Cancelled, 700ms},
      {"cancelled while waiting out the debounce after the end",
       {line_at(0, "CHANGED:x"), end_at(10)}, 650ms, 30s,
       {{orig, "x", 650ms}}, MonitorEnd::Cancelled, 650ms},
  };
  for (const auto& c : cases) {
    VirtualSource source(c.events, c.cancel_at);
    std::vector<Delivery> got;
    CorrectionWatchOptions options;
    options.window = c.window;
    const auto end = run_correction_monitor(source, orig, options, [&](std::string_view old_text, std::string_view now) {
      got.push_back({std::string(old_text), std::string(now), source.elapsed()});
    });
    EXPECT_EQ(got, c.want) << c.label;
    EXPECT_EQ(end, c.want_end) << c.label;
    EXPECT_EQ(source.elapsed(), c.want_ended_at) << c.label;
  }
}

// ---- watches through the helper ----

class Recorder {
public:
  CorrectionCallback callback() {
    return [this](std::string_view old_text, std::string_view now) {
      {
        std::lock_guard lock(mutex_);
        calls_.emplace_back(std::string(old_text), std::string(now));
      }
      cv_.notify_all();
    };
  }
  bool wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, test::kWaitLimit, [&] { return calls_.size() >= n; });
  }
  std::vector<std::pair<std::string, std::string>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

CorrectionWatchOptions quick(milliseconds window = 1h, milliseconds debounce = 20ms) {
  CorrectionWatchOptions o;
  o.window = window;
  o.debounce = debounce;
  o.poll = 10ms;
  return o;
}

using Calls = std::vector<std::pair<std::string, std::string>>;

pid_t helper_pid_from(test::LogCapture& logs) {
  const std::string text = logs.text();
  const auto at = text.find("helper_pid=");
  return at == std::string::npos ? -1 : std::stoi(text.substr(at + 11));
}

std::string script_lines(std::initializer_list<std::string> lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

TEST(CorrectionWatchTest, TheUsersCorrectionReachesTheCallback) {
  test::LogCapture logs;
  logs.clear();
  test::FakeTextMonitor fake;
  fake.set_script(script_lines({"pid " + fake.file("pid").string(), "stdin " + fake.file("input").string(),
                                "print INITIAL_VALUE:hello wrold", "print CHANGED:hello world", "hang"}));
  Recorder recorder;
  auto watch = start_correction_watch(4242, "hello wrold", quick(), recorder.callback());
  ASSERT_TRUE(watch);
  EXPECT_EQ(fake.wait_file("input"), "hello wrold\n");
  ASSERT_TRUE(recorder.wait(1));
  EXPECT_EQ(recorder.calls(), (Calls{{"hello wrold", "hello world"}}));
  EXPECT_EQ(logs.count("helper spawned target_pid=4242"), 1u);
  EXPECT_EQ(logs.count("used_initial_value=true"), 1u);

  const auto pid = fake.wait_file("pid");
  ASSERT_TRUE(pid);
  EXPECT_FALSE(watch->ended());
  watch->cancel();
  watch->cancel();
  ASSERT_TRUE(watch->wait_ended(test::kWaitLimit));
  EXPECT_TRUE(test::process_reaped(std::stoi(*pid)));
  watch->cancel();
  EXPECT_EQ(recorder.calls().size(), 1u);
}

TEST(CorrectionWatchTest, ALongTextIsCutForTheHelperAndKeptWholeForTheCallback) {
  test::FakeTextMonitor fake;
  fake.set_script(script_lines(
      {"stdin " + fake.file("input").string(), "print INITIAL_VALUE:", "print CHANGED:edited", "exit 0"}));
  const std::string text = long_pasted_text();
  Recorder recorder;
  auto watch = start_correction_watch(std::nullopt, text, quick(), recorder.callback());
  ASSERT_TRUE(watch);
  EXPECT_EQ(fake.wait_file("input"), correction_feed_text(text));
  ASSERT_TRUE(watch->wait_ended(test::kWaitLimit));
  EXPECT_EQ(recorder.calls(), (Calls{{text, "edited"}}));
}

TEST(CorrectionWatchTest, AHelperThatNeverReadsItsInputHoldsUpNothing) {
  test::FakeTextMonitor fake;
  fake.set_script(script_lines({"pid " + fake.file("pid").string(), "print CHANGED:fixed", "hang"}));
  // More than the helper's pipe holds.
  const std::string text(kCorrectionFeedMaxBytes, 'x');
  Recorder recorder;
  auto watch = start_correction_watch(7, text, quick(), recorder.callback());
  ASSERT_TRUE(watch);
  const auto pid = fake.wait_file("pid");
  ASSERT_TRUE(pid);
  // Started while the helper still runs and has read nothing.
  EXPECT_TRUE(test::process_running(std::stoi(*pid)));
  ASSERT_TRUE(recorder.wait(1));
  EXPECT_EQ(recorder.calls(), (Calls{{text, "fixed"}}));
  watch->cancel();
  ASSERT_TRUE(watch->wait_ended(test::kWaitLimit));  // the blocked write gave up
  EXPECT_TRUE(test::process_reaped(std::stoi(*pid)));
}

TEST(CorrectionWatchTest, AHelperThatExitsAtOnceEndsTheWatch) {
  test::LogCapture logs;
  logs.clear();
  test::FakeTextMonitor fake("");
  Recorder recorder;
  auto watch = start_correction_watch(7, "text", quick(), recorder.callback());
  ASSERT_TRUE(watch);
  ASSERT_TRUE(watch->wait_ended(test::kWaitLimit));
  EXPECT_TRUE(recorder.calls().empty());
  EXPECT_EQ(logs.count("helper closed stdout (self-timeout or exit)"), 1u);
}

TEST(CorrectionWatchTest, InvalidUtf8EndsTheOutputButAPendingChangeStillComes) {
  test::FakeTextMonitor fake(script_lines({"print CHANGED:fixed", "print \\xff", "print CHANGED:never", "hang"}));
  Recorder recorder;
  auto watch = start_correction_watch(7, "text", quick(), recorder.callback());
  ASSERT_TRUE(watch);
  ASSERT_TRUE(watch->wait_ended(test::kWaitLimit));
  EXPECT_EQ(recorder.calls(), (Calls{{"text", "fixed"}}));
}

// A debounce of an hour: the callback can only come from the end of the watch.
TEST(CorrectionWatchTest, EndingAnyOtherWayDeliversThePendingChangeAtOnce) {
  struct Case {
    std::string after_change;  // the helper's next command
    milliseconds window;
    bool cancel;
    std::string log_line;
  };
  const std::string unreadable = "quelby::correction_monitor: helper reports NO_ELEMENT / NO_VALUE";
  const Case cases[] = {
      {"print NO_VALUE", 1h, false, unreadable},
      // Information level at most once in the process: the second time is debug.
      {"print NO_ELEMENT", 1h, false, "DEBUG " + unreadable},
      // Long enough for the helper to start and print on a loaded machine.
      {"hang", 3s, false, "watch window expired window_ms=3000"},
      {"hang", 1h, true, "watch cancelled — terminating helper"},
  };
  test::LogCapture logs;
  for (const auto& c : cases) {
    logs.clear();
    test::FakeTextMonitor fake(script_lines({"print CHANGED:x", c.after_change, "hang"}));
    Recorder recorder;
    auto watch = start_correction_watch(7, "orig", quick(c.window, 1h), recorder.callback());
    ASSERT_TRUE(watch);
    if (c.cancel) {
      ASSERT_TRUE(logs.wait_count("CHANGED received — debounce armed (1500 ms) chars=1", 1));
      watch->cancel();
    }
    ASSERT_TRUE(watch->wait_ended(test::kWaitLimit)) << c.log_line;
    EXPECT_EQ(recorder.calls(), (Calls{{"orig", "x"}})) << c.log_line;
    EXPECT_EQ(logs.count(c.log_line), 1u) << logs.text();
  }
}

TEST(CorrectionWatchTest, NoHelperOrOneThatCannotStartGivesNoWatch) {
  test::LogCapture logs;
  logs.clear();
  {
    test::ScopedEnvVar missing("QUELBY_TEXT_MONITOR_OVERRIDE", "/nonexistent/windows-text-monitor.exe");
    EXPECT_FALSE(start_correction_watch(7, "orig", 5, Recorder().callback()));
    EXPECT_EQ(logs.count("text-monitor helper isn't installed at expected paths or QUELBY_TEXT_MONITOR_OVERRIDE "
                         "points to a missing path"),
              1u);
  }
  test::TempDir dir;
  test::write_file(dir / "windows-text-monitor.exe", "not a program");
  test::ScopedEnvVar unusable("QUELBY_TEXT_MONITOR_OVERRIDE", (dir / "windows-text-monitor.exe").string());
  EXPECT_FALSE(start_correction_watch(7, "orig", 5, Recorder().callback()));
  EXPECT_EQ(logs.count("ERROR quelby::correction_monitor: helper spawn failed error="), 1u) << logs.text();
}

core::ThreadSpawner refusing(std::string refused) {
  return [refused](std::string name, std::size_t stack, core::ThreadBody body) -> core::Result<core::StackThread> {
    if (name == refused) return core::fail(core::ErrorKind::Unavailable, "failed to spawn thread: refused");
    return core::try_spawn_with_stack(std::move(name), stack, std::move(body));
  };
}

TEST(CorrectionWatchTest, ARefusedMonitorThreadEndsTheHelper) {
  test::LogCapture logs;
  logs.clear();
  test::FakeTextMonitor fake(script_lines({"hang"}));
  auto options = quick();
  options.spawner = refusing("correction-monitor");
  EXPECT_FALSE(start_correction_watch(7, "orig", options, Recorder().callback()));
  const pid_t pid = helper_pid_from(logs);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(test::process_reaped(pid));
}

TEST(CorrectionWatchTest, ARefusedPumpEndsTheWatchAtItsFirstPoll) {
  test::LogCapture logs;
  logs.clear();
  test::FakeTextMonitor fake(script_lines({"print CHANGED:x", "hang"}));
  auto options = quick();
  options.spawner = refusing("correction-monitor-pump");
  Recorder recorder;
  auto watch = start_correction_watch(7, "orig", options, recorder.callback());
  ASSERT_TRUE(watch);
  ASSERT_TRUE(watch->wait_ended(test::kWaitLimit));
  EXPECT_TRUE(recorder.calls().empty());
  const pid_t pid = helper_pid_from(logs);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(test::process_reaped(pid));
}

TEST(CorrectionWatchTest, ARefusedFeedThreadOnlyLeavesTheInputUnwritten) {
  test::FakeTextMonitor fake;
  fake.set_script(script_lines({"stdin " + fake.file("input").string(), "print CHANGED:x", "exit 0"}));
  auto options = quick();
  options.spawner = refusing("correction-monitor-feed");
  Recorder recorder;
  auto watch = start_correction_watch(7, "orig", options, recorder.callback());
  ASSERT_TRUE(watch);
  EXPECT_EQ(fake.wait_file("input"), "");
  ASSERT_TRUE(watch->wait_ended(test::kWaitLimit));
  EXPECT_EQ(recorder.calls(), (Calls{{"orig", "x"}}));
}

}  // namespace
}  // namespace quelby::text
