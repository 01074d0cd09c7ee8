#include "telemetry/dictation_telemetry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::telemetry {
namespace {

using namespace std::chrono_literals;

WallClock::time_point at_unix(long long s) { return WallClock::time_point(std::chrono::seconds(s)); }

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start) + "<no line feed>");
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TelemetryEvent sample_event(std::string mode = "smart") {
  TelemetryEvent e;
  e.ts = "2026-03-01T10:00:00Z";
  e.mode = std::move(mode);
  e.provider = "openai";
  e.model = "gpt-4o-mini";
  e.language = "en";
  e.used_prediction = true;
  e.latency_ms = 812;
  e.original_words = 12;
  e.candidate_words = 11;
  e.final_words = 11;
  return e;
}

struct TelemetryFixture {
  test::TempDir dir;
  WallClock::time_point now = at_unix(1772359200);  // 2026-03-01T10:00:00Z
  DictationTelemetry telemetry{DictationTelemetry::Options{
      .config_dir = [this] { return std::optional<std::filesystem::path>(dir.path()); },
      .now = [this] { return now; }}};
  std::filesystem::path file(const std::string& day) const { return dir.path() / "telemetry" / (day + ".jsonl"); }
};

TEST(TelemetryTime, DayKeysAndTimestampsAreUtcAndZeroPadded) {
  EXPECT_EQ(telemetry_day_key(at_unix(0)), "1970-01-01");
  EXPECT_EQ(telemetry_day_key(at_unix(-5)), "1970-01-01");
  EXPECT_EQ(telemetry_day_key(at_unix(951782400)), "2000-02-29");
  EXPECT_EQ(telemetry_timestamp(at_unix(1772359200) + 999ms), "2026-03-01T10:00:00Z");
  EXPECT_EQ(telemetry_timestamp(at_unix(-1)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(telemetry_timestamp(at_unix(86399)), "1970-01-01T23:59:59Z");
}

TEST(TelemetryLine, IsCompactJsonInFieldOrder) {
  EXPECT_EQ(telemetry_record_line(sample_event()),
            R"({"ts":"2026-03-01T10:00:00Z","mode":"smart","provider":"openai","model":"gpt-4o-mini","language":"en",)"
            R"("used_prediction":true,"latency_ms":812,"original_words":12,"candidate_words":11,"final_words":11,)"
            R"("validator_rejected":false,"rejection_guard":null})");
  auto rejected = sample_event();
  rejected.validator_rejected = true;
  rejected.rejection_guard = "length_ratio";
  const auto parsed = nlohmann::json::parse(telemetry_record_line(rejected));
  EXPECT_EQ(parsed["rejection_guard"], "length_ratio");
  EXPECT_EQ(parsed["validator_rejected"], true);
}

TEST(TelemetryLine, EscapesQuotesBackslashesAndLineBreaks) {
  auto e = sample_event("my \"mode\"\\\nnext\tx\x01");
  const std::string line = telemetry_record_line(e);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(line)["mode"], "my \"mode\"\\\nnext\tx\x01");
}

TEST(TelemetryWords, CountsUnicodeWhiteSpaceRunsAndSaturatesLatency) {
  EXPECT_EQ(telemetry_word_count("  one\u00a0two\u3000three\n"), 3u);
  EXPECT_EQ(telemetry_word_count(""), 0u);
  EXPECT_EQ(telemetry_latency_ms(std::chrono::hours(24 * 60)), 4294967295u);
  EXPECT_EQ(telemetry_latency_ms(1500us), 1u);
}

TEST(TelemetryAppend, OffIsExactAndDoesNotAdvanceTheCounter) {
  TelemetryFixture f;
  f.telemetry.append(sample_event("a"), "off", 2);
  f.telemetry.append(sample_event("b"), "off", 2);
  EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "telemetry"));
  // First call that counts is written although two "off" calls came first.
  f.telemetry.append(sample_event("c"), "Off", 2);
  f.telemetry.append(sample_event("d"), " off", 2);
  f.telemetry.append(sample_event("e"), "local-only", 2);
  const auto lines = lines_of(read_all(f.file("2026-03-01")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["mode"], "c");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["mode"], "e");
}

TEST(TelemetryAppend, SamplesOneCallInRateCountingDroppedCalls) {
  struct Case {
    std::uint32_t rate;
    std::vector<std::string> written;
  };
  const Case cases[] = {{0, {"1", "2", "3", "4", "5", "6", "7"}}, {1, {"1", "2", "3", "4", "5", "6", "7"}},
                        {3, {"1", "4", "7"}}};
  for (const auto& c : cases) {
    TelemetryFixture f;
    for (int i = 1; i <= 7; ++i) f.telemetry.append(sample_event(std::to_string(i)), "standard", c.rate);
    std::vector<std::string> modes;
    for (const auto& l : lines_of(read_all(f.file("2026-03-01")))) modes.push_back(nlohmann::json::parse(l)["mode"]);
    EXPECT_EQ(modes, c.written) << "rate " << c.rate;
  }
}

TEST(TelemetryAppend, FileFollowsTheWallClockAtAppendTime) {
  TelemetryFixture f;
  f.now = at_unix(1772409599);  // 23:59:59
  auto e = sample_event();
  e.ts = telemetry_timestamp(f.now);
  f.now = at_unix(1772409600);  // the next day begins before the append
  f.telemetry.append(e, "standard", 1);
  EXPECT_FALSE(std::filesystem::exists(f.file("2026-03-01")));
  const auto lines = lines_of(read_all(f.file("2026-03-02")));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["ts"], "2026-03-01T23:59:59Z");
}

TEST(TelemetryAppend, CreatesMissingParentsAndKeepsEarlierLines) {
  test::TempDir dir;
  DictationTelemetry t({.config_dir = [&] { return std::optional(dir.path() / "a" / "b"); },
                        .now = [] { return at_unix(0); }});
  t.append(sample_event("x"), "standard", 1);
  t.append(sample_event("y"), "standard", 1);
  const std::string text = read_all(dir.path() / "a" / "b" / "telemetry" / "1970-01-01.jsonl");
  EXPECT_EQ(lines_of(text).size(), 2u);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(TelemetryAppend, FailuresAreLoggedWithTheOuterMessageOnly) {
  test::LogCapture logs;
  DictationTelemetry none({.config_dir = [] { return std::optional<std::filesystem::path>(); }, .now = {}});
  none.append(sample_event(), "standard", 1);
  EXPECT_EQ(logs.count("[dictation-telemetry] failed to append event: no config dir available"), 1u);

  test::TempDir dir;
  std::ofstream(dir.path() / "telemetry") << "a file where the folder belongs";
  DictationTelemetry blocked({.config_dir = [&] { return std::optional(dir.path()); }, .now = {}});
  blocked.append(sample_event(), "standard", 1);
  EXPECT_EQ(logs.count("[dictation-telemetry] failed to append event: create telemetry dir"), 1u);
}

TEST(TelemetryAppend, ConcurrentAppendsGiveWholeLines) {
  TelemetryFixture f;
  auto big = sample_event(std::string(6000, 'm'));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) f.telemetry.append(big, "standard", 1);
    });
  }
  threads.clear();
  const auto lines = lines_of(read_all(f.file("2026-03-01")));
  ASSERT_EQ(lines.size(), 100u);
  for (const auto& l : lines) ASSERT_EQ(nlohmann::json::parse(l)["mode"].get<std::string>().size(), 6000u);
}

}  // namespace
}  // namespace quelby::telemetry
