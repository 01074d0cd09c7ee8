// The real program quit by SIGTERM while its in-process Whisper engine is at
// work: the start-up warm-up, a dictation's decode, a meeting's
// post-processing and the engine benchmark. The model's encoder takes
// seconds a pass, as a real one does on a busy processor, so a quit mostly
// lands inside a pass. Each quit must stop the work at its next safe point,
// not at the end of the exit's bounds: exit code 0, no crash report, and
// fewer than half the quits waiting for a bound (none does on a machine with
// a core to spare; without the stop inside a pass nearly all do). And no
// work is passed off as done: a dictation stopped before its text gives no
// history entry, a meeting stopped before its transcript stays recorded, to
// be processed at the next start.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "fakes/raw_http.h"
#include "meeting/record/meeting_audio_files.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_json.h"
#include "quelby_instance.h"
#include "support/test_support.h"
#include "support/whisper_test_models.h"

namespace quelby {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kQuitScript = "We ship on Friday.";
constexpr int kQuitsPerWork = 3;

enum class QuitWork { WarmUp, Dictation, Meeting, Benchmark };
const char* quit_work_name(QuitWork w) {
  switch (w) {
    case QuitWork::WarmUp: return "start-up warm-up";
    case QuitWork::Dictation: return "dictation";
    case QuitWork::Meeting: return "meeting post-processing";
    case QuitWork::Benchmark: return "engine benchmark";
  }
  return "";
}

struct QuitFigures {
  std::mutex mu;
  std::map<QuitWork, std::vector<double>> seconds;  // SIGTERM to the end of the process
  int meetings_interrupted = 0;                 // the quit came before the transcript
  int quits = 0;
  int late = 0;  // quits whose exit waited for a bound to run out
};

// A minute of speech: a sentence from espeak-ng every six seconds.
std::vector<float> quit_speech_minute(const fs::path& tmp) {
  const fs::path said = tmp / "said.wav";
  auto r = core::run_capture({"espeak-ng", "-w", said.string(), "we ship the budget on friday after the review"}, 30s);
  EXPECT_TRUE(r && r->status.success()) << "espeak-ng";
  auto sentence = meeting::read_meeting_wav_16k(said);
  EXPECT_TRUE(sentence && !sentence->empty());
  std::vector<float> out(60 * 16000, 0.0f);
  if (!sentence) return out;
  for (std::size_t at = 4000; at + sentence->size() < out.size(); at += 6 * 16000) {
    std::copy(sentence->begin(), sentence->end(), out.begin() + std::ptrdiff_t(at));
  }
  return out;
}

class QuitLane {
public:
  QuitLane(QuitWork work, fs::path root, fs::path mic_wav, const fs::path& model, fs::path quick_model, unsigned seed)
      : work_(work), root_(std::move(root)), mic_wav_(std::move(mic_wav)), quick_model_(std::move(quick_model)),
        random_(seed) {
    fs::create_directories(root_ / "xdg" / "quelby" / "models");
    // One file for every lane: the model is large.
    fs::create_hard_link(model, root_ / "xdg" / "quelby" / "models" / "ggml-base.bin");
  }

  void run(QuitFigures& figures) {
    for (int k = 0; k < kQuitsPerWork && !::testing::Test::HasFatalFailure(); ++k) {
      SCOPED_TRACE(::testing::Message() << quit_work_name(work_) << ", quit " << k);
      start();
      if (!q_.process || q_.bridge.port == 0) return;
      if (k == 0) {
        // Local Whisper, and nothing after the transcript that reaches out.
        Json settings = call("get_settings");
        settings["stt_backend"] = "whisper";
        settings["language"] = "en";
        settings["llm_enabled"] = false;
        settings["auto_stop_enabled"] = false;
        settings["media_pause_on_record"] = false;
        settings["meeting_diarization_enabled"] = false;
        ASSERT_TRUE(call("save_settings_cmd", {{"newSettings", settings}}).is_null());
      }
      std::string meeting;
      switch (work_) {
        case QuitWork::WarmUp: pause_between(0, 1500); break;
        case QuitWork::Dictation: prepare_dictation(); break;
        case QuitWork::Meeting: meeting = prepare_meeting(); break;
        case QuitWork::Benchmark: prepare_benchmark(); break;
      }
      if (::testing::Test::HasFailure()) return give_up();
      quit(figures);
      if (!meeting.empty()) check_meeting_after_quit(meeting, figures);
      if (work_ == QuitWork::Dictation) check_history();
    }
    if (work_ == QuitWork::Meeting) process_an_interrupted_meeting();
  }

private:
  fs::path meetings() const { return root_ / "xdg" / "quelby" / "meetings"; }

  void start() {
    q_ = test::start_quelby(root_, {{"QUELBY_SIM_AUDIO", mic_wav_.string()},
                                    {"QUELBY_SIM_AUDIO_PACE", work_ == QuitWork::Dictation ? "10" : "2"},
                                    {"QUELBY_LOG_LEVEL", "warn"}});
  }

  Json call(const std::string& command, const Json& args = Json::object()) { return q_.call(command, args); }

  void prepare_dictation() {
    ASSERT_TRUE(call("start_recording").is_null());
    ASSERT_TRUE(test::eventually([&] { return call("is_recording") == true || ::testing::Test::HasFailure(); }, 30s));
    // Up to half a minute of audio at this pace: one encoder pass.
    pause_between(1500, 2500);
    ASSERT_EQ(call("stop_recording_and_transcribe"), "Stopping dictation");
    pause_between(0, 2000);
  }

  std::string prepare_meeting() {
    const Json id = call("start_meeting_session_with_mode", {{"mode", "local_only"}});
    EXPECT_TRUE(id.is_string()) << id.dump();
    if (!id.is_string()) return "";
    std::this_thread::sleep_for(3s);  // the meeting: six seconds of speech at this pace
    EXPECT_TRUE(call("stop_meeting_session").is_null());
    EXPECT_TRUE(test::eventually(
        [&] {
          const Json m = call("load_meeting", {{"meetingId", id}});
          return ::testing::Test::HasFailure() || (m.is_object() && m.value("status", "") == "transcribing");
        },
        60s))
        << "the meeting's processing did not begin";
    pause_between(0, 2000);
    return id.get<std::string>();
  }

  void prepare_benchmark() {
    // The command answers only once it is done, or not at all when the
    // quit comes first.
    benchmark_ = std::jthread([port = q_.bridge.port, headers = test::page_headers(q_.bridge)] {
      (void)test::raw_request(port, "POST", "/invoke/benchmark_stt_backend", "{}", headers, 60s);
    });
    // Its two seconds of capture, then the decode.
    pause_between(0, 4000);
  }

  void quit(QuitFigures& figures) {
    const auto sent = Clock::now();
    ::kill(q_.process->pid(), SIGTERM);
    auto status = q_.process->wait_for(60s);
    const double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
    ASSERT_TRUE(status) << "quelby did not end after SIGTERM";
    const std::string err = q_.drain_stderr();
    EXPECT_TRUE(status->success()) << "exit code " << status->code.value_or(-1) << ", signal "
                                   << status->signal.value_or(0) << "\n" << err;
    for (const char* crash : {"panicked", "fatal signal", "ERROR: AddressSanitizer", "runtime error"}) {
      EXPECT_EQ(err.find(crash), std::string::npos) << err;
    }
    // A decode or meeting thread that did not stop by itself makes the exit
    // wait for its bound. On a machine with every core taken a step of the
    // engine can outlast the bound now and then; a stop checked only
    // between passes misses it nearly every time a quit lands in a pass.
    bool late = false;
    for (const char* said : {"Whisper decodes still running", "meeting threads still running", "late threads still running"}) {
      late = late || err.find(said) != std::string::npos;
    }
    if (late) std::cout << "[ quit     ] " << quit_work_name(work_) << ": the exit waited for its bound\n" << err;
    q_.process.reset();
    benchmark_ = {};
    std::lock_guard lock(figures.mu);
    figures.seconds[work_].push_back(seconds);
    ++figures.quits;
    if (late) ++figures.late;
  }

  void check_meeting_after_quit(const std::string& id, QuitFigures& figures) {
    auto store = meeting::MeetingStore(meetings());
    auto m = store.load(id);
    ASSERT_TRUE(m) << m.error().message;
    if (m->status == meeting::MeetingStatus::Ready) {
      // Done before the quit: then it holds what was said.
      EXPECT_FALSE(m->segments.empty()) << "saved ready with an empty transcript";
      return;
    }
    EXPECT_EQ(m->status, meeting::MeetingStatus::Recorded) << meeting::meeting_status_name(m->status);
    EXPECT_TRUE(m->segments.empty());
    interrupted_.push_back(id);
    std::lock_guard lock(figures.mu);
    ++figures.meetings_interrupted;
  }

  // A dictation stopped by the quit leaves nothing; one that was done
  // before it leaves what was said.
  void check_history() {
    const fs::path history = root_ / "config" / "history.json";
    if (!fs::exists(history)) return;
    const Json h = Json::parse(test::read_file(history), nullptr, false);
    const Json& entries = h.is_object() ? h.value("entries", Json::array()) : h;
    ASSERT_TRUE(entries.is_array());
    for (const auto& e : entries) EXPECT_EQ(e.value("raw_text", ""), kQuitScript) << e.dump();
  }

  // The next start offers them for processing; processed, they hold the transcript.
  void process_an_interrupted_meeting() {
    if (interrupted_.empty()) return;
    // The same script from a model of a few layers: what is checked here is
    // that the meeting is processed again, and a loaded machine's passes of
    // the slow model would take minutes.
    const fs::path installed = root_ / "xdg" / "quelby" / "models" / "ggml-base.bin";
    fs::remove(installed);
    fs::create_hard_link(quick_model_, installed);
    start();
    ASSERT_TRUE(q_.process && q_.bridge.port != 0);
    for (const auto& id : interrupted_) {
      EXPECT_EQ(call("load_meeting", {{"meetingId", id}}).value("status", ""), "recorded") << id;
    }
    const std::string id = interrupted_.front();
    EXPECT_TRUE(call("process_meeting_recording", {{"meetingId", id}, {"mode", "local"}, {"separateTracks", true}})
                    .is_null());
    Json m;
    EXPECT_TRUE(test::eventually(
        [&] {
          m = call("load_meeting", {{"meetingId", id}});
          return ::testing::Test::HasFailure() || (m.is_object() && m.value("status", "") == "ready");
        },
        120s))
        << m.dump();
    ASSERT_TRUE(m.is_object() && m.contains("segments"));
    ASSERT_FALSE(m["segments"].empty());
    EXPECT_EQ(m["segments"][0].value("text", ""), kQuitScript);
    ASSERT_TRUE(q_.stop());
  }

  // A call that failed: what the program said, and no more calls to it.
  void give_up() {
    if (!q_.process) return;
    ::kill(q_.process->pid(), SIGKILL);
    auto status = q_.process->wait_for(30s);
    ADD_FAILURE() << "quelby " << (status ? "ended with signal " + std::to_string(status->signal.value_or(0)) +
                                                 ", code " + std::to_string(status->code.value_or(-1))
                                          : std::string("did not end"))
                  << "; its standard error:\n"
                  << q_.drain_stderr();
    q_.process.reset();
  }

  // Random real time in [from, to] ms: where the quit lands is what varies.
  void pause_between(int from, int to) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(from, to)(random_)));
  }

  QuitWork work_;
  fs::path root_;
  fs::path mic_wav_;
  fs::path quick_model_;
  std::mt19937 random_;
  test::QuelbyInstance q_;
  std::jthread benchmark_;
  std::vector<std::string> interrupted_;
};

TEST(QuitDuringTranscription, SigtermStopsTheEngineAtItsNextSafePointWhateverItDoes) {
  test::TempDir tmp;
  const fs::path mic_wav = tmp / "mic.wav";
  ASSERT_TRUE(meeting::write_meeting_wav(mic_wav, quit_speech_minute(tmp.path())));
  const fs::path model = test::slow_encoder_whisper_model(std::string(kQuitScript));
  const fs::path quick_model = test::scripted_whisper_model(std::string(kQuitScript));

  QuitFigures figures;
  const unsigned seed = unsigned(std::random_device{}());
  std::cout << "[ quit     ] seed " << seed << "\n";
  {
    std::vector<std::jthread> lanes;
    for (QuitWork work : {QuitWork::WarmUp, QuitWork::Dictation, QuitWork::Meeting, QuitWork::Benchmark}) {
      lanes.emplace_back([&, work] {
        QuitLane(work, tmp / ("lane" + std::to_string(int(work))), mic_wav, model, quick_model, seed + unsigned(work)).run(figures);
      });
    }
  }
  for (auto& [work, seconds] : figures.seconds) {
    std::sort(seconds.begin(), seconds.end());
    std::cout << "[ quit     ] " << quit_work_name(work) << ": SIGTERM to exit " << seconds.front() << " to "
              << seconds.back() << " s (" << seconds.size() << " quits)\n";
  }
  std::cout << "[ quit     ] " << figures.late << " of " << figures.quits << " quits waited for the exit's bound\n";
  EXPECT_LT(2 * figures.late, figures.quits) << "the engine did not stop at its next safe point";
  // The quits exercised what they are for: some landed before the transcript.
  EXPECT_GT(figures.meetings_interrupted, 0);
}

}  // namespace
}  // namespace quelby
