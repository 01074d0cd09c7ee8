// A stored meeting's post-processing as the front end follows it over the
// bridge: started, cancelled or deleted on the way, and what the events say
// at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>

#include "meeting/commands/commands_fixture.h"
#include "meeting/record/meeting_audio_files.h"
#include "support/whisper_test_models.h"

namespace quelby::meeting {
namespace {

using test_commands::OJson;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ProcessingCommands : public test_commands::MeetingCommands {
protected:
  void SetUp() override {
    home.install("base", test::scripted_whisper_model("The budget was approved."));
    start_commands(false);
    h().subscribe_emitted([this](const host::Event& ev) {
      std::function<void(const host::Event&)> hook;
      {
        std::lock_guard lock(hook_mu_);
        hook = on_event;
      }
      if (hook) hook(ev);
    });
  }

  // A recorded meeting with three seconds of tone on both channels.
  std::string recorded() {
    Meeting m = store();
    m.status = MeetingStatus::Recorded;
    m.ended_at = "2026-01-02T10:00:03Z";
    EXPECT_TRUE(meetings().save(m));
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(float(i) * 0.07f);
    for (const char* name : {"mic.wav", "system.wav"}) EXPECT_TRUE(write_meeting_wav(folder_of(m.id) / name, tone));
    return m.id;
  }

  // Runs the job; when the status with `progress` comes, `act` runs on the
  // job's thread (so the job is exactly there). Waits for the job's end.
  void process_and(const std::string& id, int progress, std::function<void()> act) {
    {
      std::lock_guard lock(hook_mu_);
      on_event = [id, progress, act, done = std::make_shared<bool>(false)](const host::Event& ev) {
        if (*done || ev.name != "meeting-processing-status") return;
        const auto j = OJson::parse(ev.payload);
        if (j["meeting_id"] == id && j["progress"] == progress && j["status"] != "recorded") {
          *done = true;
          act();
        }
      };
    }
    EXPECT_TRUE(ok("process_meeting_recording", {{"meetingId", id}, {"mode", "local"}, {"separateTracks", true}}).is_null());
    ASSERT_TRUE(test::eventually([&] {
      std::lock_guard lock(meeting->post_processing_meetings.mutex);
      return meeting->post_processing_meetings.value.empty() && count_of("meeting-list-updated") > 0;
    }, 120s));
    std::lock_guard lock(hook_mu_);
    on_event = nullptr;
  }

  // The events this meeting's job sent, in order: status texts with their
  // progress, and the list refresh.
  std::vector<std::string> trail(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events()) {
      if (name == "meeting-processing-status" && payload["meeting_id"] == id) {
        out.push_back(payload["status"].get<std::string>() + " " + std::to_string(payload["progress"].get<int>()));
      } else if (name == "meeting-list-updated") {
        out.push_back("list");
      }
    }
    return out;
  }

  std::mutex hook_mu_;
  std::function<void(const host::Event&)> on_event;
};

TEST_F(ProcessingCommands, ACancelledJobEndsOnItsRecordedStatusAndTheListAfterIt) {
  const std::string id = recorded();
  clear();
  // After the microphone's channel, before the system's.
  process_and(id, 50, [&] { EXPECT_TRUE(ok("cancel_meeting_processing", {{"meetingId", id}}).is_null()); });
  const auto sent = trail(id);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent.front(), "transcribing 5");
  EXPECT_EQ(sent[sent.size() - 2], "recorded 0");
  EXPECT_EQ(sent.back(), "list");
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "list"), 1);
  EXPECT_EQ(meetings().load(id)->status, MeetingStatus::Recorded);

  // Processed again, it runs to its end.
  clear();
  process_and(id, 100, [] {});
  EXPECT_EQ(trail(id).back(), "list");
  EXPECT_EQ(trail(id)[trail(id).size() - 2], "ready 100");
  EXPECT_EQ(meetings().load(id)->status, MeetingStatus::Ready);
}

TEST_F(ProcessingCommands, AMeetingDeletedDuringItsProcessingStaysDeleted) {
  // Before the last cancel point, and after it (the job's own save then finds nothing).
  for (int at : {50, 85}) {
    SCOPED_TRACE(at);
    const std::string id = recorded();
    clear();
    process_and(id, at, [&] { EXPECT_TRUE(ok("delete_meeting", {{"meetingId", id}}).is_null()); });
    EXPECT_FALSE(fs::exists(folder_of(id)));
    for (const auto& item : ok("list_meetings")) EXPECT_NE(item["id"], id);
    const auto sent = trail(id);
    // No status after the deletion: the last word is the list.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), "list");
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "ready 100"), 0);
  }
}

}  // namespace
}  // namespace quelby::meeting
