// The real program quit by SIGTERM while it waits on something outside it:
// a language model still answering each meeting-AI request, the
// diarization program re-diarizing a meeting or separating its speakers
// after the transcript, the cloud service taking a meeting's upload, a
// model download, and the voice-activity pass over a long meeting. None of
// them answers before the quit (the fakes hold their answers, the program
// hangs), so a quit that waited for them would wait for the exit's bounds.
// Each quit must end the wait at once: exit code 0, no thread left to the
// bounds, no child program left running, and a meeting whose processing
// was cut short stays recorded, to be processed at the next start. The
// seconds from SIGTERM to the exit are printed; bench_quit holds the target.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "fakes/download_host.h"
#include "fakes/fake_cloud.h"
#include "fakes/llm_fake.h"
#include "meeting/record/meeting_audio_files.h"
#include "meeting/record/meeting_history.h"
#include "quelby_instance.h"
#include "stt_local/diarization_models.h"
#include "support/test_support.h"
#include "support/whisper_test_models.h"
#include "test_paths.h"

namespace quelby {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kEmail = "ada@example.com";
constexpr const char* kToken = "qdt_quit-during-outside-calls";

// A sentence from espeak-ng every six seconds, for `minutes`.
std::vector<float> speech_track(const fs::path& tmp, int minutes) {
  const fs::path said = tmp / "said.wav";
  auto r = core::run_capture({"espeak-ng", "-w", said.string(), "we ship the budget on friday after the review"}, 30s);
  EXPECT_TRUE(r && r->status.success()) << "espeak-ng";
  auto sentence = meeting::read_meeting_wav_16k(said);
  EXPECT_TRUE(sentence && !sentence->empty());
  std::vector<float> out(std::size_t(minutes) * 60 * 16000, 0.0f);
  if (!sentence) return out;
  for (std::size_t at = 4000; at + sentence->size() < out.size(); at += 6 * 16000) {
    std::copy(sentence->begin(), sentence->end(), out.begin() + std::ptrdiff_t(at));
  }
  return out;
}

// What one quit waits on, and how it is set up.
struct OutsideCall {
  std::string name;
  // Prepares the folders before the start (meetings, installed programs).
  std::function<void(const fs::path& root)> before_start;
  // The settings it needs, on the program's own.
  std::function<void(Json& settings)> settings;
  // The environment beyond the private one.
  test::EnvList env;
  // Starts the work through the bridge.
  std::function<void(test::QuelbyInstance& q)> start;
  // True once the outside call is in flight.
  std::function<bool()> in_flight;
  // Checks what the quit left.
  std::function<void(const fs::path& root)> after;
};

fs::path meetings_of(const fs::path& root) { return root / "xdg" / "quelby" / "meetings"; }

// A meeting stored below `root` with the given tracks, status and segments.
std::string store_meeting(const fs::path& root, meeting::MeetingStatus status, const std::vector<float>* mic,
                          const std::vector<float>* system, std::vector<meeting::TranscriptSegment> segments = {}) {
  meeting::MeetingStore store(meetings_of(root));
  meeting::Meeting m;
  m.id = meeting::new_meeting_id();
  m.title = "Planning";
  m.status = status;
  m.started_at = "2027-01-15T08:00:00Z";
  m.ended_at = "2027-01-15T08:30:00Z";
  m.segments = std::move(segments);
  EXPECT_TRUE(store.save(m));
  auto folder = store.folder(m.id);
  EXPECT_TRUE(folder);
  for (const auto& [name, track] : {std::pair{"mic.wav", mic}, std::pair{"system.wav", system}}) {
    if (track && folder) {
      EXPECT_TRUE(meeting::write_meeting_wav(*folder / name, *track));
    }
  }
  return m.id;
}

meeting::TranscriptSegment talk(std::string speaker, std::string text, std::string channel) {
  meeting::TranscriptSegment s;
  s.speaker = std::move(speaker);
  s.text = std::move(text);
  s.channel = std::move(channel);
  s.start_ms = 1000;
  s.end_ms = 4000;
  return s;
}

// The diarization models (placeholders) and the fake program where the
// program below `root` looks for them; the installed program's path.
fs::path install_diarization(const fs::path& root) {
  const fs::path models = root / "xdg" / "quelby" / "models" / "diarization";
  fs::create_directories(models / std::string(stt_local::kSegmentationFolder));
  test::write_file(models / std::string(stt_local::kSegmentationFolder) / std::string(stt_local::kSegmentationModelFile),
                   "segmentation");
  test::write_file(models / std::string(stt_local::kEmbeddingModelFile), "embedding");
  const fs::path bins = root / "xdg" / "quelby" / "binaries";
  fs::create_directories(bins);
  const fs::path exe = bins / std::string(stt_local::kDiarizationNames.program);
  fs::copy_file(QUELBY_FAKE_DIARIZATION, exe, fs::copy_options::overwrite_existing);
  return fs::canonical(exe);
}

meeting::MeetingStatus status_of(const fs::path& root, const std::string& id) {
  auto m = meeting::MeetingStore(meetings_of(root)).load(id);
  EXPECT_TRUE(m) << m.error().message;
  return m ? m->status : meeting::MeetingStatus::Failed;
}

class QuitDuringOutsideCalls : public ::testing::Test {
protected:
  void TearDown() override {
    released_->store(true);
    downloads_.release();
  }

  // Starts the program, begins the call, quits once it is in flight.
  void quit_during(const OutsideCall& c) {
    SCOPED_TRACE(c.name);
    const fs::path root = tmp_ / c.name;
    fs::create_directories(root / "xdg" / "quelby" / "models");
    fs::create_hard_link(model_, root / "xdg" / "quelby" / "models" / "ggml-base.bin");
    if (c.before_start) c.before_start(root);
    test::EnvList env = {{"QUELBY_LOG_LEVEL", "warn"},
                         {"QUELBY_OPENAI_API_BASE", llm_.base_url()},
                         {"QUELBY_CLOUD_API_BASE", cloud_.base_url()},
                         {"QUELBY_WHISPER_MODEL_BASE_URL", downloads_.base_url()}};
    env.insert(env.end(), c.env.begin(), c.env.end());
    auto q = test::start_quelby(root, env);
    ASSERT_TRUE(q.process && q.bridge.port != 0);
    Json settings = q.call("get_settings");
    settings["stt_backend"] = "whisper";
    settings["language"] = "en";
    settings["llm_enabled"] = false;
    settings["meeting_diarization_enabled"] = false;
    if (c.settings) c.settings(settings);
    ASSERT_TRUE(q.call("save_settings_cmd", {{"newSettings", settings}}).is_null());
    c.start(q);
    ASSERT_TRUE(test::eventually(c.in_flight, 120s)) << "the outside call did not begin";

    const auto sent = Clock::now();
    ::kill(q.process->pid(), SIGTERM);
    auto status = q.process->wait_for(60s);
    const double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
    ASSERT_TRUE(status) << "quelby did not end after SIGTERM";
    const std::string err = q.drain_stderr();
    q.process.reset();
    std::cout << "[ quit     ] " << c.name << ": SIGTERM to exit " << seconds << " s\n";
    EXPECT_TRUE(status->success()) << "exit code " << status->code.value_or(-1) << ", signal "
                                   << status->signal.value_or(0) << "\n" << err;
    for (const char* said : {"did not stop in time", "still running", "panicked", "fatal signal",
                             "ERROR: AddressSanitizer", "runtime error"}) {
      EXPECT_EQ(err.find(said), std::string::npos) << "the quit waited on it:\n" << err;
    }
    if (c.after) c.after(root);
  }

  // The model's answer is held until the test ends.
  void hold_the_model() {
    llm_.on_request([released = released_] { test::eventually([&] { return released->load(); }, 120s); });
  }

  OutsideCall meeting_ai(const std::string& command) {
    hold_the_model();
    auto id = std::make_shared<std::string>();
    auto asked = std::make_shared<std::size_t>(0);
    OutsideCall c;
    c.name = command;
    c.before_start = [id](const fs::path& root) {
      *id = store_meeting(root, meeting::MeetingStatus::Ready, nullptr, nullptr,
                          {talk("speaker_0",
                                "we agreed to move the launch to march because the vendor needs more time and "
                                "marketing wants a clean run of the campaign with the new pricing page and the "
                                "partner webinar series that starts in spring so everyone can prepare well",
                                "system"),
                           talk("You", "fine by me, let us write it down and send it to everyone", "mic")});
    };
    c.settings = [](Json& s) {
      s["llm_provider"] = "openai";
      s["llm_api_key"] = "sk-test";
    };
    c.start = [this, id, asked, command](test::QuelbyInstance& q) {
      *asked = llm_.requests().size();
      EXPECT_TRUE(q.call(command, {{"meetingId", *id}}).is_null());
    };
    c.in_flight = [this, asked] { return llm_.requests().size() > *asked; };
    return c;
  }

  test::TempDir tmp_;
  fs::path model_ = test::scripted_whisper_model("We ship on Friday.");
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
  test::FakeLlmServer llm_;
  test::FakeCloud cloud_;
  test::FakeDownloadHost downloads_;
};

TEST_F(QuitDuringOutsideCalls, EachEndsTheWaitAtOnce) {
  std::vector<OutsideCall> calls;
  for (const char* command :
       {"meeting_summarize", "meeting_generate_protocol", "meeting_action_items", "meeting_follow_up_email"}) {
    calls.push_back(meeting_ai(command));
  }

  // Re-diarization, and the speaker pass after a local transcript: the
  // diarization program never answers.
  const std::vector<float> speech = speech_track(tmp_.path(), 1);
  for (const bool after_transcript : {false, true}) {
    auto id = std::make_shared<std::string>();
    auto program = std::make_shared<fs::path>();
    const fs::path log = tmp_ / (after_transcript ? "speaker-pass-runs" : "rediarize-runs");
    OutsideCall c;
    c.name = after_transcript ? "speaker pass after the transcript" : "re-diarization";
    c.env = {{"QUELBY_FAKE_DIARIZATION_EXIT", "hang"}, {"QUELBY_FAKE_DIARIZATION_LOG", log.string()}};
    c.before_start = [id, program, &speech, after_transcript](const fs::path& root) {
      *program = install_diarization(root);
      *id = after_transcript
                ? store_meeting(root, meeting::MeetingStatus::Recorded, &speech, &speech)
                : store_meeting(root, meeting::MeetingStatus::Ready, nullptr, &speech,
                                {talk("Others", "the vendor needs more time", "system")});
    };
    c.settings = [](Json& s) {
      s["meeting_diarization_enabled"] = true;
      s["meeting_expected_speakers"] = 2;
      s["meeting_silero_vad_enabled"] = false;
    };
    c.start = [id, after_transcript](test::QuelbyInstance& q) {
      if (after_transcript) {
        EXPECT_TRUE(
            q.call("process_meeting_recording", {{"meetingId", *id}, {"mode", "local"}, {"separateTracks", true}})
                .is_null());
      } else {
        EXPECT_TRUE(q.call("rediarize_meeting", {{"meetingId", *id}, {"numSpeakers", 2}}).is_null());
      }
    };
    c.in_flight = [log] { return test::read_file(log).find("--end--") != std::string::npos; };
    c.after = [id, program, after_transcript](const fs::path& root) {
      EXPECT_TRUE(test::eventually([&] { return test::running_copies_of(*program) == 0; }, 10s))
          << "the diarization program outlived the quit";
      EXPECT_EQ(status_of(root, *id), after_transcript ? meeting::MeetingStatus::Recorded : meeting::MeetingStatus::Ready);
    };
    calls.push_back(std::move(c));
  }

  // The cloud holds a meeting's upload.
  {
    cloud_.add_session(kEmail, kToken);
    auto uploads = std::make_shared<std::atomic<int>>(0);
    cloud_.server().handle("POST", "/api/stt/transcribe", [uploads](const test::CapturedRequest&) {
      ++*uploads;
      return test::FakeResponse::of(test::Behaviour::Stall);
    });
    auto id = std::make_shared<std::string>();
    OutsideCall c;
    c.name = "cloud upload";
    c.before_start = [id, &speech](const fs::path& root) {
      *id = store_meeting(root, meeting::MeetingStatus::Recorded, &speech, nullptr);
    };
    c.start = [id](test::QuelbyInstance& q) {
      EXPECT_FALSE(q.call("cloud_store_session", {{"token", kToken}, {"email", kEmail}}).is_object());
      EXPECT_TRUE(
          q.call("process_meeting_recording", {{"meetingId", *id}, {"mode", "cloud"}, {"separateTracks", false}})
              .is_null());
    };
    c.in_flight = [uploads] { return uploads->load() > 0; };
    c.after = [id](const fs::path& root) { EXPECT_EQ(status_of(root, *id), meeting::MeetingStatus::Recorded); };
    calls.push_back(std::move(c));
  }

  // A model download whose host stops sending.
  {
    test::HostedFile file = test::HostedFile::of(std::string(1 << 20, 'm'));
    file.hold_after = 4096;
    downloads_.serve("/resolve/main/ggml-tiny.bin", file);
    OutsideCall c;
    c.name = "model download";
    c.start = [](test::QuelbyInstance& q) {
      EXPECT_TRUE(q.call("download_whisper_model", {{"modelName", "tiny"}}).is_null());
    };
    c.in_flight = [this] { return downloads_.wait_held(1, 0ms); };
    c.after = [](const fs::path& root) {
      EXPECT_FALSE(fs::exists(root / "xdg" / "quelby" / "models" / "ggml-tiny.bin")) << "a cut download kept";
    };
    calls.push_back(std::move(c));
  }

  // The voice-activity pass over ten minutes of speech, which runs for
  // many seconds before the first decode.
  {
    const std::vector<float> long_speech = speech_track(tmp_.path(), 10);
    auto id = std::make_shared<std::string>();
    auto root_of = std::make_shared<fs::path>();
    OutsideCall c;
    c.name = "voice-activity pass";
    c.before_start = [id, root_of, long_speech](const fs::path& root) {
      *root_of = root;
      *id = store_meeting(root, meeting::MeetingStatus::Recorded, &long_speech, nullptr);
    };
    c.settings = [](Json& s) { s["meeting_silero_vad_enabled"] = true; };
    auto asked_at = std::make_shared<Clock::time_point>();
    c.start = [id, asked_at](test::QuelbyInstance& q) {
      EXPECT_TRUE(
          q.call("process_meeting_recording", {{"meetingId", *id}, {"mode", "local"}, {"separateTracks", true}})
              .is_null());
      *asked_at = Clock::now();
    };
    // Once the record says so, the job reads the channel and runs the pass;
    // a second later the quit lands inside it.
    c.in_flight = [id, root_of, asked_at] {
      auto m = meeting::MeetingStore(meetings_of(*root_of)).load(*id);
      return m && m->status == meeting::MeetingStatus::Transcribing && Clock::now() - *asked_at > 1s;
    };
    c.after = [id](const fs::path& root) { EXPECT_EQ(status_of(root, *id), meeting::MeetingStatus::Recorded); };
    calls.push_back(std::move(c));
  }

  for (const auto& c : calls) {
    quit_during(c);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace quelby
