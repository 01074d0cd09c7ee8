/*
 * Collects the program's log lines of a time range into one size-capped, redacted text with a
 * short header. The range becomes a start and an end instant, the log folder is listed and sorted,
 * and each line's own time stamp decides whether it and the unstamped lines after it belong. Kept
 * lines are redacted and then handed to Selection, which drops the oldest once the budget is
 * exceeded. The time helpers accept stamps with an offset as well as plain local ones and bring
 * both to the same clock, so they can be compared. Folder and clock come from the options.
 */
#include "telemetry/support_diagnostics.h"

#include <algorithm>
#include <ctime>
#include <deque>
#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log_safety.h"
#include "core/text.h"
#include "settings/config_dir.h"

namespace quelby::telemetry {
namespace {

namespace fs = std::filesystem;
namespace chr = std::chrono;
using TimePoint = DiagnosticsClock::time_point;

constexpr std::size_t kPreviewChars = 6000;

// Works on its own copy, so the caller's options stay as they were. Functions already set are
// kept, which makes a second pass harmless: the collector fills the options and the log folder
// lookup does so again.
SupportDiagnosticsOptions with_defaults(SupportDiagnosticsOptions o) {
  if (!o.config_dir) o.config_dir = [] { return settings::app_config_dir(); };
  if (!o.now) o.now = [] { return DiagnosticsClock::now(); };
  return o;
}

// Digits at s[from, from + n), or none.
std::optional<int> digits(std::string_view s, std::size_t from, std::size_t n) {
  // The length is checked first, so the loop cannot read past the end of a short field.
  if (from + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Calendar fields as written, with the full year and months from 1, unlike std::tm. It carries no
// zone: the caller decides whether it is read as UTC or as local time.
struct CivilTime {
  int year, month, day, hour, minute, second;
};

bool civil_ok(const CivilTime& c) {
  const chr::year_month_day ymd{chr::year(c.year), chr::month(static_cast<unsigned>(c.month)),
                                chr::day(static_cast<unsigned>(c.day))};
  // The calendar check knows month lengths and leap years, so 30 February fails. Second 60 is let
  // through for leap seconds. Negative values need no test because the fields are built from
  // digits alone.
  return ymd.ok() && c.hour < 24 && c.minute < 60 && c.second < 61;
}

// "YYYY-MM-DD" then `sep` then "HH:MM:SS" at the start of s; answers where it ended.
std::optional<std::pair<CivilTime, std::size_t>> read_civil(std::string_view s, bool t_separator) {
  // The size test must come first, since the fixed positions after it are read without further
  // checks.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (t_separator ? (s[10] != 'T' && s[10] != 't') : s[10] != ' ') return std::nullopt;
  auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2), h = digits(s, 11, 2), mi = digits(s, 14, 2),
       se = digits(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  CivilTime c{*y, *mo, *d, *h, *mi, *se};
  if (!civil_ok(c)) return std::nullopt;
  return std::make_pair(c, std::size_t{19});
}

// ".ddd…" at s[at]: nanoseconds and the end; no fraction: 0 and `at`.
std::optional<std::pair<std::int64_t, std::size_t>> read_fraction(std::string_view s, std::size_t at) {
  // A missing fraction is valid and consumes nothing, so the caller goes on parsing at the same
  // place.
  if (at >= s.size() || s[at] != '.') return std::make_pair(std::int64_t{0}, at);
  std::size_t i = at + 1;
  std::int64_t ns = 0;
  int n = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // Digits after the ninth are consumed but have no effect, because nanoseconds are the finest
    // unit kept.
    if (n < 9) {
      ns = ns * 10 + (s[i] - '0');
      ++n;
    }
    ++i;
  }
  // A dot with no digit after it is malformed, which differs from having no fraction at all.
  if (i == at + 1) return std::nullopt;
  // Scales short fractions up to nanoseconds: ".25" leaves the loop as 25 with n = 2, and seven
  // more factors of ten make 250000000.
  for (; n < 9; ++n) ns *= 10;
  return std::make_pair(ns, i);
}

// Expects a date that civil_ok has accepted. A second of 60 simply lands on the first second of
// the next minute.
std::int64_t utc_seconds(const CivilTime& c) {
  const chr::sys_days days{chr::year(c.year) / chr::month(static_cast<unsigned>(c.month)) /
                           chr::day(static_cast<unsigned>(c.day))};
  return days.time_since_epoch().count() * 86400LL + c.hour * 3600LL + c.minute * 60LL + c.second;
}

// The earliest instant whose local time is `c`; none when the clock skipped it.
std::optional<std::int64_t> local_to_unix(const CivilTime& c) {
  std::optional<std::int64_t> best;
  // Both daylight-saving readings are tried because an hour repeated when the clocks go back has
  // two valid instants. Each candidate is converted back and compared, since mktime silently moves
  // a time that does not exist to a neighbouring one.
  for (int dst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    tm.tm_isdst = dst;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    if (!::localtime_r(&t, &back)) continue;
    if (back.tm_year != c.year - 1900 || back.tm_mon != c.month - 1 || back.tm_mday != c.day ||
        back.tm_hour != c.hour || back.tm_min != c.minute || back.tm_sec != c.second) {
      continue;
    }
    // When both readings survive the comparison, the smaller one wins, so a repeated hour resolves
    // to its first occurrence.
    if (!best || t < *best) best = t;
  }
  return best;
}

TimePoint from_unix(std::int64_t secs, std::int64_t ns = 0) {
  // The cast is needed because the system clock's tick may be coarser than a nanosecond; finer
  // digits are then cut off.
  return TimePoint(chr::duration_cast<TimePoint::duration>(chr::seconds(secs) + chr::nanoseconds(ns)));
}

std::optional<TimePoint> rfc3339_with_offset(std::string_view field) {
  auto civil = read_civil(field, true);
  if (!civil) return std::nullopt;
  auto frac = read_fraction(field, civil->second);
  if (!frac) return std::nullopt;
  // What follows the fraction must be exactly the zone. Trailing characters, such as a closing
  // bracket, make the field no time stamp.
  std::string_view rest = field.substr(frac->second);
  std::int64_t offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    auto oh = digits(rest, 1, 2), om = digits(rest, 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 3600LL + *om * 60LL) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // The offset is how far local time runs ahead of UTC, so it is subtracted: 12:00:00+02:00 has an
  // offset of 7200 seconds and becomes 10:00:00 UTC.
  return from_unix(utc_seconds(civil->first) - offset, frac->first);
}

std::optional<TimePoint> local_stamp(std::string_view joined) {
  auto civil = read_civil(joined, false);
  if (!civil) return std::nullopt;
  auto frac = read_fraction(joined, civil->second);
  // The time must fill the whole text; "12:00:00.5x" is refused rather than read up to the x.
  if (!frac || frac->second != joined.size()) return std::nullopt;
  auto secs = local_to_unix(civil->first);
  if (!secs) return std::nullopt;
  return from_unix(*secs, frac->first);
}

// The first two fields split at Unicode white space.
std::pair<std::string_view, std::string_view> first_fields(std::string_view line) {
  // The results are views into the line and must not outlive it. A line with fewer than two fields
  // leaves the remaining views empty.
  std::string_view fields[2];
  std::size_t pos = 0;
  for (auto& f : fields) {
    // Skip white space.
    while (pos < line.size()) {
      // The character is decoded on a copy of the position, and pos moves only once the character
      // is known to belong. The one that ends a run is therefore left for the next loop.
      std::size_t next = pos;
      if (!core::text::is_space(core::text::next_char(line, next))) break;
      pos = next;
    }
    const std::size_t start = pos;
    while (pos < line.size()) {
      std::size_t next = pos;
      if (core::text::is_space(core::text::next_char(line, next))) break;
      pos = next;
    }
    f = line.substr(start, pos - start);
  }
  return {fields[0], fields[1]};
}

TimePoint range_start(DiagnosticRange range, TimePoint now) {
  if (range == DiagnosticRange::Last10Minutes) return now - chr::seconds(600);
  const std::time_t t = DiagnosticsClock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  const CivilTime midnight{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, 0, 0, 0};
  // Some zones change their clocks at midnight, so the day may have no 00:00:00. The start then
  // falls back to 24 hours before now.
  if (auto secs = local_to_unix(midnight)) return from_unix(*secs);
  return now - chr::hours(24);
}

// "debug.YYYY-MM-DD": the UTC day the logger wrote it for.
std::optional<std::string> file_day(const std::string& name) {
  // Sixteen is the six characters of "debug." plus ten for the date. Only the shape is checked,
  // not whether the day exists, because the result is just compared as text.
  if (name.size() != 16 || !name.starts_with("debug.")) return std::nullopt;
  const std::string day = name.substr(6);
  if (!digits(day, 0, 4) || day[4] != '-' || !digits(day, 5, 2) || day[7] != '-' || !digits(day, 8, 2)) {
    return std::nullopt;
  }
  return day;
}

// The zero padding matters: with fixed widths, text order equals date order, and the collector
// compares this string with the day in a file name.
std::string utc_day(TimePoint t) {
  const auto days = chr::floor<chr::days>(t);
  const chr::year_month_day ymd{days};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// The selected lines that still fit, oldest first.
class Selection {
public:
  explicit Selection(std::size_t budget) : budget_(budget) {}
  void add(std::string line) {
    // Counts each line offered, including those dropped later to stay within the budget.
    ++count_;
    // body_ is the length of the lines joined by newlines. With a budget of 10, "aaaa" and "bbbb"
    // take 9; adding "cc" makes 12, so "aaaa" and its newline go and 7 remain. A single line
    // longer than the budget leaves nothing.
    body_ += line.size() + (lines_.empty() ? 0 : 1);
    lines_.push_back(std::move(line));
    while (!lines_.empty() && body_ > budget_) drop_front();
  }
  // Changes the selection by putting the marker in front, so it is meant to be called once, after
  // the last add.
  std::string body() {
    if (truncated_) {
      // A budget too small even for the marker gives an empty body, while truncated() still
      // reports the loss.
      if (budget_ < kOmittedMarker.size()) {
        lines_.clear();
        body_ = 0;
      } else {
        // The marker counts against the budget too, with a newline when lines follow it, so
        // further old lines may have to go to make room.
        const std::size_t marker = kOmittedMarker.size() + (lines_.empty() ? 0 : 1);
        while (!lines_.empty() && body_ + marker > budget_) drop_front();
        lines_.emplace_front(kOmittedMarker);
        body_ += lines_.size() == 1 ? kOmittedMarker.size() : kOmittedMarker.size() + 1;
      }
    }
    std::string out;
    out.reserve(body_);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (i) out.push_back('\n');
      out += lines_[i];
    }
    return out;
  }
  std::uint64_t count() const { return count_; }
  bool truncated() const { return truncated_; }

private:
  void drop_front() {
    // Needs at least one line. The newline goes with the line only if another follows, and this is
    // tested before the pop, while the size still includes the removed line.
    body_ -= lines_.front().size() + (lines_.size() > 1 ? 1 : 0);
    lines_.pop_front();
    truncated_ = true;
  }
  std::size_t budget_;
  std::size_t body_ = 0;
  std::uint64_t count_ = 0;
  bool truncated_ = false;
  std::deque<std::string> lines_;
};

}  // namespace

std::optional<DiagnosticRange> diagnostic_range_from(std::string_view name) {
  if (name == "last_10_minutes") return DiagnosticRange::Last10Minutes;
  if (name == "today") return DiagnosticRange::Today;
  return std::nullopt;
}

std::string_view diagnostic_range_name(DiagnosticRange range) {
  return range == DiagnosticRange::Today ? "today" : "last_10_minutes";
}

fs::path diagnostic_log_folder(const SupportDiagnosticsOptions& given) {
  const auto o = with_defaults(given);
  const auto dir = o.config_dir();
  return (dir ? *dir : fs::path(".")) / "logs";
}

std::string local_rfc3339(TimePoint time) {
  // Rounding down instead of towards zero keeps the fraction non-negative for times before 1970 as
  // well.
  const auto secs = chr::floor<chr::seconds>(time);
  const std::int64_t ns = chr::duration_cast<chr::nanoseconds>(time - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm local{};
  ::localtime_r(&t, &local);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (ns != 0) {
    // Picks the shortest exact width: 250 ms gives ".250", while 250.5 ms gives ".250500".
    if (ns % 1000000 == 0) {
      out += fmt::format(".{:03}", ns / 1000000);
    } else if (ns % 1000 == 0) {
      out += fmt::format(".{:06}", ns / 1000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  const long off = local.tm_gmtoff;
  // The sign is split off so that division works on a positive number: -19800 seconds becomes 5
  // hours and 330 % 60 = 30 minutes, written "-05:30".
  const long a = off < 0 ? -off : off;
  out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  return out;
}

std::optional<TimePoint> diagnostic_line_stamp(std::string_view line) {
  const auto [first, second] = first_fields(line);
  if (first.empty()) return std::nullopt;
  if (auto t = rfc3339_with_offset(first)) return t;
  if (second.empty()) return std::nullopt;
  // Joining with exactly one space puts the time where read_civil expects it, however wide the gap
  // was in the line.
  return local_stamp(std::string(first) + " " + std::string(second));
}

core::Result<SupportDiagnostics> support_diagnostics_collect(DiagnosticRange range,
                                                             const SupportDiagnosticsOptions& given) {
  const auto o = with_defaults(given);
  // The clock is read once, so the header and the line filter use the same end.
  const TimePoint now = o.now();
  const TimePoint start = range_start(range, now);
  SupportDiagnostics out;
  out.range = std::string(diagnostic_range_name(range));
  out.start_iso = local_rfc3339(start);
  out.end_iso = local_rfc3339(now);
  const std::string header = fmt::format("Quelby support diagnostics\nrange: {}\nstart: {}\nend: {}\nredaction: {}\n\n",
                                         out.range, out.start_iso, out.end_iso, kRedactionVersion);
  const std::size_t cap = range == DiagnosticRange::Today ? 1000000 : 250000;
  // The cap covers the whole text, header included, so only the remainder goes to the lines. The
  // comparison prevents an unsigned wrap.
  Selection selected(cap > header.size() ? cap - header.size() : 0);

  const fs::path folder = diagnostic_log_folder(o);
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that does not exist is no failure: the bundle then has just its header and is marked
  // as not available.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return core::fail(core::ErrorKind::Io, "read_diagnostic_log_dir");
  }
  if (!ec) {
    const std::string first_day = utc_day(start);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // An error partway ends the listing, and the files found so far are still used.
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (name.size() < 5 || !name.starts_with("debug") || !core::text::is_valid_utf8(name)) continue;
      std::error_code st;
      // The status of the entry itself is asked for, not that of a link's target, so symbolic
      // links are passed over.
      const auto status = fs::symlink_status(it->path(), st);
      if (st || !fs::is_regular_file(status)) continue;
      // A day file of a day before the range holds no line in it.
      if (auto day = file_day(name); day && *day < first_day) continue;
      files.push_back(it->path());
    }
  }
  // Directory order is unspecified. Dated names sort by day, which gives Selection its lines
  // oldest first; without that it would drop the wrong ones.
  std::sort(files.begin(), files.end());

  // Lines without a stamp, such as the later lines of a multi-line message, follow the last
  // stamped line. The flag lives outside the file loop, so this carries over into the next file;
  // lines before the first stamp are left out.
  bool keep = false;
  std::string line;
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    while (std::getline(in, line)) {
      if (line.ends_with('\r')) line.pop_back();
      // Read line by line: one bad byte costs its line, not the file.
      if (!core::text::is_valid_utf8(line)) continue;
      if (auto stamp = diagnostic_line_stamp(line)) keep = start <= *stamp && *stamp <= now;
      if (!keep) continue;
      // Redaction comes before the budget, so the sizes counted are those of the text handed out.
      std::string redacted = core::redact_for_log(line);
      if (core::text::trim(redacted).empty()) continue;
      selected.add(std::move(redacted));
    }
  }
  out.line_count = selected.count();
  // Reading this before body() is fine: body() drops lines only when the flag is already set.
  out.truncated = selected.truncated();
  out.text = header + selected.body();
  out.size_bytes = out.text.size();
  out.preview = core::truncate_with_ellipsis(out.text, kPreviewChars);
  out.available = out.line_count > 0;
  return out;
}

std::string support_diagnostics_reply_json(const SupportDiagnostics& b) {
  nlohmann::ordered_json j;
  j["range"] = b.range;
  j["startIso"] = b.start_iso;
  j["endIso"] = b.end_iso;
  j["sizeBytes"] = b.size_bytes;
  j["lineCount"] = b.line_count;
  j["truncated"] = b.truncated;
  j["redactionVersion"] = b.redaction_version;
  j["available"] = b.available;
  j["preview"] = b.preview;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quelby::telemetry
