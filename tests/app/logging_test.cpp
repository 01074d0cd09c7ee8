/*
 * Checks how the log setting and environment values become a logging plan, how the plan becomes a
 * logger configuration, and what a logger built from it writes. Most tests hand plan_logging its
 * inputs as arguments, so the real environment plays no part; the last one goes through
 * logging_init instead. Tests that install the process-wide logger uninstall it before they read
 * the output, which also keeps it from leaking into later tests.
 */
#include "app/logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stt_local/stt_local_state.h"
#include "stt_local/whisper_release.h"
#include "core/log.h"
#include "support/test_support.h"

namespace quelby::app {
namespace {

using core::log::Level;

// Which lines pass for a given environment value and setting.
struct FilterCase {
  const char* name;
  // Unset and empty differ: an empty value still wins over the setting and gives directives that
  // are not valid.
  std::optional<std::string> env;
  std::string setting;
  // Compared as exact text, also for directives that are not valid.
  std::string want_directives;
  bool want_valid;
  // Expected: lowest level that passes for the program's targets and for others.
  Level own_min;
  // Warn in the rows with valid directives; where they are not valid, Info applies to both groups
  // of targets.
  Level other_min;
};

// Tries levels 0 to 4, which must rise in severity, and wants a pass exactly from `min` up. With
// Warn, Info must be refused while Warn and Error pass, so a filter that is too loose fails as
// surely as one that is too strict.
bool passes_from(const core::log::Filter& f, std::string_view target, Level min) {
  for (int l = 0; l <= 4; ++l) {
    const auto level = static_cast<Level>(l);
    if (f.enabled(level, target) != (l >= static_cast<int>(min))) return false;
  }
  return true;
}

TEST(LoggingPlan, LevelTextAndFilter) {
  // A value containing "debug" or "trace" in any letter case gives info as a whole:
  // "error,hyper=trace" neither keeps error nor opens hyper. The row that is not valid UTF-8 also
  // contains "debug", yet the setting's error wins, so the value is dropped before that match. Its
  // literal is in two pieces because d, e and b are hex digits and would otherwise join the \xFF
  // escape.
  const std::vector<FilterCase> cases = {
      {"nothing set", std::nullopt, "", "warn,quelby=info,quelby_lib=info", true, Level::Info, Level::Warn},
      {"setting warn", std::nullopt, "warn", "warn,quelby=warn,quelby_lib=warn", true, Level::Warn, Level::Warn},
      {"env DEBUG", std::string("DEBUG"), "", "warn,quelby=info,quelby_lib=info", true, Level::Info, Level::Warn},
      {"env Trace", std::string("Trace"), "error", "warn,quelby=info,quelby_lib=info", true, Level::Info,
       Level::Warn},
      {"setting debug", std::nullopt, "debug", "warn,quelby=info,quelby_lib=info", true, Level::Info, Level::Warn},
      {"debug anywhere", std::string("mydebugx"), "", "warn,quelby=info,quelby_lib=info", true, Level::Info,
       Level::Warn},
      {"env wins over setting", std::string("error"), "info", "warn,quelby=error,quelby_lib=error", true,
       Level::Error, Level::Warn},
      {"ascii lower-casing", std::string("ERROR"), "", "warn,quelby=error,quelby_lib=error", true, Level::Error,
       Level::Warn},
      {"not a level name", std::nullopt, "verbose", "warn,quelby=verbose,quelby_lib=verbose", false, Level::Info,
       Level::Info},
      {"empty env still wins", std::string(""), "error", "warn,quelby=,quelby_lib=", false, Level::Info, Level::Info},
      {"env not valid UTF-8 counts as unset", std::string("\xFF" "debug"), "error",
       "warn,quelby=error,quelby_lib=error", true, Level::Error, Level::Warn},
      {"only ASCII letters are lowered", std::string("\xC3\x89RROR"), "", "warn,quelby=\xC3\x89rror,quelby_lib=\xC3\x89rror",
       false, Level::Info, Level::Info},
      {"trace inside a longer text", std::string("error,hyper=trace"), "",
       "warn,quelby=info,quelby_lib=info", true, Level::Info, Level::Warn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_logging(LoggingSettings{c.setting, false}, LoggingEnv{c.env, std::nullopt}, std::nullopt);
    EXPECT_EQ(plan.directives, c.want_directives);
    EXPECT_EQ(plan.directives_valid, c.want_valid);
    // The names with "::" check that a directive for a target also covers what is below it.
    for (const char* own : {"quelby", "quelby::sentry", "quelby_lib", "quelby_lib::settings"})
      EXPECT_TRUE(passes_from(plan.filter, own, c.own_min)) << own;
    // "quelbyx" begins like an own target but must count as another one, so a bare prefix match
    // would fail here.
    for (const char* other : {"hyper", "quelbyx", "ort"})
      EXPECT_TRUE(passes_from(plan.filter, other, c.other_min)) << other;
  }
}

TEST(LoggingPlan, TheLocalEnginesReleaseLinesReachTheLog) {
  for (const char* level : {"info", "debug"}) {
    SCOPED_TRACE(level);
    const auto plan = plan_logging(LoggingSettings{level, false}, LoggingEnv{std::nullopt, std::nullopt}, std::nullopt);
    // The program's own filter, writing to a string.
    auto written = std::make_shared<std::string>();
    // The writer's captures are shared pointers, so the text and its mutex live as long as any
    // copy of the writer does.
    auto mu = std::make_shared<std::mutex>();
    core::log::Config config;
    config.filter = plan.filter;
    config.stderr_writer = [written, mu](std::string_view bytes) {
      std::lock_guard lock(*mu);
      written->append(bytes);
    };
    // The engine code logs through the process-wide facility, so a local Logger would not see its
    // lines.
    core::log::install(std::make_shared<core::log::Logger>(std::move(config)));
    stt_local::SttLocalState stt;
    stt_local::unload_cuda_server(stt);
    stt.whisper_context_cache->value.model_id = "base";
    // Last use is the zero instant and the tick is told that two minutes have passed, beyond the
    // idle limit of 1, so it must report an unload. The model id set above gives it something to
    // release.
    stt.whisper_last_used.set(stt_local::Instant{});
    EXPECT_TRUE(stt_local::whisper_idle_unload_tick(stt, 1, stt_local::Instant{std::chrono::minutes(2)}));
    // Ends the logging before the text is examined.
    core::log::uninstall();
    std::lock_guard lock(*mu);
    EXPECT_NE(written->find("Whisper memory released by user/idle-watchdog"), std::string::npos);
    EXPECT_NE(written->find("Auto-unload: freed Whisper VRAM after idle timeout"), std::string::npos);
  }
}

TEST(LoggingPlan, OutputsAndColours) {
  struct Case {
    bool to_file;
    std::optional<std::string> no_color;
    bool colour;
  };
  // An empty no_color counts as unset and leaves colour on. Logging to a file turns colour off
  // even when no_color is unset.
  const std::vector<Case> cases = {
      {false, std::nullopt, true},  {false, std::string(""), true}, {false, std::string("1"), false},
      {true, std::nullopt, false},  {true, std::string(""), false},
  };
  for (const auto& c : cases) {
    const auto plan = plan_logging(LoggingSettings{"", c.to_file}, LoggingEnv{std::nullopt, c.no_color}, "/cfg");
    EXPECT_EQ(plan.colour, c.colour) << c.to_file << " " << c.no_color.value_or("(unset)");
    const auto config = logging_config(plan);
    EXPECT_EQ(config.colour, c.colour);
    EXPECT_TRUE(config.to_stderr);
    // The file is an addition: standard error stays on in both cases, and a folder is set just
    // when file logging is asked for.
    EXPECT_EQ(config.file_folder.has_value(), c.to_file);
  }
  EXPECT_EQ(plan_logging({}, {}, std::filesystem::path("/cfg")).log_folder, std::filesystem::path("/cfg/logs"));
  // Without a config folder the logs go below the working directory.
  EXPECT_EQ(plan_logging({}, {}, std::nullopt).log_folder, std::filesystem::path("./logs"));
}

TEST(LoggingPlan, FileLinesOnBothSidesOfMidnightLandInTwoFiles) {
  test::TempDir dir;
  auto plan = plan_logging(LoggingSettings{"info", true}, LoggingEnv{}, dir.path());
  // The logger is built directly here, without logging_init, so the test makes the folder itself.
  std::filesystem::create_directories(plan.log_folder);
  auto config = logging_config(plan);
  using namespace std::chrono;
  auto ticks = [](system_clock::time_point t) { return t.time_since_epoch().count(); };
  // Holds the clock as a plain tick count, so the test can move time by storing a new number. It
  // starts half a second before midnight UTC.
  std::atomic<system_clock::rep> now{ticks(sys_days(2025y / March / 1) + 23h + 59min + 59s + 500ms)};
  config.clock = [&] { return system_clock::time_point(system_clock::duration(now.load())); };
  std::vector<std::string> err;
  config.stderr_writer = [&](std::string_view b) { err.emplace_back(b); };
  {
    // The inner scope destroys the logger before the files are read.
    core::log::Logger logger(std::move(config));
    logger.write(Level::Info, "quelby", "late");
    // One second into the next day, so the same logger has to change files between two writes.
    now = ticks(sys_days(2025y / March / 2) + 1s);
    logger.write(Level::Info, "quelby_lib::stats", "early");
  }
  const auto day1 = test::read_file(dir / "logs/debug.2025-03-01");
  const auto day2 = test::read_file(dir / "logs/debug.2025-03-02");
  // Exact text: UTC time with six decimals, so 500 ms reads .500000, and the level padded to five
  // characters. Each file holds just its own day's line.
  EXPECT_EQ(day1, "2025-03-01T23:59:59.500000Z  INFO quelby: late\n");
  EXPECT_EQ(day2, "2025-03-02T00:00:01.000000Z  INFO quelby_lib::stats: early\n");
  ASSERT_EQ(err.size(), 2u);
  EXPECT_EQ(err[0], day1) << "no colours on standard error when logging to a file";
}

TEST(LoggingInit, InstallsTheFacilityWithTheDailyFile) {
  test::TempDir dir;
  ::unsetenv("QUELBY_LOG_LEVEL");
  // The level variable is cleared first because a set value would win over "warn". The config
  // folder does not exist yet, so logging_init has to create it along with logs.
  logging_init(LoggingSettings{"warn", true}, dir / "config");
  core::log::info("quelby", "filtered out");
  core::log::warn("quelby::startup", "kept token=abcdefgh");
  // The file is read after the logger is gone, and later tests start without one.
  core::log::uninstall();
  const auto logs = dir / "config" / "logs";
  ASSERT_TRUE(std::filesystem::is_directory(logs));
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(logs)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("debug.")) << files[0];
  const auto text = test::read_file(files[0]);
  // The real clock stamps this line, so just its end can be compared. The token's value must be
  // replaced before the line reaches the file.
  EXPECT_TRUE(text.ends_with(" WARN quelby::startup: kept token=[redacted]\n")) << text;
  EXPECT_EQ(text.find("filtered out"), std::string::npos);
}

}  // namespace
}  // namespace quelby::app
