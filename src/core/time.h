#pragma once
// RFC 3339 time texts. Every formatted time is UTC with a "Z".
#include <chrono>
#include <cstdint>
#include <optional>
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
// The same grammar in whole seconds since 1970 (the fraction dropped), for
// every year from 0000 to 9999, past the clock's range. The strict form
// takes "T" and "Z" in capitals only and no second 60, as most other
// programs read them.
enum class Rfc3339Form { Lenient, Strict };
// The last second four digits of year can write: 9999-12-31T23:59:59Z.
inline constexpr std::int64_t kLastFourDigitYearSecond = 253402300799;
Result<std::chrono::sys_seconds> parse_rfc3339_seconds(std::string_view text, Rfc3339Form form = Rfc3339Form::Lenient);

// A change's stamp (a hybrid logical clock): this computer's clock, or the
// next instant after the version the change replaces when that is not
// earlier, at the precision the stamp is stored with. A computer whose clock
// is behind still stamps its change after everything it has seen, and one
// whose clock was ahead cannot hold a record against the changes made on
// top of it.
TimePoint stamp_after(TimePoint now, std::optional<TimePoint> replaces, TimePrecision precision);
// The same for milliseconds since 1970.
std::uint64_t stamp_after_ms(std::uint64_t now_ms, std::uint64_t replaces_ms);
// The same for a stored RFC 3339 text; a text that does not parse counts
// as nothing seen.
std::string stamp_text_after(TimePoint now, std::string_view replaces, TimePrecision precision);

// "YYYY-MM-DD" of the UTC date.
std::string utc_date_text(TimePoint time);

// "YYYYMMDDTHHMMSSZ", e.g. for file names.
std::string compact_utc_text(TimePoint time);

}  // namespace quelby::core
