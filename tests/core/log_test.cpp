/*
 * Exercises the log line format and its parser, the directive filter, the Logger and the
 * process-wide logging functions. Harness replaces the clock and the standard-error sink, so tests
 * can compare whole lines and move time across midnight. Records go in through a Logger or the
 * global functions, come out as captured byte strings or dated files, and are often read back with
 * parse_log_line. The global functions hold lines until a logger is installed, which is shared
 * state that the Facility fixture resets around each test.
 */
#include "core/log.h"
#include "core/log_own.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace quelby::core::log {
namespace {

namespace chr = std::chrono;

// Treats the parts as UTC, because sys_days counts from the system clock's epoch without a time
// zone. The sum has microsecond resolution, so a test that needs nanoseconds adds them to the
// result.
Clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
  return chr::sys_days(chr::year(y) / chr::month(mo) / chr::day(d)) + chr::hours(h) + chr::minutes(mi) +
         chr::seconds(s) + chr::microseconds(us);
}

// Captures standard-error writes and drives the clock.
struct Harness {
  // Guards writes, since the writer callback can run on several logging threads at once. The clock
  // value does not need it because it is atomic.
  std::mutex mutex;
  std::vector<std::string> writes;
  // Holds the raw tick count, from which the clock callback rebuilds a time point. Time stands
  // still until set() is called, so each line a logger stamps in between carries the same time.
  std::atomic<Clock::rep> now{at(2025, 3, 1, 8, 15, 2, 123456).time_since_epoch().count()};

  // Both callbacks capture this, so the harness must be alive and unmoved whenever a logger built
  // from the config reads the clock or writes. The default filter lets every level through, which
  // keeps filtering out of tests that are about something else.
  Config config(Filter filter = Filter(LevelFilter::Trace)) {
    Config c;
    c.filter = std::move(filter);
    c.clock = [this] { return Clock::time_point(Clock::duration(now.load())); };
    c.stderr_writer = [this](std::string_view bytes) {
      std::lock_guard lock(mutex);
      writes.emplace_back(bytes);
    };
    return c;
  }
  void set(Clock::time_point t) { now = t.time_since_epoch().count(); }
  // Returns a copy made under the lock, so the caller can index it without holding the mutex.
  // Lines written later do not appear in it.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return writes;
  }
};

// Splits on newlines without producing an empty element for a final one: "a\nb\n" and "a\nb" both
// give two lines. Empty lines in the middle are kept, so a stray blank line in a log file would
// change the counts the tests check.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    // When no newline was found, nl equals the text size, so this steps past the end and finishes
    // the loop.
    pos = nl + 1;
  }
  return out;
}

TEST(LogLine, ExactFormat) {
  // Info is padded to five characters, so two spaces follow the Z: one separator and one for
  // alignment.
  const auto t = at(2025, 3, 1, 8, 15, 2, 123456);
  EXPECT_EQ(format_line(t, Level::Info, "quelby_lib::settings", "message", {{"name", "value"}, {"n", "2"}}),
            "2025-03-01T08:15:02.123456Z  INFO quelby_lib::settings: message name=value n=2");
  // Labels are right-aligned in five columns, which makes the target start at the same column for
  // each level.
  const std::pair<Level, const char*> labels[] = {
      {Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"}, {Level::Warn, " WARN"},
      {Level::Error, "ERROR"}};
  for (auto [level, label] : labels) {
    EXPECT_EQ(format_line(at(1970, 1, 1, 0, 0, 0, 7), level, "t", "m"),
              std::string("1970-01-01T00:00:00.000007Z ") + label + " t: m");
  }
  // Sub-microsecond parts are cut, not rounded.
  EXPECT_EQ(format_line(at(2024, 2, 29, 23, 59, 59, 999999) + chr::nanoseconds(999), Level::Warn, "q", "x").substr(0, 27),
            "2024-02-29T23:59:59.999999Z");
}

TEST(LogLine, RoundTrip) {
  // Covers the epoch itself, the last microsecond of a leap day and a date far ahead, each with
  // microseconds that must survive being printed and parsed.
  const Clock::time_point times[] = {at(1970, 1, 1, 0, 0, 0, 0), at(2024, 2, 29, 23, 59, 59, 999999),
                                     at(2025, 3, 1, 8, 15, 2, 123456), at(2199, 12, 31, 12, 0, 0, 1)};
  for (auto t : times) {
    for (int l = 0; l <= 4; ++l) {
      const auto level = static_cast<Level>(l);
      const auto line = format_line(t, level, "quelby::sentry", "Backfilled: 3 words", {{"k", "v: w"}});
      // The parser must accept a bare line as well as one still carrying LF or CRLF, and the
      // ending must not leak into the message.
      for (const auto& text : {line, line + "\n", line + "\r\n"}) {
        auto p = parse_log_line(text);
        ASSERT_TRUE(p.has_value()) << text << ": " << p.error().message;
        EXPECT_EQ(p->time, chr::floor<chr::microseconds>(t));
        EXPECT_EQ(p->level, level);
        EXPECT_EQ(p->target, "quelby::sentry");
        // Fields are not split off again, they stay as the tail of the message. The target ends at
        // the first colon followed by a space, so neither the double colon in the target nor the
        // later ": " in the text and field value moves the split.
        EXPECT_EQ(p->message, "Backfilled: 3 words k=v: w");
      }
    }
  }
}

TEST(LogLine, MalformedLinesAreErrors) {
  // Most rows are a valid line with one thing spoiled, so an accepted row points at the check that
  // let it through. "2025-02-30", for instance, has the right shape and fails only because that
  // day does not exist.
  const char* bad[] = {
      "",
      "2025-03-01T08:15:02.123456Z",
      "2025-03-01T08:15:02.123456Z  INFO nocolon",
      "2025-03-01T08:15:02.123456Z  INFO : empty target",
      "2025-03-01T08:15:02.123456Z INFO  quelby: level not right-aligned",
      "2025-03-01T08:15:02.123456Z  info quelby: lower case",
      "2025-13-01T08:15:02.123456Z  INFO quelby: month",
      "2025-02-30T08:15:02.123456Z  INFO quelby: day",
      "2025-03-01T24:15:02.123456Z  INFO quelby: hour",
      "2025-03-01T08:15:02.12345Z  INFO quelby: five digits",
      "2025-03-01 08:15:02.123456Z  INFO quelby: no T",
      "2025-03-01T08:15:02.123456+00:00  INFO quelby: offset",
      "+025-03-01T08:15:02.123456Z  INFO quelby: sign",
  };
  for (const char* line : bad) {
    auto p = parse_log_line(line);
    EXPECT_FALSE(p.has_value()) << line;
    // EXPECT_FALSE does not stop the test, so the error is read only when there is one.
    if (!p) {
      EXPECT_EQ(p.error().kind, ErrorKind::Parse);
    }
  }
}

TEST(LogFilter, Directives) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool want;
  };
  // The most specific matching target decides, and a match must end at a "::" boundary. With
  // "quelby=error,quelby::x=trace", the target quelby::x::y gets trace, while quelby::xy falls
  // back to quelby=error and its Warn is refused. Level names ignore case, spaces around the parts
  // are dropped and a trailing comma is harmless.
  const std::vector<Case> cases = {
      {"warn,quelby=info,quelby_lib=info", Level::Info, "quelby", true},
      {"warn,quelby=info,quelby_lib=info", Level::Info, "quelby::sentry", true},
      {"warn,quelby=info,quelby_lib=info", Level::Info, "quelby_lib::settings::store", true},
      {"warn,quelby=info,quelby_lib=info", Level::Debug, "quelby", false},
      {"warn,quelby=info,quelby_lib=info", Level::Info, "quelbyx", false},
      {"warn,quelby=info,quelby_lib=info", Level::Info, "hyper", false},
      {"warn,quelby=info,quelby_lib=info", Level::Warn, "hyper", true},
      {"quelby=error,quelby::x=trace", Level::Trace, "quelby::x::y", true},
      {"quelby=error,quelby::x=trace", Level::Warn, "quelby", false},
      {"quelby=error,quelby::x=trace", Level::Warn, "quelby::xy", false},
      {"quelby=error,quelby::x=trace", Level::Info, "other", false},  // no default given: error
      {"info,quelby=off", Level::Error, "quelby", false},
      {" WARN , quelby = Debug ,", Level::Debug, "quelby", true},
      {"debug,info", Level::Debug, "x", false},  // the last default wins
      {"quelby=trace,quelby=warn", Level::Info, "quelby", false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.directives);
    ASSERT_TRUE(f.has_value()) << c.directives;
    EXPECT_EQ(f->enabled(c.level, c.target), c.want) << c.directives << " / " << c.target;
  }
  // One bad directive rejects the whole string, even when a valid "warn" stands before it, so no
  // half-applied filter comes out.
  for (const char* bad : {"verbose", "warn,quelby=verbose,quelby_lib=verbose", "warn,quelby=,quelby_lib=", "=info",
                          "quelby=info=x", "a b=info", "warn;quelby=info"}) {
    auto f = Filter::parse(bad);
    ASSERT_FALSE(f.has_value()) << bad;
    EXPECT_EQ(f.error().kind, ErrorKind::Invalid);
  }
}

TEST(Logger, RedactsMessageAndFieldsButDoesNotCut) {
  Harness h;
  Logger logger(h.config());
  // Much longer than the other text in the line, so any length limit applied along with redaction
  // would show up in the exact comparison below.
  const std::string long_tail(400, 'z');
  logger.write(Level::Warn, "quelby_lib::cloud", "reply Bearer abcdefghijklmnop\nfrom /home/me/x " + long_tail,
               {{"url", "https://api.example/?token=abcdefgh"}, {"note", "two\tlines\n"}});
  const auto w = h.taken();
  ASSERT_EQ(w.size(), 1u);
  // Line breaks and tabs inside the message and fields become spaces, and the one at the end of
  // note disappears. The only newline left is the one that ends the record, so one write stays one
  // line that can be parsed.
  EXPECT_EQ(w[0], "2025-03-01T08:15:02.123456Z  WARN quelby_lib::cloud: reply Bearer [redacted] from [redacted-path] " +
                      long_tail + " url=[redacted-url] note=two lines\n");
  auto p = parse_log_line(w[0]);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->level, Level::Warn);
}

TEST(Logger, ColoursOnlyWhenAsked) {
  for (bool colour : {false, true}) {
    Harness h;
    auto c = h.config();
    c.colour = colour;
    Logger logger(std::move(c));
    logger.write(Level::Error, "quelby", "boom");
    const auto w = h.taken();
    ASSERT_EQ(w.size(), 1u);
    // Compares the presence of an escape byte with the setting, so one check covers both
    // directions: none without colour, at least one with it.
    EXPECT_EQ(w[0].find('\x1b') != std::string::npos, colour) << w[0];
    if (colour) {
      EXPECT_NE(w[0].find("\x1b[31mERROR\x1b[0m"), std::string::npos) << w[0];
      // The reset directly follows the label, so the message and the line ending carry no escape
      // codes.
      EXPECT_TRUE(w[0].ends_with(": boom\n")) << w[0];
    }
  }
}

TEST(Logger, DailyFileSwitchesAtUtcMidnight) {
  test::TempDir dir;
  // An existing file of the first day is appended to, not replaced.
  test::write_file(dir / "debug.2025-03-01", "earlier line\n");
  Harness h;
  // Set before the logger is built, because the constructor already picks the day's file and
  // current_file() is checked before anything is written.
  h.set(at(2025, 3, 1, 23, 59, 59, 999999));
  auto c = h.config();
  c.file_folder = dir.path();
  Logger logger(std::move(c));
  EXPECT_EQ(logger.current_file(), dir / "debug.2025-03-01");
  logger.write(Level::Info, "quelby", "before midnight");
  // Only two microseconds pass, but the UTC date changes. The switch has to happen on the next
  // write, since nothing else tells the logger that the day is over.
  h.set(at(2025, 3, 2, 0, 0, 0, 1));
  logger.write(Level::Info, "quelby", "after midnight");
  // A line stamped earlier never goes back to the previous day's file.
  logger.write_redacted(Level::Info, at(2025, 3, 1, 23, 0, 0, 0), "quelby", "late arrival");
  EXPECT_EQ(logger.current_file(), dir / "debug.2025-03-02");

  const auto day1 = lines_of(test::read_file(dir / "debug.2025-03-01"));
  const auto day2 = lines_of(test::read_file(dir / "debug.2025-03-02"));
  ASSERT_EQ(day1.size(), 2u);
  EXPECT_EQ(day1[0], "earlier line");
  EXPECT_EQ(day1[1], "2025-03-01T23:59:59.999999Z  INFO quelby: before midnight");
  ASSERT_EQ(day2.size(), 2u);
  EXPECT_EQ(day2[0], "2025-03-02T00:00:00.000001Z  INFO quelby: after midnight");
  // The line keeps its own earlier stamp although it lands in the newer file, so a file's lines
  // need not be in time order.
  EXPECT_EQ(day2[1], "2025-03-01T23:00:00.000000Z  INFO quelby: late arrival");
  // Standard error got all three too, without colours.
  EXPECT_EQ(h.taken().size(), 3u);
}

TEST(Logger, UnopenableFileFallsBackToStandardErrorOnce) {
  test::TempDir dir;
  Harness h;
  auto c = h.config();
  // Two folder levels are absent, so the file cannot be opened. The logger must still be built and
  // usable.
  c.file_folder = dir / "missing" / "deeper";
  Logger logger(std::move(c));
  EXPECT_FALSE(logger.current_file().has_value());
  logger.write(Level::Info, "quelby", "one");
  logger.write(Level::Info, "quelby", "two");
  const auto w = h.taken();
  // Two lines plus a single notice. Repeating the notice for each write would give four.
  ASSERT_EQ(w.size(), 3u);
  auto notice = parse_log_line(w[0]);
  ASSERT_TRUE(notice.has_value()) << w[0];
  EXPECT_EQ(notice->level, Level::Warn);
  EXPECT_NE(notice->message.find("cannot open the log file"), std::string::npos) << w[0];
  EXPECT_TRUE(w[1].ends_with("quelby: one\n"));
  EXPECT_TRUE(w[2].ends_with("quelby: two\n"));
}

TEST(Logger, LinesFromManyThreadsStayWhole) {
  test::TempDir dir;
  Harness h;
  auto c = h.config();
  c.file_folder = dir.path();
  Logger logger(std::move(c));
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  {
    // The inner scope joins the jthreads when the vector is destroyed, so all writes have finished
    // before the file and the captured lines are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread repeats its own letter, 'a' for thread 0 up to 'd' for thread 3. A line
        // mixed from two writes would then contain two letters or a mismatched thread number.
        const std::string filler(300, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i)
          logger.write(Level::Info, "quelby::worker", filler, {{"thread", std::to_string(t)}, {"i", std::to_string(i)}});
      });
    }
  }
  // The harness clock never moves here, so all 800 lines are in the one current file.
  const auto lines = lines_of(test::read_file(*logger.current_file()));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    auto p = parse_log_line(line);
    ASSERT_TRUE(p.has_value()) << line;
    const char ch = p->message[0];
    EXPECT_EQ(p->message.substr(0, 300), std::string(300, ch));
    // Turns the filler letter back into the thread digit: 'c' - 'a' + '0' is '2', so a line of c's
    // must carry thread=2. This works while thread numbers have one digit.
    EXPECT_NE(p->message.find(std::string(" thread=") + static_cast<char>(ch - 'a' + '0') + " i="), std::string::npos);
  }
  EXPECT_EQ(h.taken().size(), static_cast<std::size_t>(kThreads * kLines));
}

// The process-wide facility. Each test starts from an empty hold buffer.
class Facility : public ::testing::Test {
protected:
  // Installing a logger hands it whatever lines are still held, and uninstalling at once leaves
  // the facility without a logger and with nothing held. The drain harness has to live until
  // uninstall() returns, because the logger calls back into it.
  void SetUp() override {
    Harness drain;
    install(std::make_shared<Logger>(drain.config()));
    uninstall();
  }
  // Without this, the installed logger would stay in place for later tests and call into a harness
  // that ended with the test body.
  void TearDown() override { uninstall(); }
};

TEST_F(Facility, LinesBeforeInstallAreHeldAndFiltered) {
  info("quelby::startup", "settings loaded from {}", "/home/me/.config/quelby");
  // Held like the others, then discarded at install: the filter that decides is the installed
  // logger's, and it allows quelby only from info upwards.
  debug("quelby::startup", "detail {}", 1);
  write(Level::Warn, "hyper", "library warning", {{"secret", "token=abcdefgh"}});
  Harness h;
  auto logger = std::make_shared<Logger>(h.config(*Filter::parse("warn,quelby=info")));
  install(logger);
  info("quelby", "after install");
  // Three of the four lines arrive, the held ones first and in their original order. hyper has no
  // directive of its own and passes through the warn default.
  const auto w = h.taken();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_TRUE(w[0].ends_with(" INFO quelby::startup: settings loaded from [redacted-path]\n")) << w[0];
  EXPECT_TRUE(w[1].ends_with(" WARN hyper: library warning secret=token=[redacted]\n")) << w[1];
  EXPECT_TRUE(w[2].ends_with(" INFO quelby: after install\n")) << w[2];
  // With a logger installed, enabled() answers from that logger's filter.
  EXPECT_FALSE(enabled(Level::Debug, "quelby"));
  EXPECT_TRUE(enabled(Level::Info, "quelby::x"));
}

TEST_F(Facility, OwnWordingStandsWhileEachArgumentIsRedacted) {
  // Held before install and written after: both paths keep the wording.
  info_own("quelby_lib::mcp", "listening on http://127.0.0.1:{} (auth={})", 7890, "enabled");
  Harness h;
  install(std::make_shared<Logger>(h.config()));
  info_own("quelby_lib::mcp", "listening on http://127.0.0.1:{} (auth={}) for {}", 7891, "disabled",
           "Bearer abcdefghijklmnop at https://x.example/?token=abcdefgh\nnext");
  // The URL written in the format string survives, while the URL and bearer token passed as an
  // argument are replaced and the argument's newline becomes a space. Redacting the finished text
  // instead would also have removed the listening address.
  const auto w = h.taken();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_TRUE(w[0].ends_with(" INFO quelby_lib::mcp: listening on http://127.0.0.1:7890 (auth=enabled)\n")) << w[0];
  EXPECT_TRUE(w[1].ends_with(" INFO quelby_lib::mcp: listening on http://127.0.0.1:7891 (auth=disabled) for "
                             "Bearer [redacted] at [redacted-url] next\n"))
      << w[1];
}

TEST_F(Facility, HoldBufferIsBounded) {
  for (std::size_t i = 0; i < kPendingLimit + 5; ++i) info("quelby", "line {}", i);
  Harness h;
  install(std::make_shared<Logger>(h.config()));
  const auto w = h.taken();
  // The extra entry is the notice about dropped lines, which comes after the held ones. The last
  // held line is number 1004, which fits a limit of 1000.
  ASSERT_EQ(w.size(), kPendingLimit + 1);
  EXPECT_TRUE(w.front().ends_with("quelby: line 5\n")) << w.front();
  EXPECT_TRUE(w[kPendingLimit - 1].ends_with("quelby: line 1004\n"));
  EXPECT_NE(w.back().find("5 log lines written before logging started were dropped"), std::string::npos) << w.back();
}

}  // namespace
}  // namespace quelby::core::log
