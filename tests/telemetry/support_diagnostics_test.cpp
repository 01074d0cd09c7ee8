// The support bundle: which files and lines are taken, the redaction, the
// size cap with its marker, the local RFC 3339 texts and the reply.
#include "telemetry/support_diagnostics.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "support/scoped_tz.h"
#include "support/test_support.h"

namespace quelby::telemetry {
namespace {

namespace fs = std::filesystem;
using DiagClock = DiagnosticsClock;

// 2026-03-07 10:05:00 UTC.
const DiagClock::time_point kDiagNow{std::chrono::seconds(1772877900)};

// Writes log files into a temporary folder and collects a bundle from them with a fixed clock. A
// test that creates no file has no logs folder at all.
class SupportDiagnosticsTest : public ::testing::Test {
protected:
  void log_file(const std::string& name, const std::string& text) {
    fs::create_directories(dir.path() / "logs");
    // Binary mode keeps line ends and stray bytes exactly as the test wrote them.
    std::ofstream(dir.path() / "logs" / name, std::ios::binary) << text;
  }
  SupportDiagnostics collect(DiagnosticRange range) {
    auto r = support_diagnostics_collect(range, options);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    // A failed collection is recorded as a test failure, and an empty bundle is returned so that
    // the caller's checks can still run without reading a missing value.
    return r ? *r : SupportDiagnostics{};
  }
  // Stamps without an offset and the start of "today" are read in local time, so the zone is held
  // at UTC for the whole test.
  test::ScopedTz utc{"UTC0"};
  test::TempDir dir;
  SupportDiagnosticsOptions options{[this] { return std::optional<fs::path>(dir.path()); }, [] { return kDiagNow; }};
};

TEST_F(SupportDiagnosticsTest, NoLogFolderGivesAnEmptyBundle) {
  const auto b = collect(DiagnosticRange::Today);
  EXPECT_FALSE(b.available);
  EXPECT_EQ(b.line_count, 0u);
  // The header is written even with nothing to collect. "Today" starts at local midnight and ends
  // at the current moment, not at the end of the day.
  EXPECT_EQ(b.text, "Quelby support diagnostics\nrange: today\nstart: 2026-03-07T00:00:00+00:00\nend: "
                    "2026-03-07T10:05:00+00:00\nredaction: support-v1\n\n");
  EXPECT_EQ(b.preview, b.text);
  const auto reply = nlohmann::ordered_json::parse(support_diagnostics_reply_json(b));
  std::vector<std::string> keys;
  for (auto& [k, v] : reply.items()) keys.push_back(k);
  // The reply carries the preview and the size but not the full text.
  EXPECT_EQ(keys, (std::vector<std::string>{"range", "startIso", "endIso", "sizeBytes", "lineCount", "truncated",
                                            "redactionVersion", "available", "preview"}));
  EXPECT_FALSE(diagnostic_range_from("yesterday"));
}

TEST_F(SupportDiagnosticsTest, StampedLinesDecideAndContinuationLinesFollow) {
  // The window is 09:55:00 to 10:05:00. A stamped line is judged by its own time, and an unstamped
  // one shares the fate of the last stamped line before it. The first line has nothing before it
  // and is dropped.
  log_file("debug.2026-03-07",
           "continuation before any stamp\n"
           "2026-03-07T09:54:59Z  INFO quelby: too early\n"
           "  unstamped after the early line\n"
           "2026-03-07T09:55:00.250Z  WARN quelby: in range token=abc123secret\n"
           "  its continuation\n"
           "2026-03-07 10:00:00.5 local form\n"
           "2026-03-07 10:01 no seconds, so a continuation\n"
           "   \t \n"
           "2026-03-07T10:05:01Z one second after now\n"
           "  dropped with it\n");
  log_file("other.log", "2026-03-07T10:00:00Z not a debug file\n");
  log_file("debug.2026-03-06", "2026-03-06T23:59:00Z the day before\n");
  const auto b = collect(DiagnosticRange::Last10Minutes);
  // The two in-range stamped lines and one continuation of each. The blank line is not counted.
  EXPECT_EQ(b.line_count, 4u);
  // The header ends at the first blank line, so cutting there keeps its texts out of the searches
  // below.
  const std::string body = b.text.substr(b.text.find("\n\n") + 2);
  EXPECT_EQ(body.find("too early"), std::string::npos);
  EXPECT_EQ(body.find("after the early line"), std::string::npos);
  EXPECT_NE(body.find("in range"), std::string::npos);
  EXPECT_EQ(body.find("abc123secret"), std::string::npos) << body;  // redacted
  EXPECT_NE(body.find("its continuation"), std::string::npos);
  EXPECT_NE(body.find("local form"), std::string::npos);
  EXPECT_NE(body.find("no seconds"), std::string::npos);
  EXPECT_EQ(body.find("after now"), std::string::npos);
  EXPECT_EQ(body.find("not a debug file"), std::string::npos);
  EXPECT_TRUE(b.available);
  EXPECT_FALSE(b.truncated);
}

TEST_F(SupportDiagnosticsTest, OneBadByteCostsItsLineOnly) {
  // The byte 0xff never occurs in valid UTF-8. Only the line holding it is lost, and reading goes
  // on with the next one.
  log_file("debug.2026-03-07", "2026-03-07T10:00:00Z good line\n2026-03-07T10:00:01Z bad \xff byte\n"
                               "2026-03-07T10:00:02Z another good line\n");
  const auto b = collect(DiagnosticRange::Today);
  EXPECT_EQ(b.line_count, 2u);
  EXPECT_NE(b.text.find("another good line"), std::string::npos);
}

TEST_F(SupportDiagnosticsTest, TheSizeCapDropsTheOldestLinesBehindAMarker) {
  std::string text;
  // Each line is 93 bytes with its line end, so 3000 of them make 279,000 bytes, about 29,000 over
  // the cap.
  for (int i = 0; i < 3000; ++i) text += fmt::format("2026-03-07T10:00:00Z line {:05} {}\n", i, std::string(60, 'x'));
  log_file("debug.2026-03-07", text);
  const auto b = collect(DiagnosticRange::Last10Minutes);
  // The count is of the lines selected, before the cap removes any.
  EXPECT_EQ(b.line_count, 3000u);
  EXPECT_TRUE(b.truncated);
  EXPECT_LE(b.size_bytes, 250000u);
  // The lower bound shows that no more is dropped than needed: what remains is within 1,000 bytes
  // of the cap.
  EXPECT_GT(b.size_bytes, 249000u);
  const std::string body = b.text.substr(b.text.find("\n\n") + 2);
  // What follows the marker is a whole line, so the cut never falls in the middle of one.
  EXPECT_TRUE(body.starts_with(std::string(kOmittedMarker) + "\n2026-03-07T10:00:00Z line ")) << body.substr(0, 80);
  EXPECT_TRUE(body.ends_with("line 02999 " + std::string(60, 'x')));
  // The preview is the first 5,997 characters and "...".
  EXPECT_EQ(b.preview.size(), 6000u);
  EXPECT_TRUE(b.preview.ends_with("..."));
}

TEST_F(SupportDiagnosticsTest, LocalTimesCarryTheirOffsetAndMidnightFollowsTheClock) {
  // In this POSIX form the sign is reversed: CET-1 lies one hour east of UTC. Summer time starts
  // on the last Sunday of March, 2026-03-29, when 02:00 becomes 03:00. This zone takes over from
  // the fixture's UTC until the test ends.
  test::ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(local_rfc3339(kDiagNow), "2026-03-07T11:05:00+01:00");
  // The fraction is left out when zero, and otherwise takes three digits for milliseconds or six
  // for microseconds.
  EXPECT_EQ(local_rfc3339(kDiagNow + std::chrono::milliseconds(250)), "2026-03-07T11:05:00.250+01:00");
  EXPECT_EQ(local_rfc3339(kDiagNow + std::chrono::microseconds(1)), "2026-03-07T11:05:00.000001+01:00");
  const auto b = collect(DiagnosticRange::Today);
  // Local midnight, which is 23:00 UTC on the day before.
  EXPECT_EQ(b.start_iso, "2026-03-07T00:00:00+01:00");
  // A local stamp in a skipped hour carries no stamp.
  EXPECT_FALSE(diagnostic_line_stamp("2026-03-29 02:30:00 skipped by the clock"));
  EXPECT_TRUE(diagnostic_line_stamp("2026-03-29 03:30:00 after the change"));
  EXPECT_TRUE(diagnostic_line_stamp("2026-03-07t10:00:00+05:30 lower-case t"));
  EXPECT_FALSE(diagnostic_line_stamp("2026-03-07T10:00 no seconds"));
}

}  // namespace
}  // namespace quelby::telemetry
