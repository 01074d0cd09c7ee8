// Whole meetings through the local job: espeak-ng voices on two tracks, the
// real Silero cut, a generated Whisper model in process, status events
// checked byte for byte in the order they were emitted.
#include "meeting/post/local_post_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "meeting/post/post_fixture.h"
#include "core/thread.h"
#include "core/thread_group.h"
#include "meeting/record/meeting_history.h"
#include "stt_local/whisper_jobs.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"

namespace quelby::meeting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_post::espeak;
using test_post::lay;

const std::string kUser = "Good morning everyone, let us start with the numbers for this quarter.";
const std::string kFirst = "The sales team closed four new contracts in November.";
const std::string kSecond = "Support tickets went down by a third since the last release.";
// The generated model's pieces last a whole 30 s window, so where echoes are
// judged the voices are 40 s apart: an echo is near its system piece, the
// user's piece is not. Elsewhere they are closer, so each track is one window.
constexpr std::uint64_t kApart = 40000;
constexpr std::uint64_t kClose = 8000;
constexpr std::uint64_t track_ms(std::uint64_t spacing) { return 2 * spacing + 10000; }

class LocalJobTest : public test::RecordingShell {
protected:
  void SetUp() override {
    start();
    h().subscribe_emitted([this](const host::Event& ev) {
      if (on_event) on_event(ev);
    });
    options.channel.silero_vad_enabled = false;
    options.speakers.diarization_enabled = false;
  }

  // The user on mic.wav, two voices on system.wav, and a quiet copy of the
  // system speech bled into the microphone.
  void write_meeting(bool mic = true, bool system = true, std::uint64_t spacing = kClose) {
    std::vector<float> mic_track(track_ms(spacing) * 16, 0.0f), system_track(track_ms(spacing) * 16, 0.0f);
    lay(mic_track, espeak(kUser), 500);
    lay(system_track, espeak(kFirst, "en-us"), spacing);
    lay(system_track, espeak(kSecond, "en+f3"), 2 * spacing);
    lay(mic_track, espeak(kFirst, "en-us"), spacing, 0.15f);
    lay(mic_track, espeak(kSecond, "en+f3"), 2 * spacing, 0.15f);
    fs::create_directories(folder());
    if (mic) test_post::write_wav(folder() / "mic.wav", mic_track);
    if (system) test_post::write_wav(folder() / "system.wav", system_track);
  }
  fs::path folder() const { return home.folder(id); }
  // The job's writes: the home's meetings and the shell's events.
  ProcessingOutlet outlet() { return {home.store(), commands::app_emit(h())}; }

  core::Status run(DecodeObserver on_decode = {}) {
    ChannelRecognizers r{&home.env(), home.context(), nullptr};
    r.on_decode = std::move(on_decode);
    return process_meeting_local(outlet(), id, r, slot, options);
  }
  // The status payloads as emitted.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    auto all = events();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].first == kMeetingProcessingStatusEvent) out.push_back(raw_payload(i));
    return out;
  }
  std::string status(std::string_view status, int progress, std::optional<std::string> error = std::nullopt) {
    std::string s = R"({"meeting_id":")" + id + R"(","status":")" + std::string(status) +
                    R"(","progress":)" + std::to_string(progress);
    if (error) s += R"(,"error":")" + *error + "\"";
    return s + "}";
  }
  std::vector<std::string> progress_of(std::initializer_list<std::pair<const char*, int>> points) {
    std::vector<std::string> out;
    for (auto [s, p] : points) out.push_back(status(s, p));
    return out;
  }
  Meeting stored() {
    auto m = home.store().load(id);
    EXPECT_TRUE(m) << m.error().message;
    return m ? *m : Meeting{};
  }

  test_post::PostHome home{"the budget was approved today"};
  std::string id = "01JPOSTPROCESSING000000001";
  Meeting meeting = home.make_meeting(id);
  std::shared_ptr<ProcessingCancelSlot> slot = processing_cancel_slot_new();
  LocalPostProcessingOptions options;
  std::function<void(const host::Event&)> on_event;
};

TEST_F(LocalJobTest, BothTracksBecomeOneSortedReadyTranscriptWithoutTheEchoes) {
  options.channel.silero_vad_enabled = true;
  write_meeting(true, true, kApart);
  test::LogCapture logs;
  logs.clear();
  ASSERT_TRUE(run());
  EXPECT_EQ(statuses(), progress_of({{"transcribing", 5},
                                     {"transcribing", 10},
                                     {"transcribing", 50},
                                     {"transcribing", 55},
                                     {"transcribing", 80},
                                     {"speaker_cleanup", 85},
                                     {"ready", 100}}));
  const Meeting m = stored();
  EXPECT_EQ(m.status, MeetingStatus::Ready);
  std::size_t you = 0, others = 0;
  for (std::size_t i = 0; i < m.segments.size(); ++i) {
    const auto& s = m.segments[i];
    if (i > 0) {
      EXPECT_LE(m.segments[i - 1].start_ms, s.start_ms);
    }
    if (s.channel == "mic") {
      ++you;
      EXPECT_EQ(s.speaker, "You");
      EXPECT_LT(s.start_ms, 6000u) << "an echo of the system channel stayed";
    } else {
      ++others;
      EXPECT_EQ(s.channel, "system");
      EXPECT_EQ(s.speaker, "Others");
    }
    EXPECT_EQ(m.transcript_lines.at(i), s.speaker + ": " + s.text);
  }
  EXPECT_GE(you, 1u) << [&] {
    std::string all;
    for (const auto& s : m.segments) all += s.channel + " " + std::to_string(s.start_ms) + "-" + std::to_string(s.end_ms) + "\n";
    return all;
  }();
  EXPECT_GE(others, 2u);
  EXPECT_EQ(m.transcript_lines.size(), m.segments.size());
  EXPECT_EQ(logs.count("mic bleed-duplicate segment(s) vs system channel"), 1u);
  EXPECT_EQ(m.duration_ms, track_ms(kApart));
  EXPECT_TRUE(fs::exists(folder() / "mic.wav"));
}

// The recogniser times the words of each stretch to the end of its 30 s
// window: a 26 s meeting cut in pieces of 10 s would hold segments running
// 20 s into the next piece and past the meeting. They stay inside both.
TEST_F(LocalJobTest, NoSegmentRunsIntoTheNextPieceOrPastTheMeeting) {
  // The microphone alone: the model says the same words on every channel,
  // which the echo removal would take for bleed.
  write_meeting(true, false);
  options.channel.max_piece_samples = 10 * 16000;
  ASSERT_TRUE(run());
  const Meeting m = stored();
  ASSERT_EQ(m.status, MeetingStatus::Ready);
  EXPECT_EQ(m.duration_ms, track_ms(kClose));
  const auto& s = m.segments;
  ASSERT_GT(s.size(), 1u) << "the channel went in pieces";
  for (std::size_t i = 0; i < s.size(); ++i) {
    EXPECT_LE(s[i].start_ms, s[i].end_ms);
    EXPECT_LE(s[i].end_ms, m.duration_ms) << "segment " << i;
    if (i + 1 < s.size()) {
      EXPECT_LE(s[i].end_ms, s[i + 1].start_ms) << "segment " << i;
    }
  }
}

TEST_F(LocalJobTest, EachDecodeIsHandedItsChannelsSpeechSampleForSample) {
  ASSERT_TRUE(silero_model_available()) << "run scripts/setup";
  // On each track a stretch of two sentences 0.6 s apart (one segment longer
  // than a read block), after the first seconds, in pieces; the two tracks'
  // stretches far enough apart that neither is taken for the other's echo.
  const auto& said = espeak(kFirst);
  std::vector<float> mic_track(60000 * 16, 0.0f), system_track(60000 * 16, 0.0f);
  for (auto [track, at] : {std::pair{&mic_track, std::uint64_t{4000}}, std::pair{&system_track, 4000 + kApart}}) {
    lay(*track, said, at);
    lay(*track, said, at + said.size() / 16 + 600);
  }
  fs::create_directories(folder());
  test_post::write_wav(folder() / "mic.wav", mic_track);
  test_post::write_wav(folder() / "system.wav", system_track);
  options.channel.silero_vad_enabled = true;
  options.channel.max_piece_samples = 4 * 16000;
  std::vector<std::vector<float>> decodes;
  ASSERT_TRUE(run([&](std::span<const float> samples) { decodes.emplace_back(samples.begin(), samples.end()); }));
  std::size_t next = 0;
  std::vector<std::uint64_t> offsets;
  for (const char* name : {"mic.wav", "system.wav"}) {
    SCOPED_TRACE(name);
    const auto speech = test_post::speech_of(folder() / name);
    ASSERT_EQ(speech.size(), 1u);
    EXPECT_GT(speech[0].samples.size(), 65536u);
    EXPECT_GT(speech[0].start_ms, 3000u);
    test_post::expect_pieces_of(decodes, next, speech[0].samples, speech[0].start_ms, 4 * 16000, offsets);
  }
  EXPECT_EQ(next, decodes.size());
  EXPECT_GT(decodes.size(), 4u);
  // The stored segments start where their pieces lie in the meeting.
  std::vector<std::uint64_t> starts;
  for (const auto& s : stored().segments) starts.push_back(s.start_ms);
  std::sort(offsets.begin(), offsets.end());
  EXPECT_EQ(starts, offsets);
}

TEST_F(LocalJobTest, OneTrackOnly) {
  const struct {
    bool mic;
    std::vector<std::string> want;
    const char* speaker;
  } cases[] = {
      {true, progress_of({{"transcribing", 5}, {"transcribing", 10}, {"transcribing", 50}, {"speaker_cleanup", 85}, {"ready", 100}}),
       "You"},
      {false, progress_of({{"transcribing", 5}, {"transcribing", 55}, {"transcribing", 80}, {"speaker_cleanup", 85}, {"ready", 100}}),
       "Others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speaker);
    fs::remove_all(folder());
    meeting = home.make_meeting(id);
    write_meeting(c.mic, !c.mic);
    // The system-only file is shorter: its length is the duration.
    if (!c.mic) {
      std::vector<float> shorter(16000 * 9, 0.0f);
      lay(shorter, espeak(kFirst, "en-us"), 500);
      test_post::write_wav(folder() / "system.wav", shorter);
    }
    clear();
    ASSERT_TRUE(run());
    EXPECT_EQ(statuses(), c.want);
    const Meeting m = stored();
    ASSERT_FALSE(m.segments.empty());
    for (const auto& s : m.segments) EXPECT_EQ(s.speaker, c.speaker);
    EXPECT_EQ(m.duration_ms, c.mic ? track_ms(kClose) : 9000u);
  }
  // Without an end time the duration stays as it was.
  fs::remove_all(folder());
  meeting = home.make_meeting(id);
  meeting.ended_at.reset();
  meeting.duration_ms = 1234;
  ASSERT_TRUE(home.store().save(meeting));
  write_meeting(true, false);
  ASSERT_TRUE(run());
  EXPECT_EQ(stored().duration_ms, 1234u);
}

TEST_F(LocalJobTest, NoFilesOrAFailedMicrophoneFailTheJobAFailedSystemChannelOnlyWarns) {
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No audio files for meeting '" + id + "'");
  EXPECT_EQ(statuses(), (std::vector<std::string>{status("transcribing", 5), status("failed", 0),
                                                  status("failed", 0, "No audio files found for this meeting.")}));
  EXPECT_EQ(stored().status, MeetingStatus::Failed);

  write_meeting(false, true);
  test::write_file(folder() / "mic.wav", "no wav here");
  clear();
  r = run();
  ASSERT_FALSE(r);
  const std::string why = "Mic transcription failed: Failed to open WAV: " + (folder() / "mic.wav").string();
  EXPECT_EQ(r.error().message, why);
  EXPECT_EQ(statuses(), (std::vector<std::string>{status("transcribing", 5), status("transcribing", 10),
                                                  status("failed", 0), status("failed", 0, why)}));
  EXPECT_EQ(stored().status, MeetingStatus::Failed);

  write_meeting(true, false);
  test::write_file(folder() / "system.wav", "no wav here");
  clear();
  test::LogCapture logs;
  logs.clear();
  ASSERT_TRUE(run());
  EXPECT_EQ(statuses(), progress_of({{"transcribing", 5},
                                     {"transcribing", 10},
                                     {"transcribing", 50},
                                     {"transcribing", 55},
                                     {"speaker_cleanup", 85},
                                     {"ready", 100}}));
  EXPECT_EQ(logs.count("[meeting-processing] system transcription failed (continuing): Failed to open WAV"), 1u);
  const Meeting m = stored();
  EXPECT_EQ(m.status, MeetingStatus::Ready);
  ASSERT_FALSE(m.segments.empty());
  for (const auto& s : m.segments) EXPECT_EQ(s.speaker, "You");
}

TEST_F(LocalJobTest, ACancelAtEachCheckpointRestoresTheRecordedMeeting) {
  TranscriptSegment old;
  old.text = "what was there before";
  old.speaker = "You";
  old.channel = "mic";
  meeting.segments = {old};
  meeting.transcript_lines = {"You: what was there before"};
  ASSERT_TRUE(home.store().save(meeting));
  const struct {
    int at;  // the progress whose event brings the cancel
    bool mic, system;
    int last;  // the last progress emitted before the cancel's own status
  } cases[] = {
      {5, true, true, 10}, {50, true, false, 50}, {50, true, true, 50},
      {55, true, true, 55}, {80, true, true, 80}, {55, false, true, 55},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.at << " mic=" << c.mic << " system=" << c.system);
    fs::remove(folder() / "mic.wav");
    fs::remove(folder() / "system.wav");
    write_meeting(c.mic, c.system);
    clear();
    on_event = [&, at = c.at](const host::Event& ev) {
      if (ev.name == kMeetingProcessingStatusEvent && ev.payload.find("\"progress\":" + std::to_string(at) + "}") != std::string::npos)
        slot->cancel(id);
    };
    ASSERT_TRUE(run());
    on_event = nullptr;
    const auto sent = statuses();
    ASSERT_GE(sent.size(), 2u);
    // The job's last word says where the record stands.
    EXPECT_EQ(sent.back(), status("recorded", 0));
    EXPECT_NE(sent[sent.size() - 2].find("\"progress\":" + std::to_string(c.last) + "}"), std::string::npos)
        << sent[sent.size() - 2];
    const Meeting m = stored();
    EXPECT_EQ(m.status, MeetingStatus::Recorded);
    ASSERT_EQ(m.segments.size(), 1u);
    EXPECT_EQ(m.segments[0].text, "what was there before");
    EXPECT_EQ(m.transcript_lines, meeting.transcript_lines);
  }
  // After the last checkpoint a cancel changes nothing.
  on_event = [&](const host::Event& ev) {
    if (ev.payload.find("\"progress\":85}") != std::string::npos) slot->cancel(id);
  };
  clear();
  ASSERT_TRUE(run());
  EXPECT_EQ(stored().status, MeetingStatus::Ready);
}

// The quit closes the engine (as the exit does): the decode it stops, and
// every one after it, fails as Cancelled. A channel with a piece left
// undecoded is no transcript of the channel, so the meeting stays recorded
// with what it held, to be processed at the next start; the job's last
// status says so.
TEST_F(LocalJobTest, TheEngineStoppedPartWayLeavesTheMeetingRecorded) {
  ASSERT_TRUE(silero_model_available()) << "run scripts/setup";
  TranscriptSegment old;
  old.text = "what was there before";
  old.speaker = "You";
  old.channel = "mic";
  meeting.segments = {old};
  ASSERT_TRUE(home.store().save(meeting));
  const struct {
    const char* where;
    bool vad, system;
    std::uint64_t max_piece;
  } cases[] = {
      // Speech segments, each cut in pieces of a second or two: a failed
      // segment is skipped, a stopped one must not be.
      {"before the second piece of the microphone", true, false, 2 * 16000},
      // The microphone done, then the system channel's first decode.
      {"at the second channel of two", false, true, kMaxDecodePieceSamples},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    fs::remove(folder() / "mic.wav");
    fs::remove(folder() / "system.wav");
    write_meeting(true, c.system);
    options.channel.silero_vad_enabled = c.vad;
    options.channel.max_piece_samples = c.max_piece;
    auto jobs = std::make_shared<stt_local::WhisperJobs>();
    home.env().jobs = jobs;
    clear();
    std::size_t decodes = 0;
    ASSERT_TRUE(run([&](std::span<const float>) {
      if (++decodes == 2) {
        EXPECT_TRUE(jobs->close(std::chrono::milliseconds(0)));
      }
    }));
    home.env().jobs = nullptr;
    EXPECT_GE(decodes, 2u);
    const Meeting m = stored();
    EXPECT_EQ(m.status, MeetingStatus::Recorded);
    ASSERT_EQ(m.segments.size(), 1u);
    EXPECT_EQ(m.segments[0].text, "what was there before");
    const auto sent = statuses();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), status("recorded", 0));
    for (const auto& s : sent) EXPECT_EQ(s.find("ready"), std::string::npos) << s;
  }
}

// A voice-activity model that says "speech" to every frame and, at frame
// `at`, calls `reached` (which may wait for the stop it brings).
class ScriptedVad : public audio::VadFrameModel {
public:
  ScriptedVad(std::shared_ptr<std::atomic<std::size_t>> frames, std::size_t at, std::function<void()> reached)
      : frames_(std::move(frames)), at_(at), reached_(std::move(reached)) {}
  core::Result<float> speech_probability(std::span<const float>) override {
    if (++*frames_ == at_) reached_();
    return 0.9f;
  }

private:
  std::shared_ptr<std::atomic<std::size_t>> frames_;
  std::size_t at_;
  std::function<void()> reached_;
};

// A quit (the job's thread stopped by its owner, as the exit stops the
// meeting threads) or a cancel during the voice-activity pass, which on a
// long meeting runs for minutes before the first decode: the pass stops at
// its next frame, and the meeting is back to recorded.
TEST_F(LocalJobTest, AQuitOrACancelDuringTheVoiceActivityPassStopsItAtTheNextFrame) {
  write_meeting(true, false);
  const std::size_t all_frames = track_ms(kClose) * 16 / audio::kVadFrameSamples;
  constexpr std::size_t kAt = 200;
  for (const bool quit : {true, false}) {
    SCOPED_TRACE(quit ? "quit" : "cancel");
    auto frames = std::make_shared<std::atomic<std::size_t>>(0);
    std::atomic<bool> reached{false};
    options.channel.silero_vad_enabled = true;
    options.channel.vad_model = [&, frames, quit]() -> core::Result<std::unique_ptr<audio::VadFrameModel>> {
      return std::make_unique<ScriptedVad>(frames, kAt, [&, quit] {
        if (!quit) slot->cancel(id);
        reached = true;
        // The quit comes from the owner's thread; the frame waits for it.
        if (quit) test::eventually([] { return core::this_thread_stop_token().stop_requested(); }, 30s);
      });
    };
    clear();
    std::optional<core::Status> done;
    {
      core::ThreadGroup group;
      group.start("post-process", [&](std::stop_token) { done = run(); });
      ASSERT_TRUE(test::eventually([&] { return reached.load(); }, 60s));
      if (quit) {
        EXPECT_EQ(group.stop_all(30s), 0u);
      }
    }
    ASSERT_TRUE(done && *done);
    EXPECT_LE(frames->load(), kAt + 1) << "the pass went on to frame " << frames->load() << " of " << all_frames;
    EXPECT_EQ(stored().status, MeetingStatus::Recorded);
    const auto sent = statuses();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), status("recorded", 0));
  }
}

TEST_F(LocalJobTest, AFailedFinalSaveEndsFailedAndKeepsTheAudio) {
  options.speakers.save_audio = false;
  write_meeting();
  // meeting.tmp turns into a folder once the transcript is merged.
  on_event = [&](const host::Event& ev) {
    if (ev.payload.find("\"progress\":85}") != std::string::npos) fs::create_directories(folder() / "meeting.tmp" / "x");
  };
  auto r = run();
  ASSERT_FALSE(r);
  const std::string why = "Failed to save meeting '" + id + "'";
  EXPECT_EQ(r.error().message, why);
  const auto sent = statuses();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[sent.size() - 2], status("failed", 0));
  EXPECT_EQ(sent.back(), status("failed", 0, why));
  for (const auto& s : sent) EXPECT_EQ(s.find("\"ready\""), std::string::npos) << s;
  EXPECT_TRUE(fs::exists(folder() / "mic.wav"));
  EXPECT_TRUE(fs::exists(folder() / "system.wav"));
  EXPECT_NE(stored().status, MeetingStatus::Ready);
}

TEST_F(LocalJobTest, AudioNotKeptGoesAfterTheSaveAndAFailedDeleteOnlyWarns) {
  options.speakers.save_audio = false;
  meeting.audio_mic_path = (folder() / "mic.wav").string();
  meeting.audio_system_path = (folder() / "system.wav").string();
  ASSERT_TRUE(home.store().save(meeting));
  write_meeting();
  fs::create_directories(folder() / "replay.wav" / "inside");
  test::LogCapture logs;
  logs.clear();
  ASSERT_TRUE(run());
  EXPECT_FALSE(fs::exists(folder() / "mic.wav"));
  EXPECT_FALSE(fs::exists(folder() / "system.wav"));
  EXPECT_TRUE(fs::exists(folder() / "replay.wav"));
  EXPECT_EQ(logs.count("[meeting-processing] could not discard "), 1u);
  EXPECT_EQ(logs.count("meeting audio discarded for '" + id + "' (Keep meeting audio is off)"), 1u);
  const Meeting m = stored();
  EXPECT_EQ(m.status, MeetingStatus::Ready);
  EXPECT_FALSE(m.audio_mic_path);
  EXPECT_FALSE(m.audio_system_path);
}

TEST_F(LocalJobTest, ADeferredSpeakerPassMarksTheRecordAndIsAnnouncedLast) {
  options.speakers.diarization_enabled = true;
  options.speakers.expected_speakers = 0;
  options.speakers.save_audio = true;
  write_meeting();
  ASSERT_TRUE(run());
  const auto all = events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().first, kSpeakerPassPendingEvent);
  EXPECT_EQ(raw_payload(all.size() - 1), R"({"meeting_id":")" + id + "\"}");
  EXPECT_EQ(all[all.size() - 2].second["progress"], 100);
  for (const auto& s : statuses()) EXPECT_EQ(s.find("\"progress\":82"), std::string::npos);
  const Meeting m = stored();
  EXPECT_TRUE(m.speaker_pass_pending);
  EXPECT_TRUE(fs::exists(folder() / "system.wav"));
}

TEST_F(LocalJobTest, TheSpeakerPassTellsTheRemoteVoicesApart) {
  options.channel.silero_vad_enabled = true;
  options.speakers.diarization_enabled = true;
  options.speakers.expected_speakers = 2;
  test_post::install_diarization();
  test::ScopedEnvVar turns("QUELBY_FAKE_DIARIZATION_STDOUT",
                           "SPEAKER system 1 39.500 5.000 <NA> <NA> speaker_0 <NA> <NA>\\n"
                           "SPEAKER system 1 79.500 5.000 <NA> <NA> speaker_1 <NA> <NA>\\n");
  write_meeting(true, true, kApart);
  ASSERT_TRUE(run());
  EXPECT_EQ(statuses(), progress_of({{"transcribing", 5},
                                     {"transcribing", 10},
                                     {"transcribing", 50},
                                     {"transcribing", 55},
                                     {"transcribing", 80},
                                     {"speaker_cleanup", 82},
                                     {"speaker_cleanup", 85},
                                     {"ready", 100}}));
  std::set<std::string> system_speakers;
  for (const auto& s : stored().segments) {
    if (s.channel == "system") system_speakers.insert(s.speaker);
    if (s.channel == "mic") {
      EXPECT_EQ(s.speaker, "You");
    }
  }
  EXPECT_EQ(system_speakers, (std::set<std::string>{"speaker_0", "speaker_1"}));
}

// The quit during the speaker pass: the diarization program, which would
// run on for minutes, ends with the job's thread, and with the speakers
// unknown the meeting is back to recorded, not ready with "Others".
TEST_F(LocalJobTest, AQuitDuringTheSpeakerPassEndsTheProgramAndLeavesTheMeetingRecorded) {
  options.speakers.diarization_enabled = true;
  options.speakers.expected_speakers = 2;
  test_post::install_diarization();
  const fs::path program = stt_local::diarization_binary_dir() / std::string(stt_local::kDiarizationNames.program);
  test::TempDir logs;
  test::ScopedEnvVar log("QUELBY_FAKE_DIARIZATION_LOG", (logs / "runs").string());
  test::ScopedEnvVar hang("QUELBY_FAKE_DIARIZATION_EXIT", "hang");
  write_meeting();
  std::optional<core::Status> done;
  {
    core::ThreadGroup group;
    group.start("post-process", [&](std::stop_token) { done = run(); });
    ASSERT_TRUE(test::eventually([&] { return test::read_file(logs / "runs").find("--end--") != std::string::npos; }, 60s));
    EXPECT_EQ(group.stop_all(30s), 0u) << "the job waited for the program";
  }
  ASSERT_TRUE(done && *done);
  EXPECT_TRUE(test::eventually([&] { return test::running_copies_of(fs::canonical(program)) == 0; }, 10s));
  const Meeting m = stored();
  EXPECT_EQ(m.status, MeetingStatus::Recorded);
  EXPECT_TRUE(m.segments.empty());
  const auto sent = statuses();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), status("recorded", 0));
}

TEST_F(LocalJobTest, ASilentSystemChannelSkipsTheSpeakerPass) {
  options.speakers.diarization_enabled = true;
  options.speakers.expected_speakers = 3;
  write_meeting(true, false);
  test_post::write_wav(folder() / "system.wav", std::vector<float>(16000 * 5, 0.0f));
  test::LogCapture logs;
  logs.clear();
  ASSERT_TRUE(run());
  EXPECT_EQ(logs.count("diarization"), 0u);
  for (const auto& s : statuses()) EXPECT_EQ(s.find("\"progress\":82"), std::string::npos);
  EXPECT_FALSE(stored().speaker_pass_pending);
}

}  // namespace
}  // namespace quelby::meeting
