/*
 * Turns time points into RFC 3339 and compact UTC text, reads RFC 3339 text back, and makes stamps
 * that come after the one they replace. The formatters share one split into calendar fields and
 * cut a time down to the wanted precision instead of rounding it. Both parsers share one reader
 * that yields whole seconds since 1970 and a fraction; they differ in how strict they can be, in
 * the range they accept and in whether they keep the fraction.
 */
#include "core/time.h"

#include <date/date.h>
#include <fmt/format.h>

#include <cstdint>

namespace quelby::core {

namespace {

struct Civil {
  int year;
  unsigned month, day;
  long hours, minutes, seconds;
  std::int64_t subsec_ns;  // 0..999'999'999
};

Civil to_civil(TimePoint time) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(time);
  // floor rounds towards the past, so times before 1970 also get a time of day that is not
  // negative: 1 ns before 1970 is day -1 at 23:59:59 with 999,999,999 ns left over.
  auto day = floor<date::days>(ns);
  date::year_month_day ymd{date::sys_days(day.time_since_epoch())};
  auto since_midnight = ns - day;
  auto s = floor<seconds>(since_midnight);
  return Civil{int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
               static_cast<long>(s.count() / 3600), static_cast<long>((s.count() / 60) % 60),
               static_cast<long>(s.count() % 60), (since_midnight - s).count()};
}

Error bad(std::string_view text, std::string_view why) {
  return Error(ErrorKind::Parse, fmt::format("invalid RFC 3339 time \"{}\": {}", text, why));
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, long& out) {
  if (pos + n > s.size()) return false;
  long v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // Reached only when all n digits were read, so a failed call leaves pos and out as they were.
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string format_rfc3339(TimePoint time, TimePrecision precision) {
  using namespace std::chrono;
  Civil c = to_civil(time);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hours, c.minutes, c.seconds);
  switch (precision) {
    case TimePrecision::Seconds: break;
    // Integer division cuts the fraction: 999,999,999 ns prints as .999, so no carry into the
    // seconds is needed.
    case TimePrecision::Millis: out += fmt::format(".{:03}", c.subsec_ns / 1'000'000); break;
    case TimePrecision::Micros: out += fmt::format(".{:06}", c.subsec_ns / 1'000); break;
  }
  out += 'Z';
  return out;
}

std::string format_rfc3339_seconds(TimePoint time) { return format_rfc3339(time, TimePrecision::Seconds); }
std::string format_rfc3339_millis(TimePoint time) { return format_rfc3339(time, TimePrecision::Millis); }
std::string format_rfc3339_micros(TimePoint time) { return format_rfc3339(time, TimePrecision::Micros); }

namespace {
TimePoint floor_to(TimePoint t, TimePrecision precision) {
  using namespace std::chrono;
  switch (precision) {
    case TimePrecision::Seconds: return floor<seconds>(t);
    case TimePrecision::Millis: return floor<milliseconds>(t);
    case TimePrecision::Micros: return floor<microseconds>(t);
  }
  return t;
}
TimePoint::duration unit_of(TimePrecision precision) {
  using namespace std::chrono;
  switch (precision) {
    case TimePrecision::Seconds: return duration_cast<TimePoint::duration>(seconds{1});
    case TimePrecision::Millis: return duration_cast<TimePoint::duration>(milliseconds{1});
    case TimePrecision::Micros: return duration_cast<TimePoint::duration>(microseconds{1});
  }
  return TimePoint::duration{1};
}
}  // namespace

TimePoint stamp_after(TimePoint now, std::optional<TimePoint> replaces, TimePrecision precision) {
  TimePoint stamp = floor_to(now, precision);
  if (!replaces) return stamp;
  // With second precision, 12:00:05.2 replaced at 12:00:05.7 gives 12:00:06, as both floor to
  // 12:00:05. If the clock has gone back, the stamp runs ahead of now to stay later than the old
  // one.
  TimePoint next = floor_to(*replaces, precision) + unit_of(precision);
  return next > stamp ? next : stamp;
}

std::uint64_t stamp_after_ms(std::uint64_t now_ms, std::uint64_t replaces_ms) {
  // Adding one to the maximum would wrap to 0, so it is answered unchanged: the one input whose
  // stamp does not grow.
  if (replaces_ms == UINT64_MAX) return replaces_ms;
  return replaces_ms + 1 > now_ms ? replaces_ms + 1 : now_ms;
}

std::string stamp_text_after(TimePoint now, std::string_view replaces, TimePrecision precision) {
  std::optional<TimePoint> seen;
  // Text that does not parse counts as nothing to replace, so the result is just now cut to the
  // precision.
  if (auto parsed = parse_rfc3339(replaces)) seen = *parsed;
  return format_rfc3339(stamp_after(now, seen, precision), precision);
}

std::string utc_date_text(TimePoint time) {
  using namespace std::chrono;
  Civil c = to_civil(time);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string compact_utc_text(TimePoint time) {
  using namespace std::chrono;
  Civil c = to_civil(time);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hours,
                     c.minutes, c.seconds);
}

namespace {

struct Rfc3339Parts {
  std::int64_t secs = 0;     // since 1970, the offset applied
  // Counts forward from secs even before 1970: half a second before 1970 is secs -1 and frac_ns
  // 500,000,000.
  std::int64_t frac_ns = 0;  // 0 to 999,999,999
};

Result<Rfc3339Parts> parse_rfc3339_parts(std::string_view s, bool strict) {
  using namespace std::chrono;
  std::size_t p = 0;
  long y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (!digits(s, p, 4, y) || !expect(s, p, '-') || !digits(s, p, 2, mo) || !expect(s, p, '-') ||
      !digits(s, p, 2, d))
    return std::unexpected(bad(s, "expected YYYY-MM-DD"));
  if (p >= s.size() || (s[p] != 'T' && (strict || s[p] != 't')))
    return std::unexpected(bad(s, "expected 'T' after the date"));
  ++p;
  if (!digits(s, p, 2, h) || !expect(s, p, ':') || !digits(s, p, 2, mi) || !expect(s, p, ':') ||
      !digits(s, p, 2, se))
    return std::unexpected(bad(s, "expected HH:MM:SS"));

  std::int64_t frac_ns = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    std::size_t n = 0;
    std::int64_t scale = 100'000'000;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Digits after the ninth are read and skipped, not rounded. For .25 the sum is 2 *
      // 100,000,000 + 5 * 10,000,000 = 250,000,000 ns.
      if (n < 9) {
        frac_ns += (s[p] - '0') * scale;
        scale /= 10;
      }
      ++n;
      ++p;
    }
    if (n == 0) return std::unexpected(bad(s, "empty fraction"));
  }

  long offset_minutes = 0;
  if (p < s.size() && (s[p] == 'Z' || (!strict && s[p] == 'z'))) {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int sign = s[p] == '-' ? -1 : 1;
    ++p;
    long oh = 0, om = 0;
    if (!digits(s, p, 2, oh) || !expect(s, p, ':') || !digits(s, p, 2, om))
      return std::unexpected(bad(s, "expected an offset +hh:mm"));
    if (oh > 23 || om > 59) return std::unexpected(bad(s, "offset out of range"));
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::unexpected(bad(s, "expected 'Z' or an offset"));
  }
  if (p != s.size()) return std::unexpected(bad(s, "unexpected text after the time"));

  date::year_month_day ymd{date::year(static_cast<int>(y)), date::month(static_cast<unsigned>(mo)),
                           date::day(static_cast<unsigned>(d))};
  // Refuses month 13 or 30 February here, so only real dates reach the conversion to days below.
  if (!ymd.ok()) return std::unexpected(bad(s, "no such date"));
  // 60 is a leap second; it reads as the first second of the next minute
  // (the strict form refuses it: most readers do).
  if (h > 23 || mi > 59 || se > (strict ? 59 : 60)) return std::unexpected(bad(s, "time of day out of range"));

  std::int64_t days = date::sys_days(ymd).time_since_epoch().count();
  // The offset is subtracted to get UTC: 1970-01-01T01:00:00+02:00 is 3600 - 7200 = -3600, an hour
  // before 1970. Second 60 needs no case of its own, as 23:59:60 adds up to 86400, the next
  // midnight.
  return Rfc3339Parts{days * 86400 + h * 3600 + mi * 60 + se - offset_minutes * 60, frac_ns};
}

}  // namespace

Result<TimePoint> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  auto parts = parse_rfc3339_parts(s, false);
  if (!parts) return std::unexpected(parts.error());
  // The one-second margin leaves room for the fraction: max_secs plus 999,999,999 ns is still
  // below TimePoint's maximum.
  constexpr std::int64_t max_secs = duration_cast<seconds>(TimePoint::duration::max()).count() - 1;
  constexpr std::int64_t min_secs = duration_cast<seconds>(TimePoint::duration::min()).count() + 1;
  if (parts->secs > max_secs || parts->secs < min_secs)
    return std::unexpected(bad(s, "outside the range this program keeps times in"));
  return TimePoint(duration_cast<TimePoint::duration>(seconds(parts->secs) + nanoseconds(parts->frac_ns)));
}

Result<std::chrono::sys_seconds> parse_rfc3339_seconds(std::string_view s, Rfc3339Form form) {
  auto parts = parse_rfc3339_parts(s, form == Rfc3339Form::Strict);
  if (!parts) return std::unexpected(parts.error());
  // The fraction is checked for form but dropped, which rounds towards the past even before 1970.
  // TimePoint's range is not applied here, so this can take years that parse_rfc3339 refuses.
  return std::chrono::sys_seconds(std::chrono::seconds(parts->secs));
}

}  // namespace quelby::core
