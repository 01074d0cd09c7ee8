// Whole meetings through the cloud job: espeak-ng voices on two tracks, the
// real Silero cut, the fake echo-cancellation helper, the fake cloud service
// answering each upload; status events checked byte for byte in order.
#include "meeting/post/cloud_post_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "meeting/post/cloud_vad_uploads.h"
#include "meeting/post/job_endings.h"
#include "meeting/post/multichannel_batch.h"
#include "meeting/post/post_cloud_fixture.h"
#include "meeting/post/post_fixture.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_track_file.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::meeting {
namespace {

namespace fs = std::filesystem;
using test_post::espeak;
using test_post::kCloudEmail;
using test_post::lay;

// The fake cloud replies with scripted text, so these sentences serve just as audible speech for
// the cut. The transcripts a test expects come from its queued answers, not from what the voices
// say.
const std::string kCloudUser = "Good morning everyone, let us start with the numbers.";
const std::string kCloudFirst = "The sales team closed four new contracts in November.";
const std::string kCloudSecond = "Support tickets went down by a third since the release.";
// At 16 samples per millisecond a track is 14000 × 16 = 224000 samples. Expected durations, costs
// and spread-out segment times are derived from this value, so changing it means moving the voice
// offsets in write_meeting too.
constexpr std::uint64_t kCloudTrackMs = 14000;

// Fixture for whole-job tests. A test lays tracks on disk, scripts the fake cloud, calls run(),
// then compares the emitted events, the stored record, the uploads and the files left in the
// folder. The job has finished by the time run() returns, so the results can be read straight
// away.
class CloudJobTest : public test::RecordingShell, public test_post::CloudHome {
protected:
  void SetUp() override {
    ASSERT_TRUE(silero_model_available()) << "run scripts/setup";
    start();
    // The hook is looked up at each event, so a test can install, replace or clear it after SetUp.
    // The check is needed because calling an empty std::function throws.
    h().subscribe_emitted([this](const host::Event& ev) {
      if (on_event) on_event(ev);
    });
    options.account = kCloudEmail;
    // With diarization off, system segments keep the plain "Others" label and no speaker pass is
    // deferred. Tests about speakers switch it back on for themselves.
    options.speakers.diarization_enabled = false;
    options.aec_helper = QUELBY_FAKE_AEC_HELPER;
  }

  // The user on mic.wav at 0.5 s (and again at 9.5 s); two voices on
  // system.wav at 4 s and 9.5 s.
  void write_meeting(bool mic = true, bool system = true, bool user_twice = false) {
    // A track whose flag is false is left as it is on disk, not deleted. A test that wants one
    // track alone must remove the other first; a test can also add a second track beside one
    // written earlier.
    fs::create_directories(folder());
    if (mic) {
      // The track starts as silence of the full length and the voice is laid over it, so the
      // speech has a known start and silence around it for the cut to find.
      std::vector<float> t(kCloudTrackMs * 16, 0.0f);
      lay(t, espeak(kCloudUser), 500);
      if (user_twice) lay(t, espeak(kCloudUser), 9500);
      test_post::write_wav(folder() / "mic.wav", t);
    }
    if (system) {
      std::vector<float> t(kCloudTrackMs * 16, 0.0f);
      lay(t, espeak(kCloudFirst, "en-us"), 4000);
      lay(t, espeak(kCloudSecond, "en+f3"), 9500);
      test_post::write_wav(folder() / "system.wav", t);
    }
  }
  fs::path folder() const { return home.folder(id); }
  // The job's writes: the home's meetings and the shell's events.
  ProcessingOutlet outlet() { return {home.store(), commands::app_emit(h())}; }

  // True takes the two-track road, microphone first and then system; false sends one mixed file.
  core::Status run(bool separate = true) {
    return process_meeting_cloud(outlet(), id, separate, endpoint(), slot, options);
  }
  void answer(std::initializer_list<const char*> texts) {
    // Answers are consumed in upload order, so a test lists the microphone's chunks before the
    // system track's. Each text is wrapped as {"text": ...}, a reply without timings or speaker
    // labels.
    for (const char* t : texts) cloud.queue_transcribe_answer(test::FakeResponse::json(nlohmann::json{{"text", t}}.dump()));
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    // The index into this copy is also used for raw_payload(i), so the two must describe the same
    // event list. The raw text is kept rather than parsed JSON, which makes field order and
    // formatting part of the check.
    auto all = events();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].first == kMeetingProcessingStatusEvent) out.push_back(raw_payload(i));
    return out;
  }
  std::size_t count_events(std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : events()) n += e.first == name;
    return n;
  }
  std::string status(std::string_view s, int progress, std::optional<std::string_view> error = std::nullopt) {
    // The expected payload is built by the job's own serializer. These tests therefore pin which
    // statuses are sent and in what order, not the JSON layout itself. Progress is narrowed to
    // eight bits, so pass values from 0 to 255.
    return meeting_processing_status_json(id, meeting_status_from(s), static_cast<std::uint8_t>(progress), error);
  }
  static MeetingStatus meeting_status_from(std::string_view s) {
    for (auto st : {MeetingStatus::Recorded, MeetingStatus::Uploading, MeetingStatus::Transcribing,
                    MeetingStatus::SpeakerCleanup, MeetingStatus::Ready, MeetingStatus::Failed})
      if (meeting_status_name(st) == s) return st;
    // An unknown name falls through to Failed, so a misspelt stage in an expected list shows up as
    // a "failed" payload in the mismatch.
    return MeetingStatus::Failed;
  }
  std::vector<std::string> progress_of(std::initializer_list<std::pair<const char*, int>> points) {
    std::vector<std::string> out;
    // These entries carry no error text; a failure with a user message has to be built with
    // status() and its third argument.
    for (auto [s, p] : points) out.push_back(status(s, p));
    return out;
  }
  Meeting stored() {
    auto m = home.store().load(id);
    // A failed load is recorded and an empty Meeting returned, so the caller goes on to its own
    // checks instead of reading a missing value. The error is streamed just when the expectation
    // fails, when there is one to read.
    EXPECT_TRUE(m) << m.error().message;
    return m ? *m : Meeting{};
  }
  // Files in the meeting folder other than the record.
  std::vector<std::string> audio_left() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) {
      const std::string name = e.path().filename().string();
      if (name != "meeting.json") out.push_back(name);
    }
    // Directory iteration has no fixed order, so the names are sorted to compare with a literal
    // list.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> uploaded_names() {
    std::vector<std::string> out;
    // Relies on the audio being the first part of each upload; at(0) throws if a request arrived
    // with no parts.
    for (const auto& c : cloud.transcribe_calls()) out.push_back(c.parts.at(0).filename.value_or(""));
    return out;
  }

  // Members are initialised in declaration order, and meeting's initialiser calls
  // home.make_meeting(id). Both home and id must stay declared above it.
  test_post::PostHome home;
  std::string id = "01JCLOUDPOSTPROCESSING0001";
  Meeting meeting = home.make_meeting(id);
  // The same slot goes to every run of a test, and the cancel test reaches the running job through
  // it from a route handler or an event hook.
  std::shared_ptr<ProcessingCancelSlot> slot = processing_cancel_slot_new();
  CloudPostProcessingOptions options;
  std::function<void(const host::Event&)> on_event;
};

TEST_F(CloudJobTest, BothTracksBecomeAReadyTranscriptTimedByTheirSpeech) {
  write_meeting();
  // One answer for the microphone's single stretch of speech, then two for the system track's
  // stretches at 4 s and 9.5 s.
  answer({"Good morning everyone.", "Four new contracts.", "Tickets went down."});
  test::LogCapture logs;
  logs.clear();
  ASSERT_TRUE(run());
  EXPECT_EQ(statuses(), progress_of({{"uploading", 5},
                                     {"uploading", 10},
                                     {"transcribing", 50},
                                     {"uploading", 55},
                                     {"speaker_cleanup", 85},
                                     {"ready", 100}}));
  // The microphone went up echo-cleaned, one chunk per stretch of speech.
  EXPECT_EQ(uploaded_names(), (std::vector<std::string>{"aec.vadchunk_000.wav", "system.vadchunk_000.wav",
                                                        "system.vadchunk_001.wav"}));
  EXPECT_EQ(logs.count("[meeting-processing] AEC pre-pass complete"), 1u);
  const Meeting m = stored();
  EXPECT_EQ(m.status, MeetingStatus::Ready);
  ASSERT_EQ(m.segments.size(), 3u);
  const struct {
    const char* text;
    const char* speaker;
    const char* channel;
    std::uint64_t near;
  } want[] = {{"Good morning everyone.", "You", "mic", 500},
              {"Four new contracts.", "Others", "system", 4000},
              {"Tickets went down.", "Others", "system", 9500}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(m.segments[i].text, want[i].text);
    EXPECT_EQ(m.segments[i].speaker, want[i].speaker);
    EXPECT_EQ(m.segments[i].channel, want[i].channel);
    // The cut finds its own speech edges, which need not fall on the exact millisecond the voice
    // was laid at, hence 400 ms of tolerance either way.
    EXPECT_NEAR(double(m.segments[i].start_ms), double(want[i].near), 400.0);
    // Guards against segments collapsed to a point: one starting at 500 must end after 2000.
    EXPECT_GT(m.segments[i].end_ms, m.segments[i].start_ms + 1500);
    EXPECT_EQ(m.transcript_lines.at(i), m.segments[i].speaker + ": " + m.segments[i].text);
  }
  EXPECT_EQ(m.duration_ms, kCloudTrackMs);
  // Cost follows track length, not the speech that was uploaded: two tracks of 14000 ms are 2 ×
  // 0.2333, about 0.467 minutes, though the chunks are shorter.
  EXPECT_DOUBLE_EQ(m.cost.cloud_stt_minutes, 14000.0 / 60000.0 * 2);
  // The cleaned microphone file and the chunk files must be gone by now, while both recordings
  // stay.
  EXPECT_EQ(audio_left(), (std::vector<std::string>{"mic.wav", "system.wav"}));
  for (const auto& call : cloud.transcribe_calls()) EXPECT_EQ(call.account, kCloudEmail);
}

TEST_F(CloudJobTest, EachUploadIsItsTracksSpeechSampleForSample) {
  // Long stretches after the first seconds on both tracks; no echo helper,
  // so the microphone's chunks are cut from mic.wav itself.
  options.aec_helper = home.meetings() / "no-such-helper";
  fs::create_directories(folder());
  test_post::write_wav(folder() / "mic.wav", test_post::long_speech_track(kCloudUser, 3500, 30000, 50000));
  test_post::write_wav(folder() / "system.wav", test_post::long_speech_track(kCloudFirst, 12000, 40000, 50000));
  // One text answers every upload here, since this test looks at the audio sent and not at the
  // transcript.
  cloud.set_transcript("Four new contracts.");
  ASSERT_TRUE(run());
  // The expected chunks are cut independently of the job, microphone first and then system, which
  // is the order the uploads must arrive in.
  std::vector<std::string> want = test_post::speech_chunks_of(folder() / "mic.wav");
  // Two chunks per track are required before comparing, so a cut that returned one big stretch or
  // nothing could not pass unnoticed.
  ASSERT_EQ(want.size(), 2u);
  for (auto& chunk : test_post::speech_chunks_of(folder() / "system.wav")) want.push_back(std::move(chunk));
  ASSERT_EQ(want.size(), 4u);
  const auto calls = cloud.transcribe_calls();
  ASSERT_EQ(calls.size(), want.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // More than 131072 bytes must follow the header, which keeps this a test of long chunks even
    // if the generated speech changes.
    EXPECT_GT(calls[i].part("audio")->size(), kMeetingWavHeaderBytes + 2 * 65536) << i;
    // Compared inside EXPECT_TRUE so that a mismatch prints the upload's number and name instead
    // of whole WAV files.
    EXPECT_TRUE(calls[i].part("audio") == want[i]) << "upload " << i << " " << uploaded_names()[i];
  }
  EXPECT_EQ(stored().status, MeetingStatus::Ready);
}

TEST_F(CloudJobTest, ASignedOutUserOrAMeetingWithoutAudioFails) {
  write_meeting();
  // An account of blanks counts as no account: the job fails before anything is uploaded.
  options.account = "  ";
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Cloud processing requires a cloud account");
  // Failure is announced twice: first a bare "failed", then one with wording for the user. The
  // returned error has its own wording, meant for the caller.
  EXPECT_EQ(statuses(), (std::vector<std::string>{status("uploading", 5), status("failed", 0),
                                                  status("failed", 0, "Not signed in to cloud.")}));
  EXPECT_TRUE(cloud.transcribe_calls().empty());
  EXPECT_EQ(stored().status, MeetingStatus::Failed);

  options.account = kCloudEmail;
  fs::remove(folder() / "mic.wav");
  fs::remove(folder() / "system.wav");
  clear();
  r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No audio files for meeting '" + id + "'");
  // Without audio there is just the bare "failed" event and no user message, unlike the signed-out
  // case above.
  EXPECT_EQ(statuses(), (std::vector<std::string>{status("uploading", 5), status("failed", 0)}));

  auto missing = process_meeting_cloud(outlet(), "01JNOSUCHMEETING0000000000", true, endpoint(), slot, options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Meeting '01JNOSUCHMEETING0000000000' not found");
}

TEST_F(CloudJobTest, OneTrackTakesOnlyItsOwnStage) {
  // A microphone alone passes 10 and then 50, the mark that closes its stage. A system track alone
  // goes from 5 straight to 55 and has no "transcribing" event at all.
  const struct {
    bool mic;
    std::vector<std::string> want;
    const char* channel;
  } cases[] = {
      {true, progress_of({{"uploading", 5}, {"uploading", 10}, {"transcribing", 50}, {"speaker_cleanup", 85}, {"ready", 100}}),
       "mic"},
      {false, progress_of({{"uploading", 5}, {"uploading", 55}, {"speaker_cleanup", 85}, {"ready", 100}}), "system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    // Both files go, because write_meeting leaves the unrequested track alone and the second case
    // would otherwise still find the first one's mic.wav.
    fs::remove(folder() / "mic.wav");
    fs::remove(folder() / "system.wav");
    write_meeting(c.mic, !c.mic);
    clear();
    cloud.set_transcript("Something was said.");
    // Cost adds up over runs of the same meeting: 0 to about 0.233 after the first case, about
    // 0.467 after the second. Each run is therefore judged by the difference.
    const double cost_before = stored().cost.cloud_stt_minutes;
    ASSERT_TRUE(run());
    EXPECT_EQ(statuses(), c.want);
    const Meeting m = stored();
    ASSERT_FALSE(m.segments.empty());
    for (const auto& s : m.segments) EXPECT_EQ(s.channel, c.channel);
    EXPECT_EQ(m.duration_ms, kCloudTrackMs);
    EXPECT_DOUBLE_EQ(m.cost.cloud_stt_minutes - cost_before, 14000.0 / 60000.0);
  }
  // Without a system track there is no echo to cancel.
  EXPECT_EQ(uploaded_names().front(), "mic.vadchunk_000.wav");
}

TEST_F(CloudJobTest, TheMixedUploadSendsOneFileAndSpreadsItsText) {
  write_meeting(true, false);
  // Two sentences in one untimed reply, so the job has to split the text and spread it over the
  // track itself.
  cloud.set_transcript("First point. Second point.");
  ASSERT_TRUE(run(false));
  EXPECT_EQ(statuses(), progress_of({{"uploading", 5}, {"uploading", 15}, {"uploading", 30}, {"speaker_cleanup", 85},
                                     {"ready", 100}}));
  // The speech of the one track, trimmed.
  const auto calls = cloud.transcribe_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].parts[0].filename, "mixed_upload.vadtrim.wav");
  Meeting m = stored();
  ASSERT_EQ(m.segments.size(), 2u);
  EXPECT_EQ(m.segments[0].channel, "mixed");
  EXPECT_EQ(m.segments[0].speaker, "mixed");
  // The uploaded copy was trimmed to speech, yet the two segments are spread over the whole
  // recording, from 0 to 14000 ms, not over the trimmed length.
  EXPECT_EQ(m.segments[0].start_ms, 0u);
  EXPECT_EQ(m.segments[1].end_ms, kCloudTrackMs);

  // With the cut off and one track present there is nothing to trim or mix, so the upload must
  // equal mic.wav byte for byte and differ in name alone.
  options.silero_vad_enabled = false;
  const std::string mic_bytes = test::read_file(folder() / "mic.wav");
  clear();
  ASSERT_TRUE(run(false));
  EXPECT_EQ(cloud.transcribe_calls().back().part("audio"), mic_bytes);
  EXPECT_EQ(cloud.transcribe_calls().back().parts[0].filename, "mixed_upload.wav");

  // Both tracks: the mix as 32-bit float.
  write_meeting(false, true);
  // mic.wav is still in the folder from the start of the test, so this run finds both tracks and
  // has to mix them.
  ASSERT_TRUE(run(false));
  const std::string mixed = *cloud.transcribe_calls().back().part("audio");
  // A 68-byte header plus 224000 samples of 4 bytes: 68 + 896000 = 896068 bytes.
  ASSERT_EQ(mixed.size(), 68u + kCloudTrackMs * 16 * 4);
  // Bytes 20 and 21 of a WAV file hold the format tag, low byte first; FE FF is the extensible
  // format.
  EXPECT_EQ(mixed.substr(20, 2), std::string("\xFE\xFF", 2));
  // Three runs have been charged by now, each for one file of 14000 ms, so the mix of two tracks
  // costs the same as one track: 3 × 0.2333 = 0.7 minutes.
  EXPECT_DOUBLE_EQ(stored().cost.cloud_stt_minutes, 3 * 14000.0 / 60000.0);
  EXPECT_EQ(audio_left(), (std::vector<std::string>{"mic.wav", "system.wav"}));
}

TEST_F(CloudJobTest, TheMultichannelRequestComesFirstWhenSwitchedOnAndFallsBack) {
  write_meeting();
  options.multichannel_batch = true;
  // Channel 0 is the microphone and becomes "You"; channel 1 is the system track and becomes
  // "Others". Times are in seconds, so 0.5 must come out as a start of 500 ms.
  scribe.queue_reply(test::FakeResponse::json(test::scribe_batch_reply(
      {{0, test::scribe_spoken("Good morning everyone.", 0.5, 3.0)}, {1, test::scribe_spoken("Four new contracts.", 4.0, 6.0)}})));
  ASSERT_TRUE(run());
  EXPECT_EQ(statuses(), progress_of({{"uploading", 5}, {"uploading", 12}, {"transcribing", 80}, {"speaker_cleanup", 85},
                                     {"ready", 100}}));
  // When the multichannel reply has words, the per-track endpoint must not be called, or the
  // meeting would be transcribed twice.
  EXPECT_TRUE(cloud.transcribe_calls().empty());
  Meeting m = stored();
  ASSERT_EQ(m.segments.size(), 2u);
  EXPECT_EQ(m.segments[0].speaker, "You");
  EXPECT_EQ(m.segments[0].start_ms, 500u);
  EXPECT_EQ(m.segments[1].speaker, "Others");
  EXPECT_EQ(m.segments[1].text, "Four new contracts.");

  // No words: the separate tracks as if the switch were off.
  clear();
  cloud.set_transcript("Said.");
  ASSERT_TRUE(run());
  const auto sent = statuses();
  ASSERT_GE(sent.size(), 4u);
  // The attempt reports 12 before the fallback starts its own stage at 10, so progress steps back
  // here by design of the two roads.
  EXPECT_EQ(sent[1], status("uploading", 12));
  EXPECT_EQ(sent[2], status("uploading", 10));
  EXPECT_FALSE(cloud.transcribe_calls().empty());
  EXPECT_EQ(audio_left(), (std::vector<std::string>{"mic.wav", "system.wav"}));

  // Case and surrounding whitespace are ignored, so " TRUE " and "yes\n" switch it on. Other words
  // such as "enabled" leave it off, as does an unset variable.
  const struct {
    const char* value;
    bool on;
  } switches[] = {{"1", true}, {" TRUE ", true}, {"On", true}, {"yes\n", true}, {"enabled", false}, {"", false},
                  {"0", false}};
  for (const auto& s : switches) EXPECT_EQ(multichannel_switch_on(s.value), s.on) << s.value;
  EXPECT_FALSE(multichannel_switch_on(std::nullopt));
}

TEST_F(CloudJobTest, TheProvidersSpeakerLabelsReplaceTheLocalPass) {
  test_post::install_diarization();
  write_meeting();
  options.speakers.diarization_enabled = true;
  options.speakers.expected_speakers = 2;
  // The microphone's upload takes this first answer and the system track's upload takes the
  // labelled one queued below.
  answer({"Good morning everyone."});
  // The labels are deliberately out of alphabetical order. Speakers are numbered by first
  // appearance, so spk_b becomes speaker_0 and spk_a becomes speaker_1; 4.1 s must be stored as
  // 4100 ms.
  const nlohmann::json pieces = nlohmann::json::array(
      {{{"speaker_id", "spk_b"}, {"text", "Four new contracts."}, {"start", 4.1}, {"end", 6.9}},
       {{"speaker_id", "spk_a"}, {"text", "Tickets went down."}, {"start", 8.0}, {"end", 11.0}}});
  cloud.queue_transcribe_answer(test::FakeResponse::json(nlohmann::json{{"text", "all"}, {"segments", pieces}}.dump()));
  test::LogCapture logs;
  logs.clear();
  ASSERT_TRUE(run());
  EXPECT_EQ(logs.count("(cloud) provider diarization labeled 2 system segments"), 1u);
  EXPECT_EQ(logs.count("diarization failed"), 0u);
  EXPECT_EQ(cloud.transcribe_calls().back().part("diarize"), "true");
  const Meeting m = stored();
  ASSERT_EQ(m.segments.size(), 3u);
  EXPECT_EQ(m.segments[1].speaker, "speaker_0");
  EXPECT_EQ(m.segments[1].start_ms, 4100u);
  EXPECT_EQ(m.segments[2].speaker, "speaker_1");
  // The provider has already named the speakers, so no later pass may be left marked as due.
  EXPECT_FALSE(m.speaker_pass_pending);

  // Text only: timed by the system track's speech.
  clear();
  // The second answer covers the whole system track in two sentences without times, so both
  // segments must be placed from the detected speech, the first near 4000 ms.
  answer({"Good morning everyone.", "Four new contracts. Tickets went down."});
  ASSERT_TRUE(run());
  const Meeting t = stored();
  ASSERT_EQ(t.segments.size(), 3u);
  EXPECT_NEAR(double(t.segments[1].start_ms), 4000.0, 400.0);
  EXPECT_EQ(t.segments[2].channel, "system");
}

TEST_F(CloudJobTest, ACloudErrorOnAnyStageFailsTheMeetingWithTheUsersMessage) {
  const std::string expired = std::string(kCloudSessionExpiredUserMessage);
  // A 401 or 403 counts as an ended session and also emits the session event; a 503 reads as
  // unreachable; a 404 gets the general failure text. The 403 case succeeds on the microphone
  // first, showing that a late error still fails the whole meeting.
  const struct {
    const char* name;
    std::vector<test::FakeResponse> answers;  // in upload order
    std::string message;
    bool expired_event;
  } cases[] = {
      {"403 on the system chunks",
       {test::FakeResponse::json(R"({"text":"Mine."})"), test::FakeResponse::text("plan ended", 403)}, expired, true},
      {"503 on the microphone", {test::FakeResponse::text("", 503)}, std::string(kCloudUnreachableUserMessage), false},
      {"404", {test::FakeResponse::text("no route", 404)}, std::string(kCloudFailedUserMessage), false},
      // The session ends after the first chunk: the fake refuses the token.
      {"401 between the chunks", {}, expired, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_meeting();
    clear();
    for (const auto& a : c.answers) cloud.queue_transcribe_answer(a);
    if (c.answers.empty()) {
      // The token is revoked while the first upload is being answered, so that one succeeds and
      // the next is refused. Nothing in the loop restores the token or the route, so this case has
      // to stay last in the table.
      cloud.route("POST", "/api/stt/transcribe", [&](const test::CloudRequest&) {
        cloud.revoke(test_post::kCloudToken);
        return test::FakeResponse::json(R"({"text":"Mine."})");
      });
    }
    auto r = run();
    ASSERT_FALSE(r);
    const auto sent = statuses();
    ASSERT_GE(sent.size(), 3u);
    // Earlier events differ by how far each case got, so just the closing pair is compared.
    EXPECT_EQ(sent[sent.size() - 2], status("failed", 0));
    EXPECT_EQ(sent.back(), status("failed", 0, c.message));
    EXPECT_EQ(count_events("cloud-session-expired"), c.expired_event ? 1u : 0u);
    EXPECT_EQ(stored().status, MeetingStatus::Failed);
    // A failed run must keep both recordings, so the meeting can be processed again, and must
    // leave no chunk or cleaned files behind.
    EXPECT_EQ(audio_left(), (std::vector<std::string>{"mic.wav", "system.wav"}));
  }
}

TEST_F(CloudJobTest, WholeTrackUploadsFailTheMicrophoneOnAnyErrorTheSystemOnlyOnTheServices) {
  // Without the model no chunk road and no trimmed copy: whole tracks.
  test::ScopedEnvVar model("QUELBY_SILERO_MODEL_PATH", (home.meetings() / "no-model.onnx").string());
  write_meeting();
  // A dropped connection is retried once on a fresh one.
  cloud.queue_transcribe_answer(test::FakeResponse::json(R"({"text":"All mine. Really."})"));
  // Two drops are needed: the first attempt and its single retry must both be lost. With one drop
  // the retry would get an ordinary answer and the system track would succeed.
  cloud.queue_transcribe_answer(test::FakeResponse::of(test::Behaviour::Drop));
  cloud.queue_transcribe_answer(test::FakeResponse::of(test::Behaviour::Drop));
  test::LogCapture logs;
  logs.clear();
  ASSERT_TRUE(run());
  // Losing the system track to a dropped connection is logged, not fatal: the meeting still
  // becomes Ready with the microphone's text.
  EXPECT_EQ(logs.count("[meeting-processing] system track cloud upload failed: Failed to reach cloud STT endpoint"), 1u);
  Meeting m = stored();
  EXPECT_EQ(m.status, MeetingStatus::Ready);
  ASSERT_EQ(m.segments.size(), 2u);
  EXPECT_EQ(m.segments[0].channel, "mic");
  EXPECT_EQ(m.segments[1].start_ms, kCloudTrackMs / 2);  // the two sentences spread evenly

  clear();
  // The same two drops now meet the microphone's upload, which goes first, and there the lost
  // connection ends the run.
  cloud.queue_transcribe_answer(test::FakeResponse::of(test::Behaviour::Drop));
  cloud.queue_transcribe_answer(test::FakeResponse::of(test::Behaviour::Drop));
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to reach cloud STT endpoint");
  EXPECT_EQ(statuses().back(), status("failed", 0, "Cloud transcription couldn't complete. Please try again."));
  EXPECT_EQ(count_events("cloud-session-expired"), 0u);
}

TEST_F(CloudJobTest, ACancelDuringTheChunksStopsTheUploadsAndRestoresTheRecord) {
  // The user speaks twice, so the microphone has a second chunk waiting when the cancel arrives.
  // Without it, a count of one upload would prove nothing about stopping in mid-track.
  write_meeting(true, true, true);
  TranscriptSegment old;
  old.text = "what was there before";
  // Saved before the run so that a restore can be told apart from a record that was simply
  // emptied.
  meeting.segments = {old};
  ASSERT_TRUE(home.store().save(meeting));
  std::atomic<int> uploads{0};
  cloud.route("POST", "/api/stt/transcribe", [&](const test::CloudRequest&) {
    ++uploads;
    // The cancel lands while the first upload is still being answered, so its text arrives after
    // the cancel and must be thrown away.
    slot->cancel(id);
    return test::FakeResponse::json(R"({"text":"Too late."})");
  });
  // A cancelled job is a success to its caller; the cancel shows in the final "recorded" event
  // with progress 0.
  ASSERT_TRUE(run());
  EXPECT_EQ(uploads.load(), 1);
  EXPECT_EQ(statuses(), progress_of({{"uploading", 5}, {"uploading", 10}, {"recorded", 0}}));
  const Meeting m = stored();
  EXPECT_EQ(m.status, MeetingStatus::Recorded);
  ASSERT_EQ(m.segments.size(), 1u);
  EXPECT_EQ(m.segments[0].text, "what was there before");
  EXPECT_EQ(audio_left(), (std::vector<std::string>{"mic.wav", "system.wav"}));

  // A cancel before the system stage takes effect at the finishing stage.
  write_meeting();
  uploads = 0;
  on_event = [&](const host::Event& ev) {
    // Progress 50 marks the end of the microphone's stage, so the cancel falls between the two
    // tracks. The closing brace in the pattern stops a longer number from matching.
    if (ev.payload.find("\"progress\":50}") != std::string::npos) slot->cancel(id);
  };
  // Replaces the earlier handler, which would otherwise cancel during the upload and test the
  // first case again.
  cloud.route("POST", "/api/stt/transcribe", [&](const test::CloudRequest&) {
    ++uploads;
    return test::FakeResponse::json(R"({"text":"Mine."})");
  });
  clear();
  ASSERT_TRUE(run());
  // The one upload is the microphone's. The system track is not sent and its 55 status is absent,
  // though the run was already past its first stage.
  EXPECT_EQ(uploads.load(), 1);
  EXPECT_EQ(statuses(), progress_of({{"uploading", 5}, {"uploading", 10}, {"transcribing", 50}, {"recorded", 0}}));
  EXPECT_EQ(stored().status, MeetingStatus::Recorded);
}

TEST_F(CloudJobTest, WithoutKeptAudioNothingIsLeftOnceReadyAndAFailedSaveKeepsIt) {
  options.speakers.save_audio = false;
  // A path is stored in the record so that the end of the test can check it is cleared along with
  // the file.
  meeting.audio_mic_path = (folder() / "mic.wav").string();
  ASSERT_TRUE(home.store().save(meeting));
  write_meeting();
  // meeting.tmp turns into a folder once the transcript is merged.
  on_event = [&](const host::Event& ev) {
    // A folder in the place of meeting.tmp makes the save fail. The child "x" keeps it from being
    // empty, so a plain remove cannot clear it out of the way either.
    if (ev.payload.find("\"progress\":85}") != std::string::npos) fs::create_directories(folder() / "meeting.tmp" / "x");
  };
  auto r = run();
  // Cleared before the second run, which would otherwise have its save blocked in the same way.
  on_event = nullptr;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to save meeting '" + id + "'");
  // "Ready" may be announced once the record is on disk and not before, or listeners would load a
  // meeting without its transcript.
  for (const auto& s : statuses()) EXPECT_EQ(s.find("\"ready\""), std::string::npos) << s;
  // Although audio is not to be kept, both recordings survive the failed save: deleting them first
  // would lose the meeting altogether.
  EXPECT_EQ(audio_left(), (std::vector<std::string>{"meeting.tmp", "mic.wav", "system.wav"}));

  fs::remove_all(folder() / "meeting.tmp");
  clear();
  ASSERT_TRUE(run());
  EXPECT_TRUE(audio_left().empty());
  const Meeting m = stored();
  EXPECT_EQ(m.status, MeetingStatus::Ready);
  // The record must not go on pointing at a file the job has deleted.
  EXPECT_FALSE(m.audio_mic_path);
}

TEST_F(CloudJobTest, ADeferredSpeakerPassMarksTheRecordAndIsAnnouncedLast) {
  options.speakers.diarization_enabled = true;
  // Diarization is on but no number of speakers is given, and the reply brings no labels, so the
  // job finishes and leaves the speaker pass to be done later.
  options.speakers.expected_speakers = 0;
  write_meeting();
  cloud.set_transcript("Something.");
  ASSERT_TRUE(run());
  EXPECT_TRUE(stored().speaker_pass_pending);
  const auto all = events();
  ASSERT_FALSE(all.empty());
  // Sent after "ready", so whoever acts on it finds the finished transcript already stored.
  EXPECT_EQ(all.back().first, kSpeakerPassPendingEvent);
  EXPECT_EQ(all.back().second, nlohmann::json({{"meeting_id", id}}));
}

TEST(CloudJobParts, ChunkSegmentsCoalesceWithinTheirLimits) {
  // The defaults give pieces the same speaker and channel, so each case below varies one
  // condition.
  auto seg = [](std::string text, std::uint64_t start, std::uint64_t end, std::string speaker = "You") {
    TranscriptSegment s;
    s.text = std::move(text);
    s.start_ms = start;
    s.end_ms = end;
    s.speaker = std::move(speaker);
    s.channel = "mic";
    return s;
  };
  // The limits are inclusive: a gap of 2200 − 1000 = 1200 ms joins and 1201 does not; a joined
  // length of 28001 ms is over the limit of 28000. Joining trims the seam to a single space, while
  // a piece left alone keeps its own spacing, as the ellipsis case shows.
  const struct {
    const char* name;
    std::vector<TranscriptSegment> in;
    std::vector<std::string> texts;
  } cases[] = {
      {"close pieces join", {seg("so we  ", 0, 1000), seg("  went on", 2200, 3000)}, {"so we went on"}},
      {"a gap over 1.2 s", {seg("so we", 0, 1000), seg("went on", 2201, 3000)}, {"so we", "went on"}},
      {"a sentence end", {seg("done.", 0, 1000), seg("next", 1100, 2000)}, {"done.", "next"}},
      {"an ellipsis", {seg("well\u2026 ", 0, 1000), seg("next", 1100, 2000)}, {"well\u2026 ", "next"}},
      {"over 28 s", {seg("a", 0, 27000), seg("b", 27500, 28001)}, {"a", "b"}},
      {"another speaker", {seg("a", 0, 1000), seg("b", 1100, 2000, "Others")}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = coalesce_channel_segments(c.in);
    std::vector<std::string> texts;
    for (const auto& s : out) texts.push_back(s.text);
    EXPECT_EQ(texts, c.texts);
  }
  auto locked = seg("a", 0, 1000);
  // Even a default assignment state blocks joining. The pieces touch at 1000 ms and would
  // otherwise become one, losing a speaker assignment that belongs to the first.
  locked.assignment_state = SpeakerAssignmentState{};
  EXPECT_EQ(coalesce_channel_segments({locked, seg("b", 1000, 2000)}).size(), 2u);
  // The second piece lies inside the first, so the joined end must be the later of the two, 5000,
  // and not the last piece's 2000.
  EXPECT_EQ(coalesce_channel_segments({seg("a", 0, 5000), seg("b", 1000, 2000)}).at(0).end_ms, 5000u);
}

// A track of `n` samples that crosses full scale (the mix clamps) and
// differs from sample to sample.
std::vector<float> jagged(std::size_t n, float phase) {
  std::vector<float> out(n);
  // The factor steps through 1/7 to 7/7. Seven divides neither 65536 nor 16000, so a block
  // repeated, dropped or misplaced shifts the pattern and changes the bytes.
  for (std::size_t i = 0; i < n; ++i) out[i] = 1.2f * std::sin(float(i) * 0.0137f + phase) * float(1 + i % 7) / 7.0f;
  return out;
}

void put32(std::string& s, std::uint32_t v) {
  // Low byte first whatever the host's order, as WAV requires: 16000 is 0x3E80 and is written 80
  // 3E 00 00.
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}

// The mixed upload as the tracks read whole made it: the mix as long as the
// longer, (mic + system) × 0.5 clamped, behind the 68-byte extensible header.
std::string mixed_upload_read_whole(const fs::path& mic_wav, const fs::path& system_wav) {
  const auto mic = read_meeting_wav_16k(mic_wav).value();
  const auto system = read_meeting_wav_16k(system_wav).value();
  const std::size_t n = std::max(mic.size(), system.size());
  std::string out = "RIFF";
  // The RIFF size leaves out the first 8 bytes of the file: 68 + 4n − 8 = 60 + 4n.
  put32(out, std::uint32_t(60 + 4 * n));
  out += "WAVEfmt ";
  // The format block's body is 40 bytes: 4 + 4 + 4 + 8 + 4 + 16 as written below. With the tags
  // and sizes around it, the header comes to 68.
  put32(out, 40);
  out += std::string("\xFE\xFF\x01\x00", 4);             // extensible, one channel
  put32(out, 16000);
  // Bytes per second: 16000 samples of 4 bytes.
  put32(out, 64000);
  out += std::string("\x04\x00\x20\x00\x16\x00\x20\x00", 8);  // align 4, 32 bits, 22 more, 32 valid
  put32(out, 1);
  out += std::string("\x03\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);
  out += "data";
  put32(out, std::uint32_t(4 * n));
  for (std::size_t i = 0; i < n; ++i) {
    // Past its end the shorter track counts as silence, and the other is still halved: 0.8 alone
    // gives 0.4. Clamping comes after the halving, so a loud sample is limited just when the
    // average itself leaves the range.
    const float x = std::clamp(((i < mic.size() ? mic[i] : 0.0f) + (i < system.size() ? system[i] : 0.0f)) * 0.5f,
                               -1.0f, 1.0f);
    std::uint32_t bits;
    // Copies the float's bit pattern; a cast would convert the value to an integer instead.
    std::memcpy(&bits, &x, 4);
    put32(out, bits);
  }
  return out;
}

// Lengths across the blocks the tracks are read in (65536 samples for the
// mix and the stereo file, 16000 for the echo canceller), either one longer.
struct TrackPair {
  const char* name;
  std::size_t mic;
  std::size_t system;
};
// 157123 is two blocks of 65536 and a remainder, 65535 is one sample short of a block, 131073 is
// two blocks plus one, and 65536 is exactly one. For the echo canceller, 48017 is three seconds
// plus 17 samples and 15999 is one short of a second.
constexpr TrackPair kTrackPairs[] = {{"mic longer", 157123, 100001},
                                     {"system longer", 65535, 131073},
                                     {"a short system", 48017, 15999},
                                     {"a one-sample microphone", 1, 65536}};

// A 32-bit float file: its samples read as they are, past full scale too.
void write_float_wav(const fs::path& path, const std::vector<float>& samples) {
  std::string bytes = float_wav_extensible_header(std::uint32_t(samples.size() * 4));
  bytes.append(reinterpret_cast<const char*>(samples.data()), samples.size() * 4);
  test::write_file(path, bytes);
}

TEST(CloudJobParts, TheStreamedFilesAreTheBytesOfTheTracksReadWhole) {
  for (const auto& c : kTrackPairs) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // A float microphone past full scale: the mix clamps.
    auto loud = jagged(c.mic, 0.0f);
    // The peak becomes 1.2 × 1.6 = 1.92. Half of that is 0.96, so the system track's half can push
    // the sum past 1 and bring the clamp into play.
    for (float& x : loud) x *= 1.6f;
    write_float_wav(dir / "mic.wav", loud);
    test_post::write_wav(dir / "system.wav", jagged(c.system, 1.0f));
    ASSERT_TRUE(write_mixed_upload_wav(dir / "mic.wav", dir / "system.wav", dir / "mixed_upload.wav"));
    EXPECT_TRUE(test::read_file(dir / "mixed_upload.wav") == mixed_upload_read_whole(dir / "mic.wav", dir / "system.wav"));

    // The stereo file of the multichannel request: the replay file's form.
    auto mic = MeetingWavBlockReader::open(dir / "mic.wav").value();
    auto system = MeetingWavBlockReader::open(dir / "system.wav").value();
    // The readers move forward as they are read, so each pair of files gets freshly opened ones.
    ASSERT_TRUE(write_scribe_stereo_wav(dir / "stereo.wav", mic, system));
    ASSERT_TRUE(write_meeting_stereo_wav(read_meeting_wav_16k(dir / "mic.wav").value(),
                                         read_meeting_wav_16k(dir / "system.wav").value(), dir / "whole.wav"));
    EXPECT_TRUE(test::read_file(dir / "stereo.wav") == test::read_file(dir / "whole.wav"));
  }
  test::TempDir dir;
  test_post::write_wav(dir / "mic.wav", jagged(100, 0.0f));
  auto missing = write_mixed_upload_wav(dir / "mic.wav", dir / "none.wav", dir / "mixed_upload.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Failed to open WAV: " + (dir / "none.wav").string());
  // The output must not exist after a failed open, or a half-made mix could be taken for a
  // finished upload.
  EXPECT_FALSE(fs::exists(dir / "mixed_upload.wav"));
}

// The pre-pass as it ran on the tracks read whole: one second at a time,
// reference first, the cleaned samples written once at the end.
std::string aec_read_whole(const fs::path& mic_wav, const fs::path& system_wav, const fs::path& out) {
  const auto mic = read_meeting_wav_16k(mic_wav).value();
  const auto system = read_meeting_wav_16k(system_wav).value();
  auto helper = meeting_aec_spawn(QUELBY_FAKE_AEC_HELPER);
  // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
  // here and the function leaves by hand.
  EXPECT_TRUE(helper);
  if (!helper) return {};
  std::vector<float> cleaned;
  // Runs to the end of the longer track. The guards below keep part() from being called beyond a
  // track's end, where the unsigned size − from would wrap round.
  for (std::size_t from = 0; from < std::max(mic.size(), system.size()); from += 16000) {
    const auto part = [&](const std::vector<float>& t) {
      return std::span<const float>(t).subspan(from, std::min<std::size_t>(16000, t.size() - from));
    };
    // The second of system audio goes in ahead of the same second of microphone, so the helper
    // already has the reference when it cleans.
    if (from < system.size()) meeting_aec_push_reference(*helper, part(system));
    if (from < mic.size()) {
      auto got = meeting_aec_process_batch(*helper, part(mic));
      cleaned.insert(cleaned.end(), got.begin(), got.end());
    }
  }
  // Shutting down hands back what the helper still held. It belongs after everything collected so
  // far; leaving it out would shorten the track.
  auto tail = meeting_aec_shutdown(std::move(helper));
  cleaned.insert(cleaned.end(), tail.begin(), tail.end());
  EXPECT_TRUE(write_meeting_wav(out, cleaned));
  return test::read_file(out);
}

TEST(CloudJobParts, TheEchoCancelledTrackIsWrittenAsTheWholeTracksGaveIt) {
  // Each microphone frame answered as it came: the same frames in, the same out.
  test::ScopedEnvVar mode("QUELBY_FAKE_AEC_MODE", std::string("copy"));
  CloudPostProcessingOptions options;
  options.aec_helper = QUELBY_FAKE_AEC_HELPER;
  for (const auto& c : kTrackPairs) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test_post::write_wav(dir / "mic.wav", jagged(c.mic, 0.0f));
    test_post::write_wav(dir / "system.wav", jagged(c.system, 1.0f));
    const std::string want = aec_read_whole(dir / "mic.wav", dir / "system.wav", dir / "whole.wav");
    const auto aec = aec_pre_pass(dir / "mic.wav", dir / "system.wav", dir.path(), options);
    // A one-sample microphone never fills a frame, so the pre-pass must report no cleaned track
    // instead of an empty file.
    if (c.mic < kAecFrameSamples) {
      EXPECT_FALSE(aec);  // no whole frame to clean
      continue;
    }
    ASSERT_TRUE(aec);
    EXPECT_EQ(*aec, dir / "aec.wav");
    // Makes sure the expected file holds samples, so that two bare headers cannot pass as a match.
    EXPECT_GT(want.size(), kMeetingWavHeaderBytes);
    EXPECT_TRUE(test::read_file(*aec) == want);
    // The part file must not be left beside the finished one.
    EXPECT_FALSE(fs::exists(meeting_track_part_path(*aec)));
  }
}

}  // namespace
}  // namespace quelby::meeting
