// The end-of-meeting speaker work with the fake diarization program: the
// full-session reclustering, the rediarize job, the one-on-one label, and
// the pure speaker and segment helpers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "meeting/meeting_state.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_paths.h"
#include "meeting/session/rediarize_job.h"
#include "meeting/session/session_followups.h"
#include "meeting/speakers/diarization_rig.h"
#include "meeting/speakers/speaker_profiles.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"

namespace quelby::meeting {
namespace {

using test_rig::DiarizationRig;

// The default text matters to the callers: a saved line is later compared with "speaker_0: words",
// which is the label plus this default.
TranscriptSegment job_seg(std::string channel, std::uint64_t s, std::uint64_t e, std::string speaker,
                         std::string text = "words") {
  TranscriptSegment t;
  t.channel = std::move(channel);
  t.start_ms = s;
  t.end_ms = e;
  t.speaker = std::move(speaker);
  t.text = std::move(text);
  return t;
}

// spk_a for 0–12 s, spk_b for 12–20 s.
const std::string kTwoVoices =
    "SPEAKER s 1 0.000 12.000 <NA> <NA> spk_a <NA> <NA>\\n"
    "SPEAKER s 1 12.000 20.000 <NA> <NA> spk_b <NA> <NA>\\n";
// The same 20 seconds as kTwoVoices under a single label, so there are no voices to tell apart.
// The doubled backslash in these constants puts a backslash and an n into the string, not a line
// break.
const std::string kOneVoice = "SPEAKER s 1 0.000 20.000 <NA> <NA> spk_a <NA> <NA>\\n";

// Makes mono-style samples at 16000 per second: job_tone(20) yields 320000 of them, as long as the
// 20 seconds the speaker lines above cover. The sine keeps the samples from being all zero.
std::vector<float> job_tone(double seconds, float amplitude = 0.1f) {
  std::vector<float> v(std::size_t(seconds * 16000));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = amplitude * std::sin(float(i) * 0.05f);
  return v;
}

// Keeps one entry per segment in the original order, so comparing two results also catches a
// dropped, added or reordered segment.
std::vector<std::string> labels_of(const std::vector<TranscriptSegment>& segments) {
  std::vector<std::string> out;
  for (const auto& s : segments) out.push_back(s.speaker);
  return out;
}

class SpeakerJobs : public test::RecordingShell {
protected:
  // The shell and the fixture hold the same MeetingState through a shared pointer, so a test can
  // change it directly and see what a job did to it. Members are built before this body runs, so
  // state already exists here.
  SpeakerJobs() {
    start([&](host::ShellBuilder& b) { b.manage(state); });
  }

  // A finalised record with `segments`, the session current for it.
  Meeting stored(const std::vector<TranscriptSegment>& segments) {
    // Writes the segments to two places, the stored record and the live state, and makes the
    // record the current meeting. Tests then change one side to see which of the two a job reads
    // or writes. The transcript lines are left unset, so a record that still has none was not
    // rebuilt by a job.
    Meeting m = meeting_history_new_record(MeetingMode::RecordProcessAfter, std::nullopt);
    m.status = MeetingStatus::Ready;
    m.segments = segments;
    // Set on purpose so that the rediarize test can see the flag go from true to false.
    m.speaker_pass_pending = true;
    EXPECT_TRUE(state->store->save(m));
    state->current_meeting_id.set(m.id);
    state->meeting_segments.set(segments);
    return m;
  }
  // Returns the payloads of one event in the order they were sent, and an empty list if it was
  // never sent. Callers that use at(0) on the result therefore fail with an exception when the
  // event is absent.
  std::vector<Json> named(std::string_view name) {
    std::vector<Json> out;
    for (auto& [n, p] : events()) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  // The segments are passed separately from the live state and the record, as the copy taken when
  // the meeting finished. The 20 seconds of audio reach past the last segment used in these tests,
  // which ends at 19 seconds.
  MeetingReclusterJob job(const std::string& id, std::vector<TranscriptSegment> segments, std::uint8_t prior) {
    MeetingReclusterJob j;
    j.state = state;
    j.system_audio = job_tone(20);
    j.segments = std::move(segments);
    j.meeting_id = id;
    j.count_prior = prior;
    // Kept under the rig's own directory so that tests can check what the job leaves behind.
    j.temp_root = rig.dir() / "tmp";
    return j;
  }

  // Declaration order matters: config calls rig.dir() in its initialiser, so rig must come first.
  // Members are destroyed in reverse, so the variable's guard goes before the rig does.
  DiarizationRig rig;
  test::ScopedEnvVar config{"QUELBY_CONFIG_DIR", (rig.dir() / "config").string()};
  std::shared_ptr<MeetingState> state = std::make_shared<MeetingState>();
};

// Placed to fit kTwoVoices: 1–6 s lies inside spk_a's 0–12 s and 13–16 s inside spk_b's 12–20 s,
// giving speaker_0 and speaker_1. The microphone segment overlaps spk_a too, yet must stay "You",
// because only the system channel is relabelled.
const std::vector<TranscriptSegment> kAtTheFinish = {job_seg("mic", 0, 3000, "You"),
                                                     job_seg("system", 1000, 6000, "Others"),
                                                     job_seg("system", 13000, 16000, "Others")};

TEST_F(SpeakerJobs, ReclusteringRelabelsTheSegmentsAsTheyAreNowAndTheRecordsOwn) {
  rig.fake("STDOUT", kTwoVoices);
  rig.log_path();
  Meeting m = stored(kAtTheFinish);
  // A late final arrived after the finish's copy; the record's copy was checked.
  auto now = kAtTheFinish;
  // 17–19 s falls in spk_b's turn, so this segment should become speaker_1. It exists only in the
  // live list, which now has four entries against three in the record and in the job's copy.
  now.push_back(job_seg("system", 17000, 19000, "Others", "late"));
  state->meeting_segments.set(now);

  // The job is handed the old three-segment copy. If it wrote that copy back to the live state,
  // the late segment would be lost.
  meeting_recluster_job(commands::app_emit(h()), job(m.id, kAtTheFinish, 2));

  EXPECT_EQ(labels_of(state->meeting_segments.get()),
            (std::vector<std::string>{"You", "speaker_0", "speaker_1", "speaker_1"}));
  auto saved = state->store->load(m.id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(labels_of(saved->segments), (std::vector<std::string>{"You", "speaker_0", "speaker_1"}));
  // The record's text lines are rebuilt along with the labels; index 1 is the first system
  // segment.
  EXPECT_EQ(saved->transcript_lines.at(1), "speaker_0: words");
  ASSERT_EQ(named(kMeetingSegmentsUpdatedEvent).size(), 1u);
  // Four, not three: the event carries the live list, including the late segment.
  EXPECT_EQ(named(kMeetingSegmentsUpdatedEvent)[0]["segments"].size(), 4u);
  const auto done = named(kMeetingReclusteringEvent);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], (Json{{"status", "complete"}, {"meeting_id", m.id}}));
  // The working file was the job's own and is gone with its folder.
  const auto runs = rig.runs();
  ASSERT_EQ(runs.size(), 1u);
  // is_empty throws for a path that does not exist, so this also needs the quelby-meeting folder
  // itself to remain while the job's content in it is removed.
  EXPECT_TRUE(std::filesystem::is_empty(rig.dir() / "tmp" / "quelby-meeting"));
}

TEST_F(SpeakerJobs, ReclusteringSkipsChangeNothingAndStillComplete) {
  struct Case {
    std::string name;
    std::string output;
    std::vector<TranscriptSegment> segments;
    std::uint8_t prior;
    // An empty string means the case has no log line to check.
    std::string log;
  };
  // Each row stops the relabelling for a different reason: nothing on the system channel, a single
  // voice, or no speaker turns at all. The first row still offers two voices, so only its segments
  // can cause the skip.
  const std::vector<Case> cases = {
      {"mic only", kTwoVoices, {job_seg("mic", 0, 3000, "You")}, 2,
       "[Quelby] Meeting: skipping recluster — no system-channel segments to relabel"},
      {"one voice", kOneVoice, kAtTheFinish, 2,
       "[Quelby] Meeting: skipping recluster — diarizer found only 1 distinct speaker; preserving Live labels"},
      {"no turns", "", kAtTheFinish, 2, ""},
  };
  // Log, events and record are set up afresh for each row, so the counts below belong to that row
  // alone.
  for (const auto& c : cases) {
    test::LogCapture log;
    log.clear();
    clear();
    rig.fake("STDOUT", c.output);
    Meeting m = stored(c.segments);
    auto now = c.segments;
    // Makes the live list one longer than the job's copy, so the size check below would notice the
    // copy being written over it.
    now.push_back(job_seg("mic", 9000, 9500, "You", "late"));
    state->meeting_segments.set(now);
    meeting_recluster_job(commands::app_emit(h()), job(m.id, c.segments, c.prior));
    EXPECT_EQ(state->meeting_segments.get().size(), now.size()) << c.name;
    EXPECT_EQ(labels_of(state->store->load(m.id)->segments), labels_of(c.segments)) << c.name;
    EXPECT_TRUE(state->store->load(m.id)->transcript_lines.empty()) << c.name;  // never re-saved
    EXPECT_TRUE(named(kMeetingSegmentsUpdatedEvent).empty()) << c.name;
    // A skip is not an error: the closing event still says "complete", as it does after a real
    // relabelling.
    EXPECT_EQ(named(kMeetingReclusteringEvent).at(0)["status"], "complete") << c.name;
    if (!c.log.empty()) {
      EXPECT_EQ(log.count(c.log), 1u) << c.name;
    }
  }
}

TEST_F(SpeakerJobs, ReclusteringWithoutPriorMergesBeforeCountingSpeakers) {
  // Two labels of one voice: the guard folds them, so the labels stay.
  rig.fake("STDOUT", kTwoVoices);
  Meeting m = stored(kAtTheFinish);
  // A prior of 0 stands for no expected speaker count. With a prior of 2, the same diarizer output
  // relabels the segments in the first test.
  auto j = job(m.id, kAtTheFinish, 0);
  // Returns the same vector whatever samples it is given, so spk_a and spk_b compare as identical,
  // with a cosine of 1. Two labels become one, and the job ends as in the one-voice case.
  j.guard.embed = [](std::span<const float>) { return std::vector<float>{1.0f, 0.0f}; };
  meeting_recluster_job(commands::app_emit(h()), std::move(j));
  EXPECT_EQ(labels_of(state->meeting_segments.get()), labels_of(kAtTheFinish));
  EXPECT_EQ(named(kMeetingReclusteringEvent).at(0)["status"], "complete");
}

TEST_F(SpeakerJobs, AFailingDiarizerReportsFailedAndLeavesAllAsItWas) {
  test::LogCapture log;
  log.clear();
  rig.fake("STDERR", "model file is broken\\n");
  // The non-zero exit code goes with the error text, and nothing is set for standard output.
  rig.fake("EXIT", "3");
  Meeting m = stored(kAtTheFinish);
  meeting_recluster_job(commands::app_emit(h()), job(m.id, kAtTheFinish, 2));
  EXPECT_EQ(labels_of(state->meeting_segments.get()), labels_of(kAtTheFinish));
  EXPECT_EQ(named(kMeetingReclusteringEvent).at(0), (Json{{"status", "failed"}, {"meeting_id", m.id}}));
  // The text ends at the colon because the reason that follows is not pinned down here.
  EXPECT_EQ(log.count("[Quelby] Meeting: reclustering failed: "), 1u);
  // The working files must be removed on the failure path too, not just after success.
  EXPECT_TRUE(std::filesystem::is_empty(rig.dir() / "tmp" / "quelby-meeting"));
}

TEST_F(SpeakerJobs, ANewMeetingKeepsItsSegmentsWhenAnOldOneIsReclustered) {
  rig.fake("STDOUT", kTwoVoices);
  Meeting old = stored(kAtTheFinish);
  // Lies at 1–2 s, inside spk_a's turn, so a mistaken relabelling of the live list would turn
  // "Others" into speaker_0 and show up below.
  const std::vector<TranscriptSegment> running = {job_seg("system", 1000, 2000, "Others", "new meeting")};
  // Must come after stored(), which makes the old record the current meeting.
  state->current_meeting_id.set("01NEWMEETING0000000000000A");
  (void)state->lifecycle.begin_start();
  state->meeting_segments.set(running);
  meeting_recluster_job(commands::app_emit(h()), job(old.id, kAtTheFinish, 2));
  EXPECT_EQ(labels_of(state->meeting_segments.get()), labels_of(running));
  // The old record is still relabelled: a newer meeting shields the live list, not the stored one.
  EXPECT_EQ(labels_of(state->store->load(old.id)->segments),
            (std::vector<std::string>{"You", "speaker_0", "speaker_1"}));
}

TEST_F(SpeakerJobs, RediarizeSavesClearsThePendingPassAndReportsItsOutcome) {
  struct Case {
    std::string output;
    // Whether the rediarized record is still the current meeting when the job runs. If not, the
    // live list must keep its labels while the record changes.
    bool current;
    std::string outcome;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {kTwoVoices, true, "relabeled", {"You", "speaker_0", "speaker_1"}},
      {kOneVoice, true, "no_separation", {"You", "Others", "Others"}},
      {kTwoVoices, false, "relabeled", {"You", "speaker_0", "speaker_1"}},
  };
  for (const auto& c : cases) {
    clear();
    rig.fake("STDOUT", c.output);
    Meeting m = stored(kAtTheFinish);
    if (!c.current) state->current_meeting_id.set("01OTHERMEETING000000000000");
    const std::filesystem::path wav = rig.wav(20, "rediarize.wav");
    // Unlike the recluster job, this one gets no segments, only a record id and an audio file, so
    // the segments must come from the stored record.
    meeting_rediarize_job(commands::app_emit(h()), {state, m.id, wav, 2, {}});
    auto saved = state->store->load(m.id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(labels_of(saved->segments), c.want) << c.outcome;
    // Cleared for every row, including "no_separation": the pass counts as done even when it
    // changed no label.
    EXPECT_FALSE(saved->speaker_pass_pending);
    EXPECT_EQ(labels_of(state->meeting_segments.get()), c.current ? c.want : labels_of(kAtTheFinish));
    // One update is sent in each row, even where the labels stay the same or another meeting is
    // current.
    ASSERT_EQ(named(kMeetingSegmentsUpdatedEvent).size(), 1u);
    const auto all = events();
    // The closing event has to be the last one, after the segment update.
    EXPECT_EQ(all.back().first, kMeetingReclusteringEvent);
    // Compares the raw text, so key order and spacing count as well as the values. Doubled braces
    // are how fmt writes a literal brace.
    EXPECT_EQ(raw_payload(all.size() - 1),
              fmt::format(R"({{"meeting_id":"{}","outcome":"{}","status":"complete"}})", m.id, c.outcome));
  }
}

TEST_F(SpeakerJobs, RediarizeOfAMissingRecordFails) {
  test::LogCapture log;
  log.clear();
  // This id was never saved, so the load fails.
  meeting_rediarize_job(commands::app_emit(h()), {state, "01MISSING00000000000000000", rig.wav(), 0, {}});
  const auto all = events();
  // The failure event is the only one: no segment update goes out.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(raw_payload(0), R"({"meeting_id":"01MISSING00000000000000000","outcome":"error","status":"failed"})");
  EXPECT_EQ(log.count("[Quelby] rediarize_meeting failed: "), 1u);
}

TEST_F(SpeakerJobs, RediarizeNeverTouchesARunningMeetingsSegments) {
  rig.fake("STDOUT", kTwoVoices);
  Meeting m = stored(kAtTheFinish);
  (void)state->lifecycle.begin_start();  // the same id, but a meeting runs
  // The same call on a current record does change the live labels in the test above; the
  // difference here is begin_start(). A matching id alone is therefore not enough to allow the
  // write.
  meeting_rediarize_job(commands::app_emit(h()), {state, m.id, rig.wav(20, "r.wav"), 2, {}});
  EXPECT_EQ(labels_of(state->meeting_segments.get()), labels_of(kAtTheFinish));
}

// ---- the one-on-one label ----

class OneOnOne : public SpeakerJobs {
protected:
  // Sets up one microphone voice and one remote label against a 3-second system track. The remote
  // segment starts at 500 ms, so the default runs to 1500 ms and 0.49 seconds runs to 990 ms.
  void remote_meeting(std::vector<calendar::CalendarAttendee> attendees = {}, double seconds = 1.0) {
    state->current_meeting_id.set("01ONEONONE0000000000000000");
    state->meeting_system_track.set(job_tone(3));
    state->meeting_segments.set({job_seg("mic", 0, 500, "You"),
                                 job_seg("system", 500, 500 + std::uint64_t(seconds * 1000), "speaker_0")});
    state->meeting_calendar_attendees.set(std::move(attendees));
  }
  void label(std::vector<float> embedding) {
    OneOnOneLabelOptions o;
    // Replaces the voice model with a fixed answer, so a test chooses the similarity by choosing
    // the vector.
    o.embed = [embedding](std::span<const float>) { return embedding; };
    auto_label_one_on_one_speaker(*state, commands::app_emit(h()), o);
  }
  static calendar::CalendarAttendee attendee(std::string email, std::optional<std::string> name, bool organizer = false,
                                             std::string response = "needsAction") {
    return {std::move(email), std::move(name), organizer, std::move(response)};
  }
  // Every profile gets the same id, so tests that store two tell them apart by position.
  static SpeakerProfile profile(std::string name, std::vector<float> embedding, std::optional<std::string> email = {}) {
    return {"sp_1", std::move(name), std::move(email), std::move(embedding), "2026-01-01T00:00:00Z",
            "2026-01-01T00:00:00Z"};
  }
};

TEST_F(OneOnOne, ANewVoiceBecomesAProfileNamedAfterTheLiveLabel) {
  remote_meeting();
  label({0.6f, 0.8f});
  const auto profiles = load_speaker_profiles();
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].name, "speaker_0");
  // No attendees were given, so there is no address to attach.
  EXPECT_FALSE(profiles[0].email);
  EXPECT_TRUE(profiles[0].id.starts_with("sp_"));
  EXPECT_EQ(profiles[0].last_seen.size(), 20u);
  EXPECT_EQ(state->meeting_speaker_names.get(),
            (std::vector<std::pair<std::string, std::string>>{{"speaker_0", "speaker_0"}}));
  const auto updated = named(kMeetingSegmentsUpdatedEvent);
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0]["meeting_id"], "01ONEONONE0000000000000000");
}

TEST_F(OneOnOne, AMatchBlendsTheVoiceAndTakesTheOnlyAttendee) {
  struct Case {
    std::string stored_name;
    std::optional<std::string> stored_email;
    std::string want_name;
    std::string want_email;
  };
  // cos({1, 0}, {0.8, 0.6}) = 0.8, above the 0.75 limit, so both rows match. A placeholder name
  // such as "Speaker 2" gives way to the attendee's name and address, while a real name keeps its
  // own.
  const std::vector<Case> cases = {
      {"Speaker 2", std::nullopt, "Jane Doe", "jane@example.com"},
      {"Alex", "alex@old.example", "Alex", "alex@old.example"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save_speaker_profiles({profile("Short", {1.0f, 0.0f, 0.0f}),  // another length: never matched
                                       profile(c.stored_name, {1.0f, 0.0f}, c.stored_email)}));
    // The organizer only counts when it accepted: one attendee is left.
    remote_meeting({attendee("boss@example.com", "Boss", true, "declined"), attendee("jane@example.com", "Jane Doe")});
    label({0.8f, 0.6f});
    const auto profiles = load_speaker_profiles();
    // Still two: the match updated the stored profile and added none.
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_EQ(profiles[1].name, c.want_name);
    EXPECT_EQ(profiles[1].email, c.want_email);
    // The stored voice weighs 0.7 and the new one 0.3, giving {0.94, 0.18}. The blend is not
    // scaled back to unit length; doing so would change both expected values.
    EXPECT_FLOAT_EQ(profiles[1].embedding[0], 1.0f * 0.7f + 0.8f * 0.3f);
    EXPECT_FLOAT_EQ(profiles[1].embedding[1], 0.6f * 0.3f);
    EXPECT_EQ(state->meeting_speaker_names.get().at(0).second, c.want_name);
  }
}

TEST_F(OneOnOne, TheThresholdIsStrict) {
  // cos = 0.75 exactly: no match, a second profile.
  ASSERT_TRUE(save_speaker_profiles({profile("Kim", {1.0f, 0.0f})}));
  remote_meeting();
  // The second part brings the vector to unit length, so the cosine is just the first part. 0.75
  // has an exact binary form, which lets the test sit right on the limit.
  label({0.75f, std::sqrt(1.0f - 0.75f * 0.75f)});
  EXPECT_EQ(load_speaker_profiles().size(), 2u);
}

TEST_F(OneOnOne, NothingHappensWithoutOneRemoteVoiceEnoughAudioOrAUsableEmbedding) {
  struct Case {
    std::string name;
    // Run inside the loop, not when the table is built, so each row sets its state just before
    // label() reads it.
    std::function<void()> arrange;
    std::vector<float> embedding;
  };
  const std::vector<Case> cases = {
      {"two remote labels",
       [&] {
         remote_meeting();
         auto s = state->meeting_segments.get();
         // Long enough and inside the 3-second track, so the second remote label is the one reason
         // to stop.
         s.push_back(job_seg("system", 1500, 2500, "speaker_1"));
         state->meeting_segments.set(s);
       },
       {1.0f, 0.0f}},
      {"under half a second", [&] { remote_meeting({}, 0.49); }, {1.0f, 0.0f}},
      {"past the track", [&] {
         remote_meeting();
         // The segment claims 6.2 seconds, but the track ends at 3000 ms, leaving just 200 ms of
         // real audio. Length has to be judged by the samples present, not by the times.
         state->meeting_segments.set({job_seg("system", 2800, 9000, "speaker_0")});
       }, {1.0f, 0.0f}},
      {"silent embedding", [&] { remote_meeting(); }, {0.0f, 0.0f}},
      {"empty embedding", [&] { remote_meeting(); }, {}},
  };
  // Profiles are not cleared between rows; the check for none holds because no earlier row may
  // save one either.
  for (const auto& c : cases) {
    clear();
    c.arrange();
    label(c.embedding);
    EXPECT_TRUE(load_speaker_profiles().empty()) << c.name;
    EXPECT_TRUE(state->meeting_speaker_names.get().empty()) << c.name;
    EXPECT_TRUE(events().empty()) << c.name;
  }
}

}  // namespace
}  // namespace quelby::meeting
