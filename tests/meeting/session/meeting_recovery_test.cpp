// The start-up repair of what an unexpected exit left: meeting folders as a
// killed run leaves them (channel files cut mid-sample, a record still
// recording or processing), repaired once, announced once.
#include "meeting/session/meeting_recovery.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <map>

#include "core/time.h"
#include "meeting/meeting_state.h"
#include "meeting/record/meeting_audio_files.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_paths.h"
#include "meeting/record/meeting_track_file.h"
#include "meeting/session/chunk_commit.h"
#include "meeting/session/meeting_track_files.h"
#include "meeting/session/post_processing_jobs.h"
#include "notifications/notifications_state.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "support/test_support.h"
#include "support/whisper_test_models.h"

namespace quelby::meeting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An id made an hour before this run began, `n` telling them apart.
std::string earlier_id(unsigned n) {
  std::array<unsigned char, 16> random{};
  random[15] = static_cast<unsigned char>(n);
  return new_meeting_id_at(std::chrono::system_clock::now() - 1h, random);
}

// `seconds` of a channel as a killed run leaves it: the .part file, its
// last sample cut in half.
void cut_track(const fs::path& folder, const char* name, double seconds) {
  auto file = MeetingTrackFile::create(folder / name);
  ASSERT_TRUE(file);
  std::vector<float> samples(std::size_t(seconds * 16000), 0.25f);
  ASSERT_TRUE(file->append(samples));
  const fs::path part = meeting_track_part_path(folder / name);
  fs::resize_file(part, fs::file_size(part) - 1);
}

class MeetingRecovery : public test::RecordingShell {
protected:
  void SetUp() override {
    start([&](host::ShellBuilder& b) {
      b.manage(state);
      b.manage(notes);
    });
  }

  std::string store(unsigned n, MeetingStatus status, MeetingMode mode = MeetingMode::RecordProcessAfter) {
    Meeting m = meeting_history_new_record(mode, std::nullopt);
    m.id = earlier_id(n);
    m.title = "Weekly " + std::to_string(n);
    m.started_at = "2026-03-02T09:00:00Z";
    m.status = status;
    EXPECT_TRUE(state->store->save(m));
    return m.id;
  }
  fs::path folder(const std::string& id) { return *state->store->folder(id); }
  Meeting stored(const std::string& id) {
    auto m = state->store->load(id);
    EXPECT_TRUE(m) << m.error().message;
    return m ? *m : Meeting{};
  }
  std::size_t count_of(std::string_view name) {
    std::size_t n = 0;
    for (const auto& [event, payload] : events()) n += event == name;
    return n;
  }

  test::WhisperModelsHome home;  // the roaming folder: the meetings
  test::TempDir config;
  std::shared_ptr<MeetingState> state = std::make_shared<MeetingState>();
  std::shared_ptr<notifications::NotificationsState> notes = std::make_shared<notifications::NotificationsState>(
      notifications::InboxOptions{[dir = config.path()] { return std::optional<fs::path>(dir); }, {}});
};

TEST_F(MeetingRecovery, RecordsLeftInProgressAreClosedFromTheirAudioAndAnnouncedOnce) {
  // Killed while recording: both channels cut mid-sample.
  const std::string both = store(1, MeetingStatus::Recording);
  cut_track(folder(both), "mic.wav", 12.0);
  cut_track(folder(both), "system.wav", 7.5);
  // Killed during finalisation, after mic.wav was closed, before the save.
  const std::string closed = store(2, MeetingStatus::Recording, MeetingMode::LocalOnly);
  ASSERT_TRUE(write_meeting_wav(folder(closed) / "mic.wav", std::vector<float>(16000 * 3, 0.1f)));
  // Killed before any audio reached the disk.
  const std::string nothing = store(3, MeetingStatus::Recording);
  test::write_file(folder(nothing) / "mic.wav.part", "");
  // Killed while post-processing.
  std::map<std::string, MeetingStatus> jobs;
  unsigned n = 10;
  for (MeetingStatus s : {MeetingStatus::Queued, MeetingStatus::Uploading, MeetingStatus::Transcribing,
                          MeetingStatus::SpeakerCleanup}) {
    jobs[store(n++, s)] = s;
  }
  // Left alone: finished records, a job that runs now, a record this run made.
  std::map<std::string, MeetingStatus> untouched;
  for (MeetingStatus s : {MeetingStatus::Recorded, MeetingStatus::Ready, MeetingStatus::Failed}) {
    untouched[store(n++, s)] = s;
  }
  const std::string running_job = store(n++, MeetingStatus::Transcribing);
  untouched[running_job] = MeetingStatus::Transcribing;
  Meeting fresh = meeting_history_new_record(MeetingMode::RecordProcessAfter, std::nullopt);
  ASSERT_TRUE(state->store->save(fresh));
  untouched[fresh.id] = MeetingStatus::Recording;
  PostProcessingClaim claim(*state, running_job);
  ASSERT_TRUE(claim.held());

  test::LogCapture logs;
  meeting_startup_recovery(h());

  Meeting m = stored(both);
  EXPECT_EQ(m.status, MeetingStatus::Recorded);
  EXPECT_EQ(m.duration_ms, 11999u);  // the cut sample is gone
  EXPECT_EQ(m.ended_at, "2026-03-02T09:00:11Z");
  EXPECT_EQ(m.audio_mic_path, (folder(both) / "mic.wav").string());
  EXPECT_EQ(m.audio_system_path, (folder(both) / "system.wav").string());
  EXPECT_FALSE(fs::exists(folder(both) / "mic.wav.part"));
  EXPECT_FALSE(fs::exists(folder(both) / "system.wav.part"));
  EXPECT_EQ(read_meeting_wav_16k(folder(both) / "mic.wav")->size(), 12u * 16000 - 1);
  EXPECT_EQ(wav_duration_ms(folder(both) / "system.wav"), 7499u);

  m = stored(closed);
  EXPECT_EQ(m.status, MeetingStatus::Recorded);
  EXPECT_EQ(m.duration_ms, 3000u);
  EXPECT_EQ(m.audio_mic_path, (folder(closed) / "mic.wav").string());
  EXPECT_FALSE(m.audio_system_path);

  m = stored(nothing);
  EXPECT_EQ(m.status, MeetingStatus::Recorded);
  EXPECT_EQ(m.ended_at, m.started_at);
  EXPECT_FALSE(m.audio_mic_path);
  EXPECT_FALSE(fs::exists(folder(nothing) / "mic.wav.part"));

  for (const auto& [id, was] : jobs) EXPECT_EQ(stored(id).status, MeetingStatus::Recorded) << meeting_status_name(was);
  for (const auto& [id, was] : untouched) EXPECT_EQ(stored(id).status, was) << meeting_status_name(was);

  // One line per repaired record; the list once; an inbox item per recording.
  EXPECT_EQ(logs.count("[meeting-recovery] meeting '"), 3u + jobs.size());
  EXPECT_EQ(logs.count("was still recording at an unexpected exit; now recorded"), 3u);
  EXPECT_EQ(count_of("meeting-list-updated"), 1u);
  EXPECT_EQ(count_of("notification-received"), 3u);
  const auto inbox = notes->inbox.load().items;
  ASSERT_EQ(inbox.size(), 3u);
  std::map<std::string, std::string> by_title;
  for (const auto& item : inbox) {
    EXPECT_EQ(item.category, "meeting");
    by_title[item.body.substr(0, item.body.find("\u201d") + 3)] = item.title;
  }
  EXPECT_EQ(by_title["\u201cWeekly 1\u201d"], "Meeting recovered");
  EXPECT_EQ(by_title["\u201cWeekly 3\u201d"], "Meeting recovered without audio");
  bool said_length = false;
  for (const auto& item : inbox) said_length |= item.body.find("0:11 of audio") != std::string::npos;
  EXPECT_TRUE(said_length);

  // A second start finds nothing to do.
  clear();
  logs.clear();
  meeting_startup_recovery(h());
  EXPECT_EQ(logs.count("[meeting-recovery]"), 0u);
  EXPECT_TRUE(events().empty());
}

// A live meeting's stop keeps its audio only when "Keep meeting audio" is on;
// its repair does the same. A recorded meeting keeps its audio for the
// transcription, which lets it go afterwards.
TEST_F(MeetingRecovery, ALiveMeetingsAudioGoesWhenItIsNotKept) {
  const std::string live = store(1, MeetingStatus::Recording, MeetingMode::LiveRealtime);
  cut_track(folder(live), "mic.wav", 4.0);
  cut_track(folder(live), "system.wav", 4.0);
  const std::string recorded = store(2, MeetingStatus::Recording, MeetingMode::LocalOnly);
  cut_track(folder(recorded), "mic.wav", 4.0);

  const auto repaired = recover_interrupted_meetings(*state, RecoveryOptions{false});
  ASSERT_EQ(repaired.size(), 2u);
  Meeting m = stored(live);
  EXPECT_EQ(m.status, MeetingStatus::Recorded);
  EXPECT_FALSE(m.audio_mic_path);
  EXPECT_FALSE(m.audio_system_path);
  for (const char* name : {"mic.wav", "system.wav", "mic.wav.part", "system.wav.part"}) {
    EXPECT_FALSE(fs::exists(folder(live) / name)) << name;
  }
  m = stored(recorded);
  EXPECT_EQ(m.audio_mic_path, (folder(recorded) / "mic.wav").string());
  EXPECT_TRUE(fs::exists(folder(recorded) / "mic.wav"));
}

// A power cut keeps what was forced to disk and nothing after it: each
// meeting's files cut back to their last sync. From its first committed
// window on, a meeting comes back with its audio, short by at most the
// sync interval.
TEST_F(MeetingRecovery, APowerCutKeepsTheMeetingFromItsFirstWindowOn) {
  constexpr std::size_t kWindow = 56000;  // 3.5 s
  std::map<std::string, std::pair<std::size_t, std::uint64_t>> cut;  // id: windows, samples on disk
  unsigned n = 1;
  for (std::size_t windows : {1u, 2u, 3u, 4u, 7u}) {
    const std::string id = store(n++, MeetingStatus::Recording);
    std::uint64_t durable = 0;
    MeetingTrackFileOptions options;
    options.synced = [&](std::uint64_t samples) { durable = samples; };
    open_meeting_track_files(*state, folder(id), options);
    for (std::size_t w = 0; w < windows; ++w) commit_meeting_chunk(*state, {}, std::vector<float>(kWindow, 0.25f), {});
    (void)take_meeting_track_files(*state);  // let go unfinished, as the cut leaves them
    fs::resize_file(folder(id) / "mic.wav.part", kMeetingWavHeaderBytes + 2 * durable);
    cut[id] = {windows, durable};
  }

  meeting_startup_recovery(h());
  for (const auto& [id, what] : cut) {
    const auto [windows, durable] = what;
    SCOPED_TRACE(::testing::Message() << windows << " windows");
    const Meeting m = stored(id);
    ASSERT_EQ(m.status, MeetingStatus::Recorded);
    ASSERT_TRUE(m.audio_mic_path);
    auto kept = read_meeting_wav_16k(*m.audio_mic_path);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), durable);
    EXPECT_GE(kept->size() + 160000, windows * kWindow);
    EXPECT_EQ(m.duration_ms, kept->size() / 16);
  }
}

}  // namespace
}  // namespace quelby::meeting
