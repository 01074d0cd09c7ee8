#include <gtest/gtest.h>

#include <cstdint>

#include "notes/store/note_due.h"
#include "notes/store/notes_time.h"

namespace quelby::notes {
namespace {

TEST(TimestampTexts, ParseTable) {
  struct Case {
    const char* text;
    std::uint64_t secs;
  } cases[] = {
      {"", 0},
      {"1700000000", 1700000000},
      {"99999999999999999999", 0},
      {"2024-01-15", 0},
      {"2024-01-15T10:30:00Z", 1705314600},
      {"2024-01-15 10:30:00.123", 1705314600},
      {"2024/01/15 10:30:00", 1705314600},
      // The offset counts: 10:30 at +02:00 is 08:30 UTC, at -05:30 16:00 UTC.
      {"2024-01-15T10:30:00+02:00", 1705314600 - 7200},
      {"2024-01-15T10:30:00.5+0200", 1705314600 - 7200},
      {"2024-01-15T10:30:00-05:30", 1705314600 + 19800},
      {"2024-01-15T10:30:00+00:00", 1705314600},
      {"1970-01-01T00:00:00+01:00", 0},  // before the epoch: 0, not a wrap-around
      {"2024-03-01T00:00:00Z", 1709251200},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", 31535999},
      {"2024-13-01T00:00:00Z", 1735689600},
      {"2025-01-01T00:00:00Z", 1735689600},
      {"2024-14-01T00:00:00Z", 0},
      {"2024-00-00T00:00:00Z", 1704067200},
      // Fields are digits with an optional "+": a sign or a space is 0.
      {"2024-+1-15T10:30:00Z", 1705314600},
      {"2024--1-15T10:30:00Z", 1704067200 + 14 * 86400 + 37800},
      {"2024- 1-15T10:30:00Z", 1704067200 + 14 * 86400 + 37800},
      {"2024-01-15T99:00:00Z", 1705276800 + 99 * 3600},
      {"2024-01-15T10:30:0\xc3\xa9", 1705314600},  // a field ending inside a character is 0
  };
  for (const auto& c : cases) EXPECT_EQ(parse_timestamp_secs(c.text), c.secs) << c.text;
}

// The calendar export's reader takes exactly the UTC dues the setters take,
// over the whole range of four-digit years; the scheduler's reader reads
// the far ones too.
TEST(TimestampTexts, TheDueReaderAndTheSettersAgree) {
  const char* texts[] = {
      "2026-03-01",           "2026-03-01T09:30:00Z",      "2026-03-01t09:30:00Z",      "2026-03-01T09:30:00z",
      "2026-03-01T09:30:60Z", "2026-03-01T09:30:00.5Z",    "2026-03-01T09:30:00+00:00", "2026-03-01T09:30:00-00:00",
      "1969-12-31",           "1970-01-01T00:00:00Z",      "2262-04-11T23:47:17Z",      "2262-04-12T00:00:00Z",
      "9999-12-31",           "9999-12-31T23:59:59Z",      "10000-01-01",               "2026-02-30",
      "2026-13-01T00:00:00Z", "2026-03-01T24:00:00Z",      "2026-3-01",                 "2026-03-01T09:30Z"};
  for (const char* t : texts) {
    EXPECT_EQ(read_due_time(t).has_value(), normalise_due_time(std::string_view(t)).has_value()) << t;
  }
  const auto far = read_due_time("9999-12-31T23:59:59Z");
  ASSERT_TRUE(far);
  EXPECT_EQ(far->secs, 253402300799);
  EXPECT_TRUE(far->timed);
  EXPECT_EQ(note_due_secs("9999-12-31T23:59:59Z"), 253402300799u);
  EXPECT_EQ(note_due_secs("3000-01-01"), 32503766399u);  // a bare date is due at its last second
  ASSERT_TRUE(due_time_instant("2300-01-01T00:00:00Z"));
  EXPECT_EQ(due_time_instant("2300-01-01T00:00:00Z")->time_since_epoch().count(), 10413792000);
}

TEST(TimestampTexts, FormatAndRoundTrip) {
  EXPECT_EQ(format_unix_secs_iso8601(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_unix_secs_iso8601(86400), "1970-01-02T00:00:00Z");
  EXPECT_EQ(format_unix_secs_iso8601(1705314600), "2024-01-15T10:30:00Z");
  EXPECT_EQ(format_unix_secs_iso8601(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(store_time_text(Clock::time_point(std::chrono::seconds(-5))), "0");
  // Every 64-bit input finishes and gives a date (year beyond 9999).
  EXPECT_EQ(format_unix_secs_iso8601(UINT64_MAX).substr(0, 12), "584554051223");
  for (std::uint64_t secs : {0ull, 951782399ull, 4107542399ull, 253402300799ull, 1234567890ull})
    EXPECT_EQ(parse_timestamp_secs(format_unix_secs_iso8601(secs)), secs) << secs;
}

}  // namespace
}  // namespace quelby::notes
