/*
 * Formats log lines, filters them by level and target, and sends them through spdlog to standard
 * error and a daily file. The free functions at the end use one process-wide Logger and hold
 * redacted lines in a bounded queue until one is installed. Message and field text is redacted
 * before it reaches a sink or that queue, so the sinks add just the time, level and colours. Level
 * checks happen in the free functions and not in the Logger's write methods.
 */
#include "core/log.h"

#include <fcntl.h>
#include <fmt/args.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/fs.h"
#include "core/log_own.h"
#include "core/log_safety.h"

namespace quelby::core::log {
namespace {

namespace chr = std::chrono;

// Indexed by the numeric value of Level, and parse_log_line turns an index back into a Level, so
// the order must match the enum. Each label is exactly five characters, which the fixed columns
// below depend on.
constexpr std::string_view kLabels[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};

constexpr std::size_t kTimeLen = 27;                       // 2025-03-01T08:15:02.123456Z
constexpr std::size_t kLevelAt = kTimeLen + 1;             // after one space
// 27 + 1 + 5 + 1 puts the body at column 34. The formatter, the colouring and the parser all use
// these offsets, so a change to the prefix has to reach all three.
constexpr std::size_t kBodyAt = kLevelAt + 5 + 1;          // after the level and a space

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

// spdlog has levels with no counterpart here, such as critical; they count as Error.
Level from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    default: return Level::Error;
  }
}

// Fills the field from the right, so 7 in width 2 gives "07". The value must not be negative, and
// digits beyond the width are lost.
void put_digits(char* at, long long v, int width) {
  for (int i = width - 1; i >= 0; --i, v /= 10) at[i] = static_cast<char>('0' + v % 10);
}

// "2025-03-01T08:15:02.123456Z  INFO " (written by hand: this runs per line)
template <class Buf>
void append_prefix(Buf& out, Clock::time_point t, Level level) {
  const auto us = chr::floor<chr::microseconds>(t);
  // floor rounds towards the past, also before 1970, so the time of day taken from `us - day` is
  // not negative.
  const auto day = chr::floor<chr::days>(us);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss hms{us - day};
  // The template already holds the separators and the 'Z'; the calls below overwrite just the
  // digits and the label.
  char b[kBodyAt] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0', 'T', '0', '0', ':', '0', '0', ':',
                     '0', '0', '.', '0', '0', '0', '0', '0', '0', 'Z', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  const int year = static_cast<int>(ymd.year());
  // A negative year would give characters that are not digits, so it is written as 0000.
  put_digits(b, year < 0 ? 0 : year, 4);
  put_digits(b + 5, static_cast<unsigned>(ymd.month()), 2);
  put_digits(b + 8, static_cast<unsigned>(ymd.day()), 2);
  put_digits(b + 11, hms.hours().count(), 2);
  put_digits(b + 14, hms.minutes().count(), 2);
  put_digits(b + 17, hms.seconds().count(), 2);
  put_digits(b + 20, hms.subseconds().count(), 6);
  const auto label = kLabels[static_cast<int>(level)];
  std::memcpy(b + kLevelAt, label.data(), 5);
  out.append(b, b + kBodyAt);
}

// Yields "target: message name=value". With `redact` set, the message and each field value are
// cleaned separately; the target and the field names go out as given. A template, since it fills
// both std::string and fmt buffers.
template <class Buf>
void append_body(Buf& out, std::string_view target, std::string_view message, std::initializer_list<Field> fields,
                 bool redact) {
  out.append(target.data(), target.data() + target.size());
  constexpr std::string_view sep = ": ";
  out.append(sep.data(), sep.data() + sep.size());
  auto add = [&](std::string_view s) {
    if (redact) {
      const auto r = redact_secrets(s);
      out.append(r.data(), r.data() + r.size());
    } else {
      out.append(s.data(), s.data() + s.size());
    }
  };
  add(message);
  for (const auto& f : fields) {
    out.push_back(' ');
    out.append(f.name.data(), f.name.data() + f.name.size());
    out.push_back('=');
    add(f.value);
  }
}

// Writes all of `data` to `fd` in as few calls as the kernel allows (one,
// for any line a pipe or file takes whole). Failures are dropped: a log line
// that cannot be written must never take the program down.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A short write is not an error: the loop drops what was taken and sends the rest. A call
    // interrupted by a signal is repeated.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// "time level body\n"
class LineFormatter final : public spdlog::formatter {
public:
  // The payload is already the finished body from append_body or write_redacted, so just the
  // prefix and the line end are added.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    append_prefix(dest, msg.time, from_spdlog(msg.level));
    dest.append(msg.payload.begin(), msg.payload.end());
    dest.push_back('\n');
  }
  // spdlog needs clones to give each sink a formatter of its own.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";
// In the order of Level, as kLabels is.
constexpr std::string_view kLevelColours[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};

class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  StderrSink(bool colour, std::function<void(std::string_view)> writer)
      : colour_(colour), writer_(std::move(writer)) {}

protected:
  // Runs with the base sink's mutex held, so lines from different threads do not mix here.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const std::string_view plain(line.data(), line.size());
    if (!colour_) {
      emit(plain);
      return;
    }
    // Dim time, coloured level, dim target; the rest plain.
    std::string out;
    // The escape sequences add 25 bytes, so 32 extra avoid a second allocation.
    out.reserve(plain.size() + 32);
    // The first ": " after the prefix ends the target. A target such as "a::b" is not cut short,
    // as its colons have no space after them.
    const auto target_end = plain.find(": ", kBodyAt);
    out.append(kDim).append(plain.substr(0, kTimeLen)).append(kReset).push_back(' ');
    out.append(kLevelColours[static_cast<int>(from_spdlog(msg.level))]).append(plain.substr(kLevelAt, 5)).append(kReset);
    out.push_back(' ');
    if (target_end != std::string_view::npos) {
      out.append(kDim).append(plain.substr(kBodyAt, target_end - kBodyAt)).append(kReset);
      out.append(plain.substr(target_end));
    } else {
      out.append(plain.substr(kBodyAt));
    }
    emit(out);
  }
  void flush_() override {}

private:
  void emit(std::string_view bytes) {
    // A writer given in the configuration takes the place of standard error altogether.
    if (writer_) {
      writer_(bytes);
    } else {
      write_all(STDERR_FILENO, bytes);
    }
  }
  bool colour_;
  std::function<void(std::string_view)> writer_;
};

std::string day_text(chr::sys_days day) {
  const chr::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// One file per UTC day, "debug.YYYY-MM-DD", appended. The day is taken from
// each line's own time; it never goes back to an earlier day's file.
class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  using Notice = std::function<void(std::string)>;
  DailyFileSink(std::filesystem::path folder, Clock::time_point now, Notice notice)
      : folder_(std::move(folder)), notice_(std::move(notice)) {
    open_day(chr::floor<chr::days>(now));
  }
  ~DailyFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  std::optional<std::filesystem::path> current() {
    // Takes the base sink's mutex, since a line being written on another thread may be switching
    // files.
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return std::nullopt;
    return path_;
  }

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto day = chr::floor<chr::days>(msg.time);
    // A line timed 2025-03-01T23:59:59 that arrives after the switch to 2025-03-02 goes into the
    // newer file.
    if (day > day_) open_day(day);
    // When the day's file could not be opened, its lines are skipped here; the next attempt comes
    // with the first line of a later day.
    if (fd_ < 0) return;
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    write_all(fd_, std::string_view(line.data(), line.size()));
  }
  void flush_() override {}

private:
  void open_day(chr::sys_days day) {
    if (fd_ >= 0) ::close(fd_);
    // Set before the open and kept even if that fails, so a bad folder gives one notice a day
    // instead of one per line.
    day_ = day;
    path_ = folder_ / ("debug." + day_text(day));
    fd_ = open_private_file(path_, O_WRONLY | O_APPEND);
    if (fd_ < 0 && notice_) {
      notice_(fmt::format("cannot open the log file {}: {}; logging to standard error only", path_.string(),
                          std::strerror(errno)));
    }
  }

  std::filesystem::path folder_;
  Notice notice_;
  chr::sys_days day_{};
  std::filesystem::path path_;
  int fd_ = -1;
};

// Letter case is ignored for ASCII, but the name must match in full: "WARN" is accepted and
// "warning" is not.
std::optional<LevelFilter> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (lower == "trace") return LevelFilter::Trace;
  if (lower == "debug") return LevelFilter::Debug;
  if (lower == "info") return LevelFilter::Info;
  if (lower == "warn") return LevelFilter::Warn;
  if (lower == "error") return LevelFilter::Error;
  if (lower == "off") return LevelFilter::Off;
  return std::nullopt;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  });
}

}  // namespace

// ---- Filter ----------------------------------------------------------------

Filter::Filter(LevelFilter level) : default_level_(level) {}

// Reads comma-separated entries, each a bare level or target=level. For "info,net=debug,net=trace"
// the default is Info and net gets Trace, as later entries replace earlier ones. Any invalid entry
// fails the whole parse.
Result<Filter> Filter::parse(std::string_view directives) {
  Filter f(LevelFilter::Error);
  std::size_t pos = 0;
  // `<=` lets the loop also see the empty entry after a final comma. An empty text gives one empty
  // entry, which is skipped, and leaves the default at Error.
  while (pos <= directives.size()) {
    auto comma = directives.find(',', pos);
    if (comma == std::string_view::npos) comma = directives.size();
    const auto entry = trim_ascii(directives.substr(pos, comma - pos));
    pos = comma + 1;
    if (entry.empty()) continue;
    const auto eq = entry.find('=');
    // A word without '=' has to be a level, so a target on its own is refused.
    if (eq == std::string_view::npos) {
      const auto level = parse_level(entry);
      if (!level) return fail(ErrorKind::Invalid, fmt::format("invalid log directive \"{}\"", entry));
      f.default_level_ = *level;
      continue;
    }
    const auto target = trim_ascii(entry.substr(0, eq));
    const auto level = parse_level(trim_ascii(entry.substr(eq + 1)));
    if (!valid_target(target) || !level)
      return fail(ErrorKind::Invalid, fmt::format("invalid log directive \"{}\"", entry));
    std::erase_if(f.directives_, [&](const Directive& d) { return d.target == target; });
    f.directives_.push_back(Directive{std::string(target), *level});
  }
  // level_for takes the first match, so longer and thus more specific targets must come first.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

LevelFilter Filter::level_for(std::string_view target) const {
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    const auto rest = target.substr(d.target.size());
    // The match must end at a "::" boundary: a directive for "app::net" covers "app::net::http"
    // but not "app::network".
    if (rest.empty() || rest.starts_with("::")) return d.level;
  }
  return default_level_;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const auto min = level_for(target);
  // The comparison needs Level and LevelFilter to number their levels alike, from Trace up to
  // Error. Off is tested on its own and does not depend on its number.
  return min != LevelFilter::Off && static_cast<int>(level) >= static_cast<int>(min);
}

// ---- Line format -------------------------------------------------------------

std::string_view level_label(Level level) { return kLabels[static_cast<int>(level)]; }

// Returns the line without a line feed and without redaction; a caller that sends it on has to
// clean the text itself.
std::string format_line(Clock::time_point time, Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  std::string line;
  // 16 bytes per field is an estimate; a longer field just makes the string grow.
  line.reserve(kBodyAt + target.size() + 2 + message.size() + 16 * fields.size());
  append_prefix(line, time, level);
  append_body(line, target, message, fields, false);
  return line;
}

// Reads back what append_prefix and append_body write. Fields are not split off: they stay in the
// message, since a message may itself contain " name=value".
Result<ParsedLine> parse_log_line(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  // The line feed is removed first, so that a "\r\n" ending loses both characters.
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto bad = [&](std::string_view what) {
    return fail(ErrorKind::Parse, fmt::format("not a log line: {}", what));
  };
  // This check makes the fixed indices below valid, up to the space in column 33.
  if (line.size() < kBodyAt) return bad("too short");
  auto num = [&](std::size_t at, std::size_t len, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (line[i] < '0' || line[i] > '9') return false;
      out = out * 10 + (line[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s, us;
  // The numbers are set only as far as this chain gets, so they must not be read before `shape` is
  // known to be true.
  const bool shape = num(0, 4, y) && line[4] == '-' && num(5, 2, mo) && line[7] == '-' && num(8, 2, d) &&
                     line[10] == 'T' && num(11, 2, h) && line[13] == ':' && num(14, 2, mi) && line[16] == ':' &&
                     num(17, 2, s) && line[19] == '.' && num(20, 6, us) && line[26] == 'Z' && line[27] == ' ';
  if (!shape) return bad("time");
  const chr::year_month_day ymd{chr::year(y), chr::month(static_cast<unsigned>(mo)), chr::day(static_cast<unsigned>(d))};
  // Rejects dates such as 2025-02-30, and also a leap second written as 60. Microseconds need no
  // check, as six digits cannot exceed 999999.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return bad("time out of range");
  ParsedLine out;
  out.time = chr::sys_days(ymd) + chr::hours(h) + chr::minutes(mi) + chr::seconds(s) + chr::microseconds(us);
  const auto label = line.substr(kLevelAt, 5);
  const auto it = std::find(std::begin(kLabels), std::end(kLabels), label);
  if (it == std::end(kLabels) || line[kLevelAt + 5] != ' ') return bad("level");
  out.level = static_cast<Level>(it - std::begin(kLabels));
  const auto body = line.substr(kBodyAt);
  const auto colon = body.find(": ");
  // An empty target is refused, as well as a body without ": ".
  if (colon == std::string_view::npos || colon == 0) return bad("target");
  out.target = std::string(body.substr(0, colon));
  out.message = std::string(body.substr(colon + 2));
  return out;
}

// ---- Logger ------------------------------------------------------------------

struct Logger::Impl {
  Filter filter;
  std::function<Clock::time_point()> clock;
  bool to_stderr = true;
  std::shared_ptr<StderrSink> err_sink;
  std::shared_ptr<DailyFileSink> file_sink;
  std::unique_ptr<spdlog::logger> lines;  // every output
  std::unique_ptr<spdlog::logger> notices;  // standard error only

  // The time is passed in, so held lines keep the moment they were written instead of the moment
  // they go out.
  void emit(spdlog::logger& to, Level level, Clock::time_point time, std::string_view body) {
    to.log(time, spdlog::source_loc{}, to_spdlog(level), spdlog::string_view_t(body.data(), body.size()));
  }
};

Logger::Logger(Config config) : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  m.filter = std::move(config.filter);
  m.clock = config.clock ? std::move(config.clock) : [] { return Clock::now(); };
  m.to_stderr = config.to_stderr;
  // Made even when to_stderr is false, because notices about the log file still go there.
  m.err_sink = std::make_shared<StderrSink>(config.colour, std::move(config.stderr_writer));
  m.notices = std::make_unique<spdlog::logger>("quelby-notices", m.err_sink);
  m.notices->set_formatter(std::make_unique<LineFormatter>());
  // Lets every level through spdlog, so that Filter alone decides what is written.
  m.notices->set_level(spdlog::level::trace);

  std::vector<spdlog::sink_ptr> sinks;
  if (m.to_stderr) sinks.push_back(m.err_sink);
  if (config.file_folder) {
    // Said once per file that cannot be opened, on standard error, as a line
    // of the facility itself.
    auto notice = [impl = impl_.get()](std::string text) {
      std::string body = "quelby_lib::log: " + redact_secrets(text);
      impl->emit(*impl->notices, Level::Warn, impl->clock(), body);
    };
    // Opening the first file may already call the notice, so the clock and the notices logger must
    // be set up before this point. The notice cannot go through `lines`, which does not exist yet
    // here and later would re-enter the file sink while its mutex is held. It uses a raw Impl
    // pointer, as Impl owns the sink.
    m.file_sink = std::make_shared<DailyFileSink>(*config.file_folder, m.clock(), std::move(notice));
    sinks.push_back(m.file_sink);
  }
  m.lines = std::make_unique<spdlog::logger>("quelby", sinks.begin(), sinks.end());
  m.lines->set_formatter(std::make_unique<LineFormatter>());
  m.lines->set_level(spdlog::level::trace);
}

Logger::~Logger() = default;

bool Logger::enabled(Level level, std::string_view target) const { return impl_->filter.enabled(level, target); }

// Writes without asking the filter, so callers check enabled() first.
void Logger::write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  fmt::memory_buffer body;
  append_body(body, target, message, fields, true);
  impl_->emit(*impl_->lines, level, impl_->clock(), std::string_view(body.data(), body.size()));
}

// The body goes out as it is, so it must have been through redact_secrets before; the filter is
// not asked here either.
void Logger::write_redacted(Level level, Clock::time_point time, std::string_view target, std::string_view body) {
  std::string line;
  line.reserve(target.size() + 2 + body.size());
  line.append(target).append(": ").append(body);
  impl_->emit(*impl_->lines, level, time, line);
}

// Empty without a file folder, and also while the current day's file is not open.
std::optional<std::filesystem::path> Logger::current_file() const {
  if (!impl_->file_sink) return std::nullopt;
  return impl_->file_sink->current();
}

Clock::time_point Logger::now() const { return impl_->clock(); }

// ---- The process-wide facility -----------------------------------------------

namespace {

struct Pending {
  Clock::time_point time;
  Level level;
  std::string target;
  std::string body;  // redacted message with its fields
};

// The mutex guards all the other members.
struct Facility {
  std::mutex mutex;
  std::shared_ptr<Logger> logger;
  std::deque<Pending> pending;
  std::size_t dropped = 0;
};

Facility& facility() {
  // Never destroyed: threads may still log while static objects go away.
  static auto* f = new Facility;
  return *f;
}

std::shared_ptr<Logger> current() {
  auto& f = facility();
  std::lock_guard lock(f.mutex);
  // The returned copy keeps the logger alive if uninstall() runs meanwhile, so callers can write
  // without holding the mutex.
  return f.logger;
}

// A redacted body: to the logger if one is installed by now, else held.
void write_or_hold(Level level, std::string_view target, std::string text) {
  // Taken from the system clock, as the logger's own clock may not exist yet.
  const auto now = Clock::now();
  auto& f = facility();
  std::lock_guard lock(f.mutex);
  // Looked up again under the lock: a logger may have been installed since the caller found none,
  // and a line queued now would stay behind after install() has emptied the queue.
  if (f.logger) {
    if (f.logger->enabled(level, target)) f.logger->write_redacted(level, now, target, text);
    return;
  }
  // When the queue is full the oldest line makes room, and install() reports how many were lost.
  if (f.pending.size() >= kPendingLimit) {
    f.pending.pop_front();
    ++f.dropped;
  }
  f.pending.push_back(Pending{now, level, std::string(target), std::move(text)});
}

}  // namespace

void install(std::shared_ptr<Logger> logger) {
  auto& f = facility();
  // Just the logger's own methods are called under this lock. The free functions take the same
  // mutex, so calling them here would deadlock.
  std::lock_guard lock(f.mutex);
  f.logger = std::move(logger);
  // Installing null acts as uninstall(): lines are held again and the queue stays as it is.
  if (!f.logger) return;
  // Held lines go out first, under the lock, so that they keep their order.
  for (const auto& p : f.pending)
    if (f.logger->enabled(p.level, p.target)) f.logger->write_redacted(p.level, p.time, p.target, p.body);
  if (f.dropped > 0 && f.logger->enabled(Level::Warn, "quelby_lib::log")) {
    f.logger->write_redacted(Level::Warn, f.logger->now(), "quelby_lib::log",
                             fmt::format("{} log lines written before logging started were dropped", f.dropped));
  }
  // Lines the filter refused are discarded here too; a logger installed later does not get them.
  f.pending.clear();
  f.dropped = 0;
}

void uninstall() {
  auto& f = facility();
  std::lock_guard lock(f.mutex);
  f.logger.reset();
}

bool enabled(Level level, std::string_view target) {
  auto logger = current();
  // Until a logger is installed every line is held; the filter applies later.
  return logger ? logger->enabled(level, target) : true;
}

// With a logger, the filter is asked before any text is built. Without one, the line is redacted
// at once, so the queue holds no raw message or field text.
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  try {
    if (auto logger = current()) {
      if (logger->enabled(level, target)) logger->write(level, target, message, fields);
      return;
    }
    fmt::memory_buffer body;
    append_body(body, {}, message, fields, true);
    // append_body put ": " first for the empty target.
    write_or_hold(level, target, std::string(body.data() + 2, body.size() - 2));
  } catch (...) {
    // Out of memory or a formatting failure: the line is lost, the caller is not.
  }
}

// Just the arguments are redacted, not the format text, so a variable value belongs in `args` and
// not in `format`.
void write_own(Level level, std::string_view target, std::string_view format, std::vector<std::string> args) {
  try {
    fmt::dynamic_format_arg_store<fmt::format_context> store;
    // The store copies each string, so the temporary from redact_secrets may go away before
    // vformat runs.
    for (auto& a : args) store.push_back(redact_secrets(a));
    std::string text = fmt::vformat(format, store);
    if (auto logger = current()) {
      if (logger->enabled(level, target)) logger->write_redacted(level, logger->now(), target, text);
      return;
    }
    write_or_hold(level, target, std::move(text));
  } catch (...) {
    // A placeholder with a format spec the text does not take, or out of memory.
  }
}

}  // namespace quelby::core::log
