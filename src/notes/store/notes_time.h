#pragma once
// The time texts of the notes records: store times (decimal seconds since
// 1970), ISO-8601 UTC texts, and the lenient reading every sync and purge uses.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quelby::notes {

using Clock = std::chrono::system_clock;

// Whole seconds since 1970 as decimal text; "0" before 1970.
std::string store_time_text(Clock::time_point time);

// When a change made `now` to a record is stamped, in whole seconds: now,
// or one second after the version it replaces (`replaces`, any text
// parse_timestamp_secs reads; empty: nothing replaced) when that is not
// earlier (core::stamp_after). A computer whose clock is behind still
// stamps its change after what it edits, and one whose clock was ahead
// cannot hold a record against the changes made on top of it.
std::uint64_t change_stamp_secs(Clock::time_point now, std::string_view replaces);

// "YYYY-MM-DDTHH:MM:SSZ"; years past 9999 print with more digits.
std::string format_unix_secs_iso8601(std::uint64_t secs);
std::string iso_time_text(Clock::time_point time);

// Digits only: that many seconds (0 on overflow). Otherwise, at least 19
// bytes: the date and time at the fixed positions of "1970-01-01T00:00:00",
// separators unchecked, fields digits with an optional "+" (else 0), years
// before 1970 as 1970, month or day 0 as 1, month 13 as the next January,
// months past 13 give 0. A zone offset after the seconds ("+02:00") is
// applied; a fraction is ignored. Anything else: 0.
std::uint64_t parse_timestamp_secs(std::string_view text);

// A due as the calendar export reads it: its instant in seconds since 1970,
// the date as written (its midnight UTC), and whether it has a time of day
// (a bare date or a time of 00:00 is all day).
struct DueReading {
  std::int64_t secs = 0;
  std::int64_t day = 0;
  bool timed = false;
};
// A bare date ("2026-03-01") or an RFC 3339 date and time (any offset, a
// fraction dropped) in the strict form ("T" and "Z" in capitals, no second
// 60), from 1970-01-01 through 9999-12-31 both as written and in UTC.
// Nothing for anything else. The setters (normalise_due_time) take exactly
// the UTC texts it reads.
std::optional<DueReading> read_due_time(std::string_view due);

// A reminder or due time as stored: trimmed, and an ISO-8601 UTC date and
// time ("2026-03-01T09:30:00Z", optional fraction, "Z" or "+00:00"; second
// 60 is no time other programs read). Blank gives nullopt; anything else is
// an error naming `what`.
core::Result<std::optional<std::string>> normalise_utc_time(std::optional<std::string_view> text,
                                                            std::string_view what);
// A due time of a note or a card: the same, or a bare date ("2026-03-01",
// all day), and one read_due_time reads (so the calendar export writes every
// due this takes); the error is "Invalid due time: <text> (...)".
core::Result<std::optional<std::string>> normalise_due_time(std::optional<std::string_view> text);

}  // namespace quelby::notes
