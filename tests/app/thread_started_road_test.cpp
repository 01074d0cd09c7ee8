// Commands whose work takes long, through the bridge with the program's own
// arms: the call answers at once, a quick command beside them answers while
// the work still waits on its fake, and the work's events arrive as they
// happen. The work is held until the test releases it, so "while it waits"
// is a fact, not a timing; the bounds below only end a test that would
// otherwise hang (a stalled bridge never answers at all), they are not the
// figures measured (bench_thread_started measures those).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "calendar/calendar_export.h"
#include "commands/command_table.h"
#include "meeting/speakers/diarization_rig.h"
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

// What holds a command's job once it started, until the test lets it go.
enum class Hold { Model, Cloud, SpeakerProgram, ExportLock };

struct HeldJob {
  std::string_view command;
  Hold hold;
};

// Every thread-started command of the meetings and the calendar, each with
// its work held: the call is answered while the job still runs, and the job
// then ends once it is let go. A command that did its work before answering
// would not answer until the hold is opened, which the test does only after.
TEST(ThreadStartedRoad, EveryMeetingAndCalendarJobIsAnsweredWhileItsWorkIsHeld) {
  const std::vector<HeldJob> jobs = {
      {"meeting_summarize", Hold::Model},          {"meeting_generate_protocol", Hold::Model},
      {"meeting_action_items", Hold::Model},       {"meeting_follow_up_email", Hold::Model},
      {"meeting_ask_ai", Hold::Model},             {"meeting_tidy_speakers_cmd", Hold::Model},
      {"process_meeting_recording", Hold::Cloud},  {"rediarize_meeting", Hold::SpeakerProgram},
      {"calendar_export_backfill", Hold::ExportLock}, {"calendar_export_clear", Hold::ExportLock},
  };
  // A thread-started command added to the table is added here too.
  for (const auto& row : commands::command_rows()) {
    if (row.mode != commands::Mode::Thread) continue;
    if (row.subsystem != commands::Subsystem::MeetingAi && row.subsystem != commands::Subsystem::Calendar) continue;
    EXPECT_TRUE(std::any_of(jobs.begin(), jobs.end(), [&](const HeldJob& j) { return j.command == row.name; }))
        << row.name << " is thread-started but not held here";
  }

  for (const auto& job : jobs) {
    SCOPED_TRACE(std::string(job.command));
    ThreadStartedRoad road;
    const std::string id = road.seed_meetings(1)[0];
    // Two voices on the system channel: enough of a transcript for the AI
    // jobs, speakers to tidy or tell apart.
    ASSERT_TRUE(road.state->meeting->store->update(id, [](meeting::Meeting& m) {
      const std::string said =
          "We went through the quarterly numbers in detail, compared them with the plan we made in spring, "
          "and agreed that the budget for next year keeps the hiring freeze but adds two contractors for the "
          "migration project, which has to be finished before the end of the second quarter";
      m.segments = {{said, "speaker_0", 0, 20000, "system"}, {said, "speaker_1", 20000, 40000, "system"}};
      return true;
    }));
    json args = {{"meetingId", id}};
    std::optional<meeting::test_rig::DiarizationRig> speakers;
    std::filesystem::path latch;
    std::unique_lock export_hold(calendar::calendar_export_lock(), std::defer_lock);
    switch (job.hold) {
      case Hold::Model:
        if (job.command == "meeting_ask_ai") args["prompt"] = "What was agreed?";
        if (job.command == "meeting_tidy_speakers_cmd") road.model.set_reply(R"({"merges":[],"confident":true})");
        break;
      case Hold::Cloud:
        args["mode"] = "cloud";
        args["separateTracks"] = false;
        break;
      case Hold::SpeakerProgram: {
        speakers.emplace();
        latch = speakers->dir() / "open";
        speakers->fake("WAIT_FILE", latch.string());
        (void)speakers->log_path();
        const auto folder = road.state->meeting->store->folder(id);
        ASSERT_TRUE(folder);
        std::filesystem::copy_file(speakers->wav(2.0), *folder / "system.wav");
        break;
      }
      case Hold::ExportLock:
        road.seed_dated_notes(3);
        args = json::object();
        export_hold.lock();
        break;
    }

    auto call = road.send(job.command, args);
    ASSERT_TRUE(call);
    EXPECT_EQ(ThreadStartedRoad::answer(*call, kWaitLimit), R"({"ok":null})");
    // The job is still held: it reached what holds it and has not ended.
    switch (job.hold) {
      case Hold::Model:
        EXPECT_TRUE(eventually([&] { return road.model_answer().waiting() == 1; }, kBound));
        break;
      case Hold::Cloud:
        EXPECT_TRUE(eventually([&] { return road.cloud_answer().waiting() == 1; }, kBound));
        break;
      case Hold::SpeakerProgram:
        EXPECT_TRUE(eventually([&] { return speakers->runs().size() == 1; }, kBound));
        break;
      case Hold::ExportLock:
        break;
    }
    EXPECT_EQ(road.dispatcher->running_threads(), 1u);

    road.release();
    if (!latch.empty()) test::write_file(latch, "");
    if (export_hold.owns_lock()) export_hold.unlock();
    EXPECT_TRUE(eventually([&] { return road.dispatcher->running_threads() == 0; }, kBound));
  }
}

}  // namespace
}  // namespace quelby::test
