#pragma once
// The process-wide logging facility. Lines look like
//   2025-03-01T08:15:02.123456Z  INFO quelby_lib::settings: message name=value
// Every message and field value passes the log redaction before it reaches any
// output. Keep this header light: no spdlog here.
#include <fmt/core.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quelby::core::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct Field {
  std::string_view name;
  std::string value;
};

// True when a line of this level and target would be written.
bool enabled(Level level, std::string_view target);

// Writes one line (after the filter). Never throws.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

template <class... Args>
void logf(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { logf(Level::Trace, target, f, std::forward<Args>(a)...); }
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { logf(Level::Debug, target, f, std::forward<Args>(a)...); }
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { logf(Level::Info, target, f, std::forward<Args>(a)...); }
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { logf(Level::Warn, target, f, std::forward<Args>(a)...); }
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { logf(Level::Error, target, f, std::forward<Args>(a)...); }

// ---- Filter --------------------------------------------------------------

// Lowest level a target lets through; Off lets nothing through.
enum class LevelFilter { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// A per-target level filter built from a directive list such as
// "warn,quelby=info,quelby_lib=info": entries separated by commas, each a
// level name (the default for every target) or target=level. A target covers
// itself and every name below it joined by "::" (quelby covers quelby::sentry
// but not quelby_lib); the longest covering target wins.
class Filter {
public:
  // Everything at `level` and above, for every target.
  explicit Filter(LevelFilter level = LevelFilter::Info);
  // Error (Invalid) when an entry is not a level name or target=level
  // (level names: trace, debug, info, warn, error, off; any case).
  static Result<Filter> parse(std::string_view directives);

  bool enabled(Level level, std::string_view target) const;
  LevelFilter level_for(std::string_view target) const;

private:
  struct Directive {
    std::string target;
    LevelFilter level;
  };
  LevelFilter default_level_;
  std::vector<Directive> directives_;  // longest target first
};

// ---- Line format -----------------------------------------------------------

using Clock = std::chrono::system_clock;

std::string_view level_label(Level level);  // "TRACE", "DEBUG", " INFO", " WARN", "ERROR"

// The line without its line feed, exactly as written (no redaction here).
std::string format_line(Clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields = {});

struct ParsedLine {
  std::chrono::sys_time<std::chrono::microseconds> time;
  Level level = Level::Info;
  std::string target;
  std::string message;  // the message with its " name=value" fields
};
// Reads a line of format_line back (a trailing "\n" or "\r\n" is allowed).
Result<ParsedLine> parse_log_line(std::string_view line);

// ---- The facility ----------------------------------------------------------

struct Config {
  Filter filter;
  bool to_stderr = true;
  bool colour = false;  // ANSI colours on standard error
  // When set: also the daily file "debug.YYYY-MM-DD" (UTC date) in this folder.
  std::optional<std::filesystem::path> file_folder;
  // Test seams: the clock, and a receiver of the exact bytes of each
  // standard-error write (one line with its colours and line feed).
  std::function<Clock::time_point()> clock;
  std::function<void(std::string_view bytes)> stderr_writer;
};

// One logger: filter, outputs and clock. Safe to use from any thread; every
// line reaches each output in one write.
class Logger {
public:
  explicit Logger(Config config);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(Level level, std::string_view target) const;
  // Redacts the message and field values, then writes one line (no filter).
  void write(Level level, std::string_view target, std::string_view message,
             std::initializer_list<Field> fields = {});
  // Writes a line whose message (with its fields) is already redacted (no filter).
  void write_redacted(Level level, Clock::time_point time, std::string_view target, std::string_view body);
  // The file currently written to, if any.
  std::optional<std::filesystem::path> current_file() const;
  Clock::time_point now() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lines written before install() are held (the newest kPendingLimit of them)
// and written, through the new filter, when the logger is installed.
inline constexpr std::size_t kPendingLimit = 1000;

// Makes `logger` the process-wide facility. Meant to run once at start-up;
// a later call replaces the earlier logger (tests).
void install(std::shared_ptr<Logger> logger);
// Removes the installed logger; later lines are held again (tests).
void uninstall();

}  // namespace quelby::core::log
