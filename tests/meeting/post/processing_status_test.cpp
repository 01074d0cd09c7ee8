/*
 * Pins the status payload down as exact JSON text, then the step that saves a record and emits its
 * event, then the slot through which a running job is cancelled. The payload is compared first as
 * a plain string and then as the recording shell received it, so a change in key order, spacing or
 * escaping shows up in both places. The cancel tests work on the slot directly before going
 * through the dispatcher, where the command and the test share one MeetingState. A registration is
 * a scoped object: while it lives its job can be found by id, and when it is destroyed the job
 * leaves the slot.
 */
#include "meeting/post/processing_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "commands/dispatch.h"
#include "meeting/meeting_commands.h"
#include "meeting/meeting_state.h"
#include "meeting/post/post_fixture.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"

namespace quelby::meeting {
namespace {

// No error leaves the key out, but an empty error is still an error: the "m3" case must end in
// "error":"" and not lose the key.
TEST(MeetingProcessingStatusJson, KeysInOrderWithoutSpacesAndErrorOnlyWhenGiven) {
  const struct {
    std::string_view id;
    MeetingStatus status;
    std::uint8_t progress;
    std::optional<std::string_view> error;
    std::string_view want;
  } cases[] = {
      {"m1", MeetingStatus::Transcribing, 5, std::nullopt, R"({"meeting_id":"m1","status":"transcribing","progress":5})"},
      {"m1", MeetingStatus::SpeakerCleanup, 85, std::nullopt,
       R"({"meeting_id":"m1","status":"speaker_cleanup","progress":85})"},
      {"m1", MeetingStatus::Ready, 100, std::nullopt, R"({"meeting_id":"m1","status":"ready","progress":100})"},
      {"m1", MeetingStatus::Uploading, 0, std::nullopt, R"({"meeting_id":"m1","status":"uploading","progress":0})"},
      {"m\"2", MeetingStatus::Failed, 0, "Mic \"x\"\n\\ failed",
       R"({"meeting_id":"m\"2","status":"failed","progress":0,"error":"Mic \"x\"\n\\ failed"})"},
      {"m3", MeetingStatus::Failed, 0, "", R"({"meeting_id":"m3","status":"failed","progress":0,"error":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(meeting_processing_status_json(c.id, c.status, c.progress, c.error), c.want);
}

class ProcessingStatusTest : public test::RecordingShell {
protected:
  void SetUp() override { start(); }
  // The job's writes: the home's meetings and the shell's events.
  ProcessingOutlet outlet() { return {home.store(), commands::app_emit(h())}; }
  test_post::PostHome home;
};

TEST_F(ProcessingStatusTest, SaveWritesTheRecordAndEmitsEvenWhenTheSaveFails) {
  Meeting m = home.make_meeting("01JMEETINGSTATUS0000000001");
  // make_meeting stores the record as Recorded, so the Transcribing read back below can only come
  // from this save.
  ASSERT_EQ(save_meeting_processing_status(outlet(), m, MeetingStatus::Transcribing, 5), StatusSave::Saved);
  auto stored = home.store().load(m.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, MeetingStatus::Transcribing);

  // A folder where meeting.tmp goes makes the save fail.
  std::filesystem::create_directories(home.folder(m.id) / "meeting.tmp" / "x");
  test::LogCapture logs;
  // Cleared so that the count below covers the failing save alone.
  logs.clear();
  EXPECT_EQ(save_meeting_processing_status(outlet(), m, MeetingStatus::Ready, 100), StatusSave::Failed);
  EXPECT_EQ(logs.count("[meeting-processing] failed to save meeting status: "), 1u);
  // The failed save leaves the earlier record readable, so the disk still says Transcribing while
  // the listeners hear ready.
  EXPECT_EQ(home.store().load(m.id)->status, MeetingStatus::Transcribing);
  // Events may arrive after the call has returned. Waiting for both also keeps the index 1 below
  // within the list.
  ASSERT_TRUE(test::eventually([&] { return events().size() == 2; }));
  EXPECT_EQ(raw_payload(0), R"({"meeting_id":"01JMEETINGSTATUS0000000001","status":"transcribing","progress":5})");
  EXPECT_EQ(raw_payload(1), R"({"meeting_id":"01JMEETINGSTATUS0000000001","status":"ready","progress":100})");
  EXPECT_EQ(events()[1].first, kMeetingProcessingStatusEvent);
}

// The escaping case fixes which characters change on the way: quotes, backslashes and control
// characters below 0x20 are escaped, while the slash, the two UTF-8 bytes of the accented letter
// and 0x7f go through as they are. Progress 255 is the top of its type and is passed on without
// being capped at 100.
TEST_F(ProcessingStatusTest, TheEventCarriesThePayloadAsWritten) {
  const struct {
    std::string_view id;
    MeetingStatus status;
    std::uint8_t progress;
    std::optional<std::string_view> error;
    std::string_view want;
  } cases[] = {
      {"01JMEETINGSTATUS0000000002", MeetingStatus::Transcribing, 55, std::nullopt,
       R"({"meeting_id":"01JMEETINGSTATUS0000000002","status":"transcribing","progress":55})"},
      {"m", MeetingStatus::Failed, 0, "Caf\xc3\xa9 a/b \"x\"\\\r\b\f\x1f\x7f",
       "{\"meeting_id\":\"m\",\"status\":\"failed\",\"progress\":0,"
       "\"error\":\"Caf\xc3\xa9 a/b \\\"x\\\"\\\\\\r\\b\\f\\u001f\x7f\"}"},
      {"m", MeetingStatus::Uploading, 255, "", R"({"meeting_id":"m","status":"uploading","progress":255,"error":""})"},
  };
  for (const auto& c : cases) emit_meeting_processing_status(commands::app_emit(h()), c.id, c.status, c.progress, c.error);
  ASSERT_TRUE(test::eventually([&] { return events().size() == std::size(cases); }));
  // The i-th event has to match the i-th case, so this also checks that events keep the order in
  // which they were emitted.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(events()[i].first, kMeetingProcessingStatusEvent);
    EXPECT_EQ(raw_payload(i), cases[i].want) << i;
  }
}

TEST(MeetingProcessingStatusJson, AnIllFormedErrorTextStillGivesJson) {
  // The bytes e2 82 begin a three-byte UTF-8 character that never ends, and ff can't begin one.
  // Each faulty run becomes a single U+FFFD (ef bf bd), so the cut character gives one mark, not
  // two.
  const std::string payload = meeting_processing_status_json("m", MeetingStatus::Failed, 0, "cut \xe2\x82 short \xff");
  EXPECT_EQ(payload, "{\"meeting_id\":\"m\",\"status\":\"failed\",\"progress\":0,"
                     "\"error\":\"cut \xef\xbf\xbd short \xef\xbf\xbd\"}");
  EXPECT_TRUE(nlohmann::json::accept(payload));
}

TEST(ProcessingCancelSlot, ACancelReachesTheNamedMeetingsJobOnly) {
  auto slot = processing_cancel_slot_new();
  EXPECT_FALSE(slot->cancel(""));  // no job ever started
  EXPECT_FALSE(slot->cancel("a"));
  auto first = processing_cancel_register(slot, "a");
  auto second = processing_cancel_register(slot, "b");
  // An unknown id must not fall back to the latest job; only the empty id means that.
  EXPECT_FALSE(slot->cancel("nobody"));
  EXPECT_FALSE(first.cancelled());
  EXPECT_FALSE(second.cancelled());
  // The first job stays reachable after the second registered.
  EXPECT_TRUE(slot->cancel("a"));
  EXPECT_TRUE(first.cancelled());
  EXPECT_FALSE(second.cancelled());
  EXPECT_FALSE(slot->cancel("a"));  // taken: a second cancel changes nothing
  EXPECT_TRUE(slot->cancel(""));    // an empty id: the latest job
  EXPECT_TRUE(second.cancelled());
  // Both flags were taken by the cancels above, so even the empty id finds no job.
  EXPECT_FALSE(slot->cancel(""));
}

TEST(ProcessingCancelSlot, AReplacedFlagIsDroppedNotSetAndAnEndedJobLeaves) {
  auto slot = processing_cancel_slot_new();
  // Held by pointer so that the test can end this registration at a chosen moment, after newer
  // ones have come and gone.
  auto old_job = std::make_unique<ProcessingCancelRegistration>(slot, "a");
  // A copy of the flag lets the test go on watching it once the slot holds a newer one under the
  // same id.
  const CancelFlag old_flag = old_job->flag();
  {
    auto again = processing_cancel_register(slot, "a");
    EXPECT_FALSE(old_flag->load());
    EXPECT_TRUE(slot->cancel("a"));
    EXPECT_TRUE(again.cancelled());
    EXPECT_FALSE(old_flag->load());
  }
  auto other = processing_cancel_register(slot, "b");
  {
    // Ends with its block, so "c" has left the slot before the cancels below.
    auto ended = processing_cancel_register(slot, "c");
  }
  // "c" ended: the latest running job is "b".
  EXPECT_FALSE(slot->cancel("c"));
  EXPECT_TRUE(slot->cancel(""));
  EXPECT_TRUE(other.cancelled());
  old_job.reset();  // its flag was replaced: releasing it touches nothing
  EXPECT_FALSE(slot->cancel(""));
}

class CancelCommandTest : public test::RecordingShell {
protected:
  // Order matters: the arms are moved into the dispatcher, and the dispatcher must exist before
  // start() runs the callback that asks for its handler.
  void SetUp() override {
    commands::ArmRegistry arms;
    register_meeting_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms));
    start([&](host::ShellBuilder& b) {
      // The shell gets the same MeetingState the test holds, so jobs the test registers on its
      // token are the ones the command finds.
      b.manage(state);
      b.invoke_handler(dispatcher->handler());
    });
  }
  std::shared_ptr<MeetingState> state = std::make_shared<MeetingState>();
  std::shared_ptr<commands::Dispatcher> dispatcher;
};

TEST_F(CancelCommandTest, TheCommandSetsTheNamedJobsFlagAndAnswersNull) {
  // With no job registered the command still answers null, so a caller can't tell from the reply
  // whether a job was reached.
  auto r = h().invoke("cancel_meeting_processing", R"({"meetingId":"a"})", "main");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "null");
  auto a = processing_cancel_register(state->post_processing_cancel_token, "a");
  auto b = processing_cancel_register(state->post_processing_cancel_token, "b");
  r = h().invoke("cancel_meeting_processing", R"({"meetingId":"a"})", "main");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "null");
  EXPECT_TRUE(a.cancelled());
  EXPECT_FALSE(b.cancelled());
  auto missing = h().invoke("cancel_meeting_processing", "{}", "main");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("meetingId"), std::string::npos) << missing.error().message;
  // A missing id must not be read as an empty one, which would have cancelled "b" as the latest
  // job.
  EXPECT_FALSE(b.cancelled());
}

}  // namespace
}  // namespace quelby::meeting
