#pragma once
// RFC 3339 time texts. Every formatted time is UTC with a "Z".
#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quelby::core {

using TimePoint = std::chrono::system_clock::time_point;

enum class TimePrecision { Seconds, Millis, Micros };

// "2025-03-01T08:15:02Z", "2025-03-01T08:15:02.123Z", "2025-03-01T08:15:02.123456Z".
// Sub-unit parts are cut (floor), never rounded up into the next second.
std::string format_rfc3339(TimePoint time, TimePrecision precision);
std::string format_rfc3339_seconds(TimePoint time);
std::string format_rfc3339_millis(TimePoint time);
std::string format_rfc3339_micros(TimePoint time);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)"; 't' and 'z' may
// be lower case; the fraction may have any number of digits (kept to the
// clock's resolution). Invalid dates (Feb 30), out-of-range fields and any
// extra text are errors (Parse).
Result<TimePoint> parse_rfc3339(std::string_view text);

// "YYYY-MM-DD" of the UTC date.
std::string utc_date_text(TimePoint time);

// "YYYYMMDDTHHMMSSZ", e.g. for file names.
std::string compact_utc_text(TimePoint time);

}  // namespace quelby::core
