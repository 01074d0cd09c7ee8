// The running meeting's commands over the bridge: the flags, the snapshot,
// the starts and stops, and the speaker pass of a stored meeting.
#include <gtest/gtest.h>

#include <filesystem>

#include "audio/audio_state.h"
#include "meeting/commands/commands_fixture.h"
#include "meeting/speakers/diarization_rig.h"

namespace quelby::meeting {
namespace {

using test_commands::OJson;
using test_commands::cmd_seg;
using namespace std::chrono_literals;

// Adds nothing to the shared fixture but a suite name. Tests call start_commands themselves
// because some pass render=false; they then set fields of the shared meeting state directly, or
// start a meeting for real, and compare answers with the recorded events.
class SessionCommands : public test_commands::MeetingCommands {};

TEST_F(SessionCommands, TheFlagsAnswerAndAnnounceBetweenMeetings) {
  start_commands();
  // Comparing the dumped text rather than parsed values also pins the order of the keys.
  EXPECT_EQ(ok("meeting_control_state").dump(), R"({"muted":false,"paused":false})");
  // A toggle answers the new value, not the old one: true, then back to false, with one event for
  // each change.
  EXPECT_EQ(ok("meeting_toggle_pause"), true);
  EXPECT_EQ(ok("meeting_toggle_pause"), false);
  EXPECT_EQ(payloads("meeting-paused"), (std::vector<nlohmann::json>{true, false}));
  EXPECT_EQ(ok("meeting_set_mic_mute", {{"muted", true}}), true);
  EXPECT_EQ(payloads("meeting-mic-muted"), std::vector<nlohmann::json>{true});
  // Pausing while no meeting runs must not put the recording pill on show.
  EXPECT_FALSE(hook_seen("pill:recording:Paused"));
  EXPECT_EQ(ok("meeting_control_state").dump(), R"({"muted":true,"paused":false})");
  // A string is refused as an argument error and not read as a truth value.
  EXPECT_NE(error("meeting_set_pause", {{"paused", "yes"}}).find("invalid args `paused`"), std::string::npos);
  EXPECT_EQ(ok("is_meeting_active"), false);
}

TEST_F(SessionCommands, TheIdleSnapshotIsEmptyAndTheLiveOneListsTheSpeakerMapAsPairs) {
  start_commands(/*render=*/false);
  // Idle fields are present as null, false or an empty list, so a reader never has to test for a
  // missing key.
  EXPECT_EQ(ok("get_meeting_session_snapshot").dump(),
            R"({"active":false,"detected_app":null,"transcript_segments":[],"segments":[],"speaker_map":[],)"
            R"("system_audio_available":false,"diarization_available":false})");
  meeting->meeting_detected_app.set("Zoom");
  meeting->meeting_transcript_lines.set({"hello there"});
  meeting->meeting_segments.set({cmd_seg("speaker_0", "hello there", 0, 900)});
  meeting->meeting_speaker_names.set({{"speaker_0", "Ana"}, {"speaker_1", "Ben"}});
  const OJson snap = ok("get_meeting_session_snapshot");
  EXPECT_EQ(snap["detected_app"], "Zoom");
  EXPECT_EQ(snap["transcript_segments"], OJson::array({"hello there"}));
  EXPECT_EQ(snap["segments"][0]["speaker"], "speaker_0");
  // The optional fields are written as null when unset, so a segment has eight keys whatever it
  // holds.
  EXPECT_EQ(snap["segments"][0].size(), 8u);
  EXPECT_EQ(snap["speaker_map"], OJson::parse(R"([["speaker_0","Ana"],["speaker_1","Ben"]])"));
}

// The answers' texts as the dispatcher hands them to the front end.
TEST_F(SessionCommands, TheControlStateAndTheSnapshotAreAnsweredAsWritten) {
  start_commands(/*render=*/false);
  meeting->meeting_paused = true;
  EXPECT_EQ(*invoke("meeting_control_state"), R"({"muted":false,"paused":true})");
  meeting->meeting_detected_app.set("Zo\xc3\xb6m \"1\"");
  // The byte \xff can't occur in UTF-8. The answer must still be valid JSON, so it arrives as
  // U+FFFD, the bytes ef bf bd below, while the valid two-byte letter in the app's name passes
  // unchanged.
  meeting->meeting_transcript_lines.set({"hello\tthere", "cut \xff short"});
  TranscriptSegment s = cmd_seg("speaker_0", "hello", 0, 900);
  s.assignment_state = SpeakerAssignmentState::Locked;
  s.sequence_id = 4;
  // The first segment has its state and sequence number set, the second leaves them unset, which
  // covers both the written value and null.
  meeting->meeting_segments.set({s, cmd_seg("You", "hi", 900, 1200, "mic")});
  // speaker_1 is put first on purpose: the pairs must come back in this order, not sorted by
  // label.
  meeting->meeting_speaker_names.set({{"speaker_1", "Ben"}, {"speaker_0", "An\xe1"}});
  // The raw answer is compared, because parsing it first would hide differences in key order and
  // escaping.
  EXPECT_EQ(*invoke("get_meeting_session_snapshot"),
            "{\"active\":false,\"detected_app\":\"Zo\xc3\xb6m \\\"1\\\"\","
            "\"transcript_segments\":[\"hello\\tthere\",\"cut \xef\xbf\xbd short\"],"
            "\"segments\":[{\"text\":\"hello\",\"speaker\":\"speaker_0\",\"start_ms\":0,\"end_ms\":900,"
            "\"channel\":\"system\",\"assignment_state\":\"locked\",\"wall_clock_iso\":null,\"sequence_id\":4},"
            "{\"text\":\"hi\",\"speaker\":\"You\",\"start_ms\":900,\"end_ms\":1200,\"channel\":\"mic\","
            "\"assignment_state\":null,\"wall_clock_iso\":null,\"sequence_id\":null}],"
            "\"speaker_map\":[[\"speaker_1\",\"Ben\"],[\"speaker_0\",\"An\xef\xbf\xbd\"]],"
            "\"system_audio_available\":false,\"diarization_available\":false}");
}

TEST_F(SessionCommands, ASecondStartIsRefusedAndAnUnknownModeRecordsForLater) {
  start_commands();
  // An empty mode is not an error; the stored record shows that it fell back to
  // RecordProcessAfter.
  const std::string id = start_meeting({{"mode", ""}});
  ASSERT_FALSE(id.empty());
  auto stored = meetings().load(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->mode, MeetingMode::RecordProcessAfter);
  EXPECT_EQ(ok("is_meeting_active"), true);
  // The mode is a valid one here, so the refusal can come only from the meeting that is already
  // active.
  EXPECT_EQ(error("start_meeting_session_with_mode", {{"mode", "live_realtime"}}), "Another recording is already active.");
  EXPECT_EQ(ok("get_meeting_session_snapshot")["active"], true);
  pass(2s);
  (void)stop_and_wait(id);
  // Nothing runs: a stop changes nothing.
  clear();
  EXPECT_TRUE(ok("stop_meeting_session").is_null());
  // The count starts at the clear() above; without that call the events of the real start and stop
  // could be counted too.
  EXPECT_EQ(count_of("meeting-mode"), 0u);
}

TEST_F(SessionCommands, TheSpeakerPassIsRefusedUntilItCanRun) {
  start_commands();
  Meeting m = store({cmd_seg("Others", "one", 0, 1000)});
  struct Case {
    OJson args;
    std::string want;
  };
  // The first three cases fail on their arguments and the last passes them, reaching the readiness
  // check. 256 is rejected outright, whereas the 40 used in RediarizeCommand is accepted and
  // capped.
  const std::vector<Case> cases = {
      {{{"meetingId", ""}}, "No meeting selected."},
      {{{"meetingId", m.id}, {"numSpeakers", 256}}, "invalid args `numSpeakers`"},
      {{{"meetingId", m.id}, {"numSpeakers", "2"}}, "invalid args `numSpeakers`"},
      {{{"meetingId", m.id}}, "Speaker recognition is not ready yet."},
  };
  for (const auto& c : cases) {
    // A substring search, since an argument error carries more text than the part given here.
    EXPECT_NE(error("rediarize_meeting", c.args).find(c.want), std::string::npos) << c.args.dump();
  }
  (void)meeting->lifecycle.begin_start();
  meeting->current_meeting_id.set(m.id);
  // The same arguments gave "not ready yet" a moment ago, so the check for a running meeting comes
  // before the readiness check.
  EXPECT_EQ(error("rediarize_meeting", {{"meetingId", m.id}}), "Wait until the meeting ends, then identify speakers.");
  // Takes back the begin_start above, so the fixture isn't left with a meeting that seems to be
  // starting.
  meeting->lifecycle.start_failed();
  // None of the refusals may announce a pass, or a listener would wait for an end that never
  // comes.
  EXPECT_EQ(count_of("meeting-reclustering"), 0u);
}

// A fixture of its own because the speaker pass needs the rig's files. As a member, the rig is
// built before SetUp runs, so its folder is in place when the commands start.
class RediarizeCommand : public test_commands::MeetingCommands {
protected:
  void SetUp() override {
    start_commands();
  }
  // Its roaming folder holds the diarization files.
  test_rig::DiarizationRig rig;
};

TEST_F(RediarizeCommand, TheCountIsCappedAtSixteenAndTheFolderAudioStandsInForAMissingFile) {
  Meeting m = store({cmd_seg("Others", "one", 0, 1000)});
  const auto folder = *meetings().folder(m.id);
  ASSERT_TRUE(std::filesystem::exists(folder / "meeting.json"));
  // Asked before any audio exists: the readiness check passes with the rig, and the missing audio
  // is what stops the pass.
  EXPECT_EQ(error("rediarize_meeting", {{"meetingId", m.id}}), "This meeting has no saved system audio to identify speakers from.");
  std::filesystem::copy_file(rig.wav(3.0, "sys.wav"), folder / "system.wav");
  // The record now names a file that doesn't exist, while system.wav lies in the meeting's folder;
  // the runs below must be given the latter.
  m.audio_system_path = (folder / "gone.wav").string();
  ASSERT_TRUE(meetings().save(m));
  (void)rig.log_path();
  struct Case {
    OJson args;
    std::string flag;
  };
  // A count of 40 reaches the program as 16, and no count at all as -1.
  const std::vector<Case> cases = {
      {{{"meetingId", m.id}, {"numSpeakers", 40}}, "--clustering.num-clusters=16"},
      {{{"meetingId", m.id}}, "--clustering.num-clusters=-1"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Drops the previous case's two events; left in place, they would satisfy the wait below
    // before the new pass had finished.
    clear();
    EXPECT_TRUE(ok("rediarize_meeting", cases[i].args).is_null());
    ASSERT_TRUE(test::eventually([&] { return payloads("meeting-reclustering").size() == 2; })) << i;
    EXPECT_EQ(payloads("meeting-reclustering")[0], nlohmann::json::parse(R"({"meeting_id":")" + m.id + R"(","status":"started"})"));
    EXPECT_EQ(payloads("meeting-reclustering")[1]["status"], "complete");
    const auto runs = rig.runs();
    // Runs add up over the cases, as clear() empties the events but not the rig's log, so the
    // newest is the last.
    ASSERT_EQ(runs.size(), i + 1);
    const auto& args = runs.back();
    EXPECT_NE(std::find(args.begin(), args.end(), cases[i].flag), args.end()) << cases[i].flag;
    EXPECT_NE(std::find(args.begin(), args.end(), (folder / "system.wav").string()), args.end());
  }
  // Another meeting recording does not stand in the way.
  (void)meeting->lifecycle.begin_start();
  // The refusal depends on the ids being equal: in SessionCommands the running meeting was the one
  // asked for, here it is a different one.
  meeting->current_meeting_id.set("01OTHERMEETING000000000000");
  EXPECT_TRUE(ok("rediarize_meeting", {{"meetingId", m.id}}).is_null());
  meeting->lifecycle.start_failed();
}

}  // namespace
}  // namespace quelby::meeting
