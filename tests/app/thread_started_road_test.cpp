// Commands whose work takes long, through the bridge with the program's own
// arms: the call answers at once, a quick command beside them answers while
// the work still waits on its fake, and the work's events arrive as they
// happen. The work is held until the test releases it, so "while it waits"
// is a fact, not a timing; the bounds below only end a test that would
// otherwise hang (a stalled bridge never answers at all), they are not the
// figures measured (bench_thread_started measures those).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>

#include "calendar/calendar_export.h"
#include "support/test_support.h"
#include "thread_started_road.h"

namespace quelby::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Generous: a stalled bridge would miss it entirely; a loaded machine not.
constexpr auto kBound = 30s;

// The events read from the stream until `done` holds or the bound passes.
template <class Done>
bool read_events_until(core::WsClient& ws, std::vector<json>& seen, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!done(seen)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto m = ws.receive(left);
    if (!m) return false;
    seen.push_back(json::parse(m->data, nullptr, false));
  }
  return true;
}

std::size_t count_status(const std::vector<json>& seen, const std::string& status, int progress = -1) {
  std::size_t n = 0;
  for (const auto& e : seen) {
    if (!e.is_object() || e.value("event", "") != "meeting-processing-status") continue;
    const auto& p = e["payload"];
    if (p.value("status", "") == status && (progress < 0 || p.value("progress", -1) == progress)) ++n;
  }
  return n;
}

TEST(ThreadStartedRoad, MeetingProcessingAnswersAtOnceAndItsProgressArrivesWhileItWaits) {
  ThreadStartedRoad road;
  const auto ids = road.seed_meetings(3);
  auto ws = road.events();
  ASSERT_TRUE(ws);
  std::vector<RawConnection> jobs;
  for (const auto& id : ids) {
    auto c = road.send("process_meeting_recording", {{"meetingId", id}, {"mode", "cloud"}, {"separateTracks", false}});
    ASSERT_TRUE(c);
    jobs.push_back(std::move(*c));
  }
  for (auto& c : jobs) EXPECT_EQ(ThreadStartedRoad::answer(c, kBound), R"({"ok":null})");
  // Every job reaches the cloud, which holds its answer.
  ASSERT_TRUE(eventually([&] { return road.cloud_answer().waiting() == 3; }, kBound));
  auto quick = road.send("is_meeting_active");
  ASSERT_TRUE(quick);
  EXPECT_EQ(ThreadStartedRoad::answer(*quick, kBound), R"({"ok":false})");
  // The uploads' progress reached the page before any upload was answered.
  std::vector<json> seen;
  EXPECT_TRUE(read_events_until(*ws, seen, [](const auto& s) { return count_status(s, "uploading", 30) >= 3; }));
  EXPECT_EQ(count_status(seen, "ready"), 0u);
  EXPECT_EQ(road.cloud_answer().waiting(), 3u);

  road.cloud_answer().open();
  EXPECT_TRUE(read_events_until(*ws, seen, [](const auto& s) { return count_status(s, "ready") >= 3; }));
}

TEST(ThreadStartedRoad, TitleSuggestionsWaitForTheModelTogetherWithoutHoldingTheBridge) {
  ThreadStartedRoad road;
  const auto ids = road.seed_meetings(5);
  std::vector<RawConnection> asks;
  for (const auto& id : ids) {
    auto c = road.send("suggest_meeting_title", {{"meetingId", id}});
    ASSERT_TRUE(c);
    asks.push_back(std::move(*c));
  }
  // All five wait on the model at once (the bridge's two I/O threads could
  // not hold five).
  ASSERT_TRUE(eventually([&] { return road.model_answer().waiting() == 5; }, kBound));
  auto quick = road.send("is_meeting_active");
  ASSERT_TRUE(quick);
  EXPECT_EQ(ThreadStartedRoad::answer(*quick, kBound), R"({"ok":false})");

  road.model_answer().open();
  for (auto& c : asks) {
    EXPECT_EQ(json::parse(ThreadStartedRoad::answer(c, kBound), nullptr, false),
              json({{"ok", {{"title", "Budget review for next year"}, {"source", "llm"}}}}));
  }
}

TEST(ThreadStartedRoad, CalendarBackfillsAnswerAtOnceAndExportEveryDatedNoteAfterwards) {
  ThreadStartedRoad road;
  road.seed_dated_notes();
  std::vector<RawConnection> fills;
  {
    // The export's one lock held: the back-fills can start but not write.
    std::lock_guard hold(calendar::calendar_export_lock());
    for (int i = 0; i < 2; ++i) {
      auto c = road.send("calendar_export_backfill");
      ASSERT_TRUE(c);
      fills.push_back(std::move(*c));
    }
    for (auto& c : fills) EXPECT_EQ(ThreadStartedRoad::answer(c, kBound), R"({"ok":null})");
    auto quick = road.send("is_meeting_active");
    ASSERT_TRUE(quick);
    EXPECT_EQ(ThreadStartedRoad::answer(*quick, kBound), R"({"ok":false})");
    EXPECT_FALSE(std::filesystem::exists(road.ics_file()));
  }
  ASSERT_TRUE(eventually(
      [&] {
        const std::string ics = std::filesystem::exists(road.ics_file()) ? read_file(road.ics_file()) : "";
        std::size_t events = 0;
        for (auto at = ics.find("BEGIN:VEVENT"); at != std::string::npos; at = ics.find("BEGIN:VEVENT", at + 1)) ++events;
        return events == ThreadStartedRoad::kDatedNotes;
      },
      120s));
  EXPECT_TRUE(eventually([&] { return road.dispatcher->running_threads() == 0; }, 120s));
}

}  // namespace
}  // namespace quelby::test
