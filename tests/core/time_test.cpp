/*
 * Pins down how time points turn into RFC 3339 text and back, and how a change gets a stamp later
 * than the version it replaces. Formatting cuts the fraction off instead of rounding it; parsing
 * takes zone offsets and a leap second but refuses text without a full date, time and zone. The
 * stamp tests read their inputs through parse_rfc3339 and so depend on it.
 */
#include "core/time.h"

#include <gtest/gtest.h>

using namespace quelby::core;
using namespace std::chrono;

namespace {
// 2025-03-01T08:15:02.123456789Z
TimePoint sample() {
  // The sum is in nanoseconds, which may be finer than the clock's tick, so the cast has to be
  // explicit. A coarser clock may lose the last digits, but the formats tested here stop at
  // microseconds.
  return TimePoint(duration_cast<TimePoint::duration>(seconds(1740816902) + nanoseconds(123456789)));
}
}  // namespace

TEST(Rfc3339, Formats) {
  EXPECT_EQ(format_rfc3339_millis(sample()), "2025-03-01T08:15:02.123Z");
  EXPECT_EQ(format_rfc3339_micros(sample()), "2025-03-01T08:15:02.123456Z");
  EXPECT_EQ(format_rfc3339_seconds(sample()), "2025-03-01T08:15:02Z");
  EXPECT_EQ(utc_date_text(sample()), "2025-03-01");
  EXPECT_EQ(compact_utc_text(sample()), "20250301T081502Z");
  // 999.9 ms stays in its second rather than rounding up to the next.
  TimePoint edge = TimePoint(seconds(1740816902) + duration_cast<TimePoint::duration>(microseconds(999999)));
  EXPECT_EQ(format_rfc3339_millis(edge), "2025-03-01T08:15:02.999Z");
  // Before 1970 the fraction still counts forward from the second.
  TimePoint before = TimePoint(duration_cast<TimePoint::duration>(milliseconds(-1)));
  // One millisecond before zero is second -1 plus 999 ms. Rounding towards zero would give second
  // 0 with a negative fraction.
  EXPECT_EQ(format_rfc3339_millis(before), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(utc_date_text(before), "1969-12-31");
}

TEST(Rfc3339, RoundTrips) {
  // Cut to microseconds first, because the text carries six digits: the last 789 ns could not
  // survive the trip and the comparison would fail.
  auto t = time_point_cast<microseconds>(sample());
  auto back = parse_rfc3339(format_rfc3339_micros(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

TEST(Rfc3339, ParsesVariants) {
  const TimePoint base(seconds(1740816902));
  struct Case {
    const char* text;
    // Distance from base, 08:15:02 UTC. The zone offset is subtracted, so 09:15:02+01:00 and
    // 03:45:02-04:30 both give base, and 00:15:02+16:00 falls back into the day before. Digits
    // past the ninth are dropped. 08:14:60 means 08:15:00, two seconds before base.
    TimePoint::duration offset;
  } cases[] = {
      {"2025-03-01T08:15:02Z", {}},
      {"2025-03-01t08:15:02z", {}},
      {"2025-03-01T08:15:02.1Z", milliseconds(100)},
      {"2025-03-01T08:15:02.123Z", milliseconds(123)},
      {"2025-03-01T08:15:02.123456789Z", nanoseconds(123456789)},
      {"2025-03-01T08:15:02.1234567891234Z", nanoseconds(123456789)},
      {"2025-03-01T09:15:02+01:00", {}},
      {"2025-03-01T03:45:02-04:30", {}},
      {"2025-03-01T08:15:02-00:00", {}},
      {"2025-03-02T00:15:02+16:00", {}},
      {"2025-03-01T08:14:60Z", -seconds(2)},  // leap second reads as the next minute
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_EQ(*r, base + c.offset) << c.text;
  }
}

TEST(Rfc3339, RefusesInvalid) {
  const char* bad[] = {
      "",
      "2025-02-30T00:00:00Z",  // no such day
      "2023-02-29T00:00:00Z",  // not a leap year
      "2025-13-01T00:00:00Z",
      "2025-00-10T00:00:00Z",
      "2025-03-01T24:00:00Z",
      "2025-03-01T23:60:00Z",
      "2025-03-01T23:59:61Z",
      "2025-03-01T08:15:02",         // no zone
      "2025-03-01 08:15:02Z",        // space
      "2025-03-01T08:15:02.Z",       // empty fraction
      "2025-03-01T08:15:02+0100",    // offset without colon
      "2025-03-01T08:15:02+24:00",
      "2025-03-01T08:15:02Zjunk",
      "25-03-01T08:15:02Z",
      "2025-3-1T08:15:02Z",
      "9999-12-31T23:59:59Z",  // beyond what the clock can hold
  };
  for (const char* b : bad) {
    auto r = parse_rfc3339(b);
    EXPECT_FALSE(r) << b;
    if (!r) { EXPECT_EQ(r.error().kind, ErrorKind::Parse); }
  }
  // The counterpart to the refused 29 February above: 2024 is a leap year, so the day exists.
  EXPECT_TRUE(parse_rfc3339("2024-02-29T00:00:00Z"));
}

TEST(ChangeStamp, IsNeverBeforeTheVersionItReplaces) {
  // Dereferences the result unchecked, so it may only be given text that parses.
  auto at = [](const char* text) { return *parse_rfc3339(text); };
  struct Case {
    const char* now;
    std::optional<const char*> replaces;
    // The stamp must be later in this unit, not just in the clock's own ticks. In seconds,
    // 10:00:01.900 is no later than a replaced 10:00:01, so the answer moves one unit on to
    // 10:00:02.
    TimePrecision precision;
    const char* expected;
  };
  const Case cases[] = {
      // A clock ahead of what it saw: its own time.
      {"2026-01-01T10:00:05.700Z", "2026-01-01T10:00:01Z", TimePrecision::Seconds, "2026-01-01T10:00:05Z"},
      // A clock behind (or the same second): just after the replaced version.
      {"2026-01-01T09:55:00Z", "2026-01-01T10:00:01Z", TimePrecision::Seconds, "2026-01-01T10:00:02Z"},
      {"2026-01-01T10:00:01.900Z", "2026-01-01T10:00:01Z", TimePrecision::Seconds, "2026-01-01T10:00:02Z"},
      {"2026-01-01T10:00:01.000Z", "2026-01-01T10:00:01.000Z", TimePrecision::Millis, "2026-01-01T10:00:01.001Z"},
      {"2026-01-01T10:00:01Z", std::nullopt, TimePrecision::Millis, "2026-01-01T10:00:01.000Z"},
  };
  for (const Case& c : cases) {
    std::optional<TimePoint> seen;
    if (c.replaces) seen = at(*c.replaces);
    EXPECT_EQ(format_rfc3339(stamp_after(at(c.now), seen, c.precision), c.precision), c.expected) << c.now;
    // Text that cannot be read counts as no replaced version, so the last row must give the same
    // stamp here as the empty optional did.
    EXPECT_EQ(stamp_text_after(at(c.now), c.replaces.value_or("not a time"), c.precision), c.expected) << c.now;
  }
  // The present comes first and the replaced stamp second. A tie is treated like a clock that is
  // behind: 5000 against 5000 gives 5001.
  EXPECT_EQ(stamp_after_ms(1000, 5000), 5001u);
  EXPECT_EQ(stamp_after_ms(9000, 5000), 9000u);
  EXPECT_EQ(stamp_after_ms(5000, 5000), 5001u);
}
