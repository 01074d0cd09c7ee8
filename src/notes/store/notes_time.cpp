#include "notes/store/notes_time.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"
#include "core/time.h"

namespace quelby::notes {

namespace {

// Days from 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's
// days_from_civil), valid for every year this code is given.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A fixed-position field: decimal digits, optionally after one "+"; anything
// else (a sign, a space, nothing) reads as 0.
std::uint64_t field(std::string_view text, std::size_t from, std::size_t len) {
  std::string_view f = text.substr(from, len);
  if (!f.empty() && f.front() == '+') f.remove_prefix(1);
  if (f.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

bool two_digits(std::string_view s, std::size_t at) {
  return s.size() >= at + 2 && s[at] >= '0' && s[at] <= '9' && s[at + 1] >= '0' && s[at + 1] <= '9';
}

// The zone offset after the seconds, in seconds east of UTC: an optional
// fraction, then "Z", "+HH", "+HH:MM" or "+HHMM" (or "-"). Anything else
// reads as UTC.
std::int64_t zone_offset_secs(std::string_view rest) {
  std::size_t i = 0;
  if (i < rest.size() && (rest[i] == '.' || rest[i] == ',')) {
    ++i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
  }
  if (i >= rest.size() || (rest[i] != '+' && rest[i] != '-')) return 0;
  const std::int64_t sign = rest[i] == '-' ? -1 : 1;
  ++i;
  if (!two_digits(rest, i)) return 0;
  std::int64_t hours = (rest[i] - '0') * 10 + (rest[i + 1] - '0');
  i += 2;
  if (i < rest.size() && rest[i] == ':') ++i;
  std::int64_t minutes = two_digits(rest, i) ? (rest[i] - '0') * 10 + (rest[i + 1] - '0') : 0;
  return sign * (hours * 3600 + minutes * 60);
}

}  // namespace

std::string store_time_text(Clock::time_point time) {
  auto secs = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  return secs < 0 ? std::string("0") : fmt::format("{}", secs);
}

std::uint64_t change_stamp_secs(Clock::time_point now, std::string_view replaces) {
  std::optional<Clock::time_point> seen;
  if (!replaces.empty()) {
    const std::uint64_t secs = parse_timestamp_secs(replaces);
    // Past the clock's range a version can only be stamped at the range's end.
    constexpr auto kMaxSecs = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
    seen = Clock::time_point(std::chrono::seconds(std::min<std::uint64_t>(secs, static_cast<std::uint64_t>(kMaxSecs))));
  }
  const auto stamp = core::stamp_after(now, seen, core::TimePrecision::Seconds);
  const auto secs = std::chrono::floor<std::chrono::seconds>(stamp.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string format_unix_secs_iso8601(std::uint64_t secs) {
  const std::uint64_t days = secs / 86400;
  const std::uint64_t rest = secs % 86400;
  // civil_from_days on unsigned days; the era arithmetic stays in range for
  // every 64-bit count.
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::uint64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, rest / 3600, rest % 3600 / 60, rest % 60);
}

std::string iso_time_text(Clock::time_point time) {
  auto secs = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  return format_unix_secs_iso8601(secs < 0 ? 0 : static_cast<std::uint64_t>(secs));
}

std::uint64_t parse_timestamp_secs(std::string_view text) {
  if (text.empty()) return 0;
  bool digits = true;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    std::uint64_t v = 0;
    for (char c : text) {
      auto d = static_cast<std::uint64_t>(c - '0');
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
      v = v * 10 + d;
    }
    return v;
  }
  if (text.size() < 19) return 0;
  std::uint64_t year = field(text, 0, 4);
  const std::uint64_t month = field(text, 5, 2);
  const std::uint64_t day = field(text, 8, 2);
  // Month 13 is the whole year (a following January); beyond it there is no
  // month to read.
  if (month > 13) return 0;
  if (year < 1970) year = 1970;
  std::int64_t days = month == 13 ? days_from_civil(static_cast<std::int64_t>(year) + 1, 1, 1)
                                  : days_from_civil(static_cast<std::int64_t>(year), month == 0 ? 1 : static_cast<unsigned>(month), 1);
  days += day == 0 ? 0 : static_cast<std::int64_t>(day) - 1;
  const std::uint64_t local = static_cast<std::uint64_t>(days) * 86400 + field(text, 11, 2) * 3600 +
                              field(text, 14, 2) * 60 + field(text, 17, 2);
  // "10:30:00+02:00" is 08:30 UTC.
  const std::int64_t offset = zone_offset_secs(text.substr(19));
  if (offset >= 0) return local >= static_cast<std::uint64_t>(offset) ? local - static_cast<std::uint64_t>(offset) : 0;
  return local + static_cast<std::uint64_t>(-offset);
}

std::optional<DueReading> read_due_time(std::string_view due) {
  const auto secs_of = [](std::string_view text) -> std::optional<std::int64_t> {
    auto t = core::parse_rfc3339_seconds(text, core::Rfc3339Form::Strict);
    if (!t) return std::nullopt;
    return t->time_since_epoch().count();
  };
  const std::string text = due.size() == 10 ? std::string(due) + "T00:00:00Z" : std::string(due);
  const auto secs = secs_of(text);
  if (!secs) return std::nullopt;
  const auto day = secs_of(text.substr(0, 10) + "T00:00:00Z");
  // The calendar's times count from 1970, as every time of the stores does,
  // and end where four digits of year do (9999-12-31T23:59:59Z).
  if (!day || *secs < 0 || *day < 0 || *secs > core::kLastFourDigitYearSecond) return std::nullopt;
  return DueReading{*secs, *day, text.size() > 15 && text.compare(11, 5, "00:00") != 0};
}

namespace {

// Blank: none. `dates`: a bare "YYYY-MM-DD" reads too.
core::Result<std::optional<std::string>> normalise_time_text(std::optional<std::string_view> text,
                                                             std::string_view what, bool dates) {
  if (!text) return std::optional<std::string>{};
  std::string_view t = core::text::trim(*text);
  if (t.empty()) return std::optional<std::string>{};
  auto bad = [&] {
    return core::fail(core::ErrorKind::Invalid,
                      fmt::format("Invalid {} time: {} (expected an ISO-8601 UTC time such as 2026-03-01T09:30:00Z{})",
                                  what, t, dates ? " or a date such as 2026-03-01" : ""));
  };
  // A due the calendar export could not write would be kept and never shown.
  auto out_of_range = [&] {
    return core::fail(core::ErrorKind::Invalid,
                      fmt::format("Invalid due time: {} (due dates run from 1970-01-01 through 9999-12-31)", t));
  };
  // The strict form: a leap second is stored as given and refused by
  // Python's datetime and JavaScript's Date alike, and the calendar export
  // reads what is taken here the same way (read_due_time).
  const auto readable = [](std::string_view text) {
    return core::parse_rfc3339_seconds(text, core::Rfc3339Form::Strict).has_value();
  };
  if (dates && t.size() == 10) {
    if (!readable(std::string(t) + "T00:00:00Z")) return bad();
    if (!read_due_time(t)) return out_of_range();
    return std::optional<std::string>(std::string(t));
  }
  // parse_timestamp_secs reads fixed positions, so the stored text must have them.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return bad();
  bool utc = t.back() == 'Z' || t.ends_with("+00:00") || t.ends_with("-00:00");
  if (!utc || !readable(t)) return bad();
  if (dates && !read_due_time(t)) return out_of_range();
  return std::optional<std::string>(std::string(t));
}

}  // namespace

core::Result<std::optional<std::string>> normalise_utc_time(std::optional<std::string_view> text,
                                                            std::string_view what) {
  return normalise_time_text(text, what, false);
}

core::Result<std::optional<std::string>> normalise_due_time(std::optional<std::string_view> text) {
  return normalise_time_text(text, "due", true);
}

}  // namespace quelby::notes
