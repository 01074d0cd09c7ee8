// The daily telemetry summary: reading the day file line by line, the
// percentiles, the upload body, pruning, and whole cycles of the flush
// thread against the fake cloud service.
#include "telemetry/dictation_telemetry.h"

#include <gtest/gtest.h>

#include <fstream>

#include "cloud_fixture.h"
#include "core/thread_group.h"
#include "support/log_capture.h"

namespace quelby::telemetry {
namespace {

namespace fs = std::filesystem;

// Builds one line of a day file through telemetry_record_line, so the tests read the same form
// that recording produces. The line feed is added here. Some tests hand these lines straight to
// telemetry_aggregate_text, others write them to a file for a flush cycle to find.
std::string upload_line(std::uint32_t latency, std::string mode = "smart", bool rejected = false,
                        std::optional<std::string> guard = std::nullopt, bool prediction = false) {
  TelemetryEvent e;
  e.ts = "2026-03-19T10:00:00Z";
  e.mode = std::move(mode);
  e.provider = "openai";
  e.model = "gpt-4o-mini";
  e.language = "en";
  e.latency_ms = latency;
  e.used_prediction = prediction;
  e.validator_rejected = rejected;
  e.rejection_guard = std::move(guard);
  return telemetry_record_line(e) + "\n";
}

TEST(TelemetryAggregate, PercentilesByNearestRank) {
  struct Case {
    std::vector<std::uint32_t> latencies;
    std::uint32_t p50, p95;
  };
  std::vector<std::uint32_t> twenty;
  for (std::uint32_t i = 1; i <= 20; ++i) twenty.push_back(i);
  // Nearest rank takes the value at position ceil(p * n) of the sorted list. For four values the
  // median is position 2, giving 200, and p95 is ceil(3.8) = 4, giving 400. For twenty they are
  // positions 10 and 19. No values at all give 0.
  for (const Case& c : std::vector<Case>{{{400, 100, 300, 200}, 200, 400}, {{812}, 812, 812}, {twenty, 10, 19}, {{}, 0, 0}}) {
    std::string text;
    for (auto l : c.latencies) text += upload_line(l);
    const auto a = telemetry_aggregate_text("2026-03-19", text);
    EXPECT_EQ(a.latency_p50_ms, c.p50) << c.latencies.size();
    EXPECT_EQ(a.latency_p95_ms, c.p95) << c.latencies.size();
  }
}

TEST(TelemetryAggregate, BadLinesAreSkippedOneByOne) {
  std::string line = upload_line(100);
  std::string torn = line.substr(0, 20) + "\xe2\x82";  // a cut multi-byte character
  std::string no_latency = line;
  // The 17 characters include the comma, so the object stays valid JSON and only lacks the field.
  // If the text were not found, replace() would throw and the test would fail instead of passing
  // unnoticed.
  no_latency.replace(no_latency.find("\"latency_ms\":100,"), 17, "");
  std::string negative = line;
  negative.replace(negative.find("\"latency_ms\":100"), 16, "\"latency_ms\":-1");
  std::string fractional = line;
  fractional.replace(fractional.find("\"latency_ms\":100"), 16, "\"latency_ms\":1.5");
  // Four of these lines are usable, with latencies 100, 300, 200 and 50. The last one has no line
  // feed and is still examined, then skipped like the other unusable ones.
  const std::string text = line + torn + "\n" + "\xff garbage\n" + "   \r\n" + no_latency + negative + fractional +
                           upload_line(300, "custom", true, std::nullopt, true) +
                           upload_line(200, "smart", true, std::string("refusal")) +
                           upload_line(50, "smart", false, std::string("ignored")) + "{\"ts\":1}";  // last line, no LF
  const auto a = telemetry_aggregate_text("2026-03-19", text);
  EXPECT_EQ(a.total_events, 4u);
  EXPECT_EQ(a.rejection_total, 2u);
  // Two events were rejected but only one names a guard, so this map can add up to less than the
  // total. The guard on the event that was not rejected is left out.
  EXPECT_EQ(a.rejection_by_guard, (std::map<std::string, std::uint32_t>{{"refusal", 1}}));
  EXPECT_EQ(a.events_by_mode, (std::map<std::string, std::uint32_t>{{"custom", 1}, {"smart", 3}}));
  EXPECT_EQ(a.events_with_prediction, 1u);
  // Sorted, the latencies are 50, 100, 200 and 300, so p50 is the second and p95 the fourth.
  EXPECT_EQ(telemetry_aggregate_body(a),
            R"({"day":"2026-03-19","events_by_mode":{"custom":1,"smart":3},"events_by_provider":{"openai":4},)"
            R"("events_with_prediction":1,"latency_p50_ms":100,"latency_p95_ms":300,)"
            R"("rejection_by_guard":{"refusal":1},"rejection_total":2,"total_events":4})");
}

// 2026-03-20 12:00:00 UTC.
const auto kUploadNow = WallClock::time_point(std::chrono::seconds(1774008000));

// The clock stands at noon on 2026-03-20, so the day to be summarised is 2026-03-19. Tests write
// day files by name and call the prune, the cycle or the worker with these options.
class TelemetryFlushTest : public testing_cloud::CloudShell {
protected:
  void SetUp() override {
    CloudShell::SetUp();
    fs::create_directories(dir.path() / "telemetry");
    options.config_dir = [this] { return std::optional<fs::path>(dir.path()); };
    options.now = [] { return kUploadNow; };
    run();
  }
  void day_file(const std::string& name, const std::string& text) {
    std::ofstream(dir.path() / "telemetry" / name, std::ios::binary) << text;
  }
  std::vector<test::CloudRequest> posts() { return cloud.calls("POST", "/api/telemetry/dictation"); }
  TelemetryFlushOptions options;
};

TEST_F(TelemetryFlushTest, PruneKeepsTheLastFourteenDaysAndOtherFiles) {
  // 2026-03-06 is exactly 14 days before the clock's date and stays, while 2026-03-05 is one day
  // too old. Age is taken from the file name, and a doubled suffix does not hide the date. Names
  // without a date are left alone.
  for (const char* name : {"2026-03-06.jsonl", "2026-03-05.jsonl", "2026-03-05.jsonl.jsonl", "readme.txt", "x.jsonl"}) {
    day_file(name, "");
  }
  ASSERT_TRUE(dictation_telemetry_prune(options));
  for (const char* kept : {"2026-03-06.jsonl", "readme.txt", "x.jsonl"}) EXPECT_TRUE(fs::exists(dir.path() / "telemetry" / kept)) << kept;
  for (const char* gone : {"2026-03-05.jsonl", "2026-03-05.jsonl.jsonl"}) EXPECT_FALSE(fs::exists(dir.path() / "telemetry" / gone)) << gone;
}

TEST_F(TelemetryFlushTest, ACyclePostsYesterdaysSummaryWhenStandardAndSignedIn) {
  sign_in();
  change([](settings::AppSettings& s) { s.dictation_telemetry_mode = "standard"; });
  day_file("2026-03-19.jsonl", upload_line(120) + upload_line(80));
  // The content is not a valid record and does not need to be, since pruning goes by the name.
  day_file("2026-03-01.jsonl", "old");
  dictation_telemetry_cycle(h(), options);
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_EQ(posts()[0].token, "tok-1");
  EXPECT_FALSE(posts()[0].gzipped);
  EXPECT_EQ(posts()[0].raw.header("Content-Type"), "application/json");
  const auto body = nlohmann::json::parse(posts()[0].body);
  EXPECT_EQ(body["day"], "2026-03-19");
  EXPECT_EQ(body["total_events"], 2);
  EXPECT_FALSE(fs::exists(dir.path() / "telemetry" / "2026-03-01.jsonl"));

  // A refused post is logged with the day and the status text; the next cycle posts again.
  cloud.queue_reply("POST", "/api/telemetry/dictation", test::FakeResponse::json("{}", 500));
  test::LogCapture logs;
  dictation_telemetry_cycle(h(), options);
  EXPECT_EQ(logs.count("[dictation-telemetry] cloud POST for 2026-03-19 failed: telemetry POST returned 500 "
                       "Internal Server Error"),
            1u);
  dictation_telemetry_cycle(h(), options);
  // One success, one refusal and one more success. A cycle keeps no record of a day already
  // posted, so each one sends yesterday's summary again.
  EXPECT_EQ(posts().size(), 3u);
}

TEST_F(TelemetryFlushTest, NoPostForOtherModesSignedOutOrAnEmptyDay) {
  day_file("2026-03-19.jsonl", upload_line(120));
  test::LogCapture logs;
  change([](settings::AppSettings& s) { s.dictation_telemetry_mode = "standard"; });
  // This has to come before sign_in(): the mode is right and the day has an event, so the missing
  // sign-in is the only thing that stops the post.
  dictation_telemetry_cycle(h(), options);  // signed out
  sign_in();
  // The mode is compared exactly, so neither a capital letter nor a leading space is forgiven.
  for (const char* mode : {"Standard", "off", " standard"}) {
    change([&](settings::AppSettings& s) { s.dictation_telemetry_mode = mode; });
    dictation_telemetry_cycle(h(), options);
  }
  change([](settings::AppSettings& s) { s.dictation_telemetry_mode = "standard"; });
  // Opening the file again replaces the valid line written above. A day without a single readable
  // event is not posted.
  day_file("2026-03-19.jsonl", "\n  \nnot json\n");
  dictation_telemetry_cycle(h(), options);
  EXPECT_EQ(cloud.server().request_count(), 0u);
  // None of these cases is a failure, so nothing is logged either.
  EXPECT_EQ(logs.count("[dictation-telemetry]"), 0u);
}

TEST_F(TelemetryFlushTest, CyclesAreSixHoursApartFromStartToStartAndOneThreadRuns) {
  // With the mode off a cycle does no more than prune, which lets the folder callback below stand
  // for exactly one cycle.
  change([](settings::AppSettings& s) { s.dictation_telemetry_mode = "off"; });
  // A clock that a cycle moves on by `took`.
  auto clock = std::make_shared<std::atomic<std::int64_t>>(0);
  // Only these amounts move the clock, since the replaced sleep does not advance it. The first
  // cycle leaves 21,599,000 ms to wait, the second overruns the 21,600,000 ms period, and later
  // ones take no time at all.
  std::vector<std::int64_t> took = {1000, 30000000};  // ms: a short cycle, then one over six hours
  std::vector<std::chrono::milliseconds> slept;
  std::size_t cycles = 0;
  TelemetryFlushOptions o = options;
  o.monotonic = [clock] { return MonotonicClock::time_point(std::chrono::milliseconds(clock->load())); };
  o.config_dir = [&]() -> std::optional<fs::path> {
    // Asked once per cycle, by the prune: the cycle "takes" its time here.
    if (cycles < took.size()) clock->fetch_add(took[cycles]);
    ++cycles;
    return dir.path();
  };
  o.sleep = [&](std::chrono::milliseconds d, std::stop_token) {
    slept.push_back(d);
    // Returning false ends the worker, so it stops at the third sleep instead of running forever.
    return slept.size() < 3;
  };
  // Runs on the test's own thread and returns only when the loop ends, so the local variables
  // captured by reference stay valid throughout.
  dictation_telemetry_worker(h(), o, {});
  ASSERT_EQ(slept.size(), 3u);
  EXPECT_EQ(slept[0], std::chrono::milliseconds(21600000 - 1000));
  // The second cycle ran past six hours: the third followed at once, with no sleep for it.
  EXPECT_EQ(cycles, 4u);

  core::ThreadGroup threads;
  TelemetryState state;
  TelemetryFlushOptions quiet = options;
  // The thread parks here after its first cycle. The wait has to follow the stop token, or
  // stop_all() could not end it before the hour is over.
  quiet.sleep = [](std::chrono::milliseconds, std::stop_token st) { return core::sleep_or_stop(std::chrono::hours(1), st); };
  dictation_telemetry_start(threads, h(), state, quiet);
  // The second call is given the same state, and that is how it recognises that the flush thread
  // already runs.
  dictation_telemetry_start(threads, h(), state, quiet);
  EXPECT_EQ(threads.started_names(), std::vector<std::string>{"dictation-telemetry-flush"});
  // Stops the thread while the state and options it was started with are still in scope.
  threads.stop_all();
}

}  // namespace
}  // namespace quelby::telemetry
