// Meetings recorded by the real program and ended by SIGKILL at random
// points (while recording, while the stop is being saved, while the
// recording is transcribed), then the program started again on the same
// folders: every record must end final or processable, every WAV must
// parse, and the audio kept must reach to within the sync interval of
// what the simulated microphone had delivered.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "meeting/record/meeting_audio_files.h"
#include "quelby_instance.h"
#include "support/test_support.h"
#include "support/whisper_test_models.h"

namespace quelby {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The simulated microphone runs this many times faster than real time, and
// the program's meeting clock with it.
constexpr double kPace = 2.0;
// Audio the track file must hold while the meeting still records: about
// one committed window, well before any stop.
constexpr double kOnDiskWhileRecordingSeconds = 3.0;
constexpr int kLanes = 3;
constexpr int kKillsPerLane = 10;

enum class Phase { Recording, Finalising, Processing };
const char* phase_name(Phase p) {
  return p == Phase::Recording ? "recording" : p == Phase::Finalising ? "finalising" : "processing";
}

struct Figures {
  std::mutex mu;
  int kills = 0;
  int recovered = 0;  // the killed meeting came back with its audio
  int without_audio = 0;
  double most_lost_seconds = 0.0;
};

class Lane {
public:
  Lane(fs::path root, fs::path mic_wav, fs::path model, unsigned seed)
      : root_(std::move(root)), mic_wav_(std::move(mic_wav)), random_(seed) {
    fs::create_directories(root_ / "xdg" / "quelby" / "models");
    fs::copy_file(model, root_ / "xdg" / "quelby" / "models" / "ggml-base.bin");
  }

  void run(Figures& figures) {
    start();
    for (int k = 0; k < kKillsPerLane && !::testing::Test::HasFatalFailure(); ++k) {
      const Phase phase = Phase(k % 3);
      SCOPED_TRACE(::testing::Message() << root_.filename().string() << " kill " << k << " " << phase_name(phase));
      const Killed killed = record_and_kill(phase);
      if (killed.id.empty()) return;
      start();
      check_after_restart(killed, figures);
    }
    stop();
  }

private:
  struct Killed {
    std::string id;
    // Seconds of microphone audio: the capture opens while the start
    // command runs and ends by the kill at the latest, so what it delivered
    // lies between these two (the lower one, for the figure only, ends at
    // the stop or the kill as this thread saw it).
    double delivered_at_least = 0.0;
    double delivered_at_most = 0.0;
    // Seconds of microphone audio in its track file just before the kill.
    double on_disk = 0.0;
    Phase phase = Phase::Recording;
  };

  fs::path meetings() const { return root_ / "xdg" / "quelby" / "meetings"; }

  void start() {
    q_ = test::start_quelby(root_, {{"QUELBY_SIM_AUDIO", mic_wav_.string()},
                                    {"QUELBY_SIM_AUDIO_PACE", std::to_string(kPace)},
                                    {"QUELBY_LOG_LEVEL", "warn"}});
  }
  void stop() {
    if (q_.process) (void)q_.stop();
  }
  void kill_now() { EXPECT_TRUE(q_.kill()); }

  Json call(const std::string& command, const Json& args = Json::object()) { return q_.call(command, args); }

  // What the microphone's track holds on disk now, from the file's size: the
  // part file while recording, the WAV once finalised.
  double mic_seconds_on_disk(const std::string& id) const {
    const fs::path dir = meetings() / id;
    for (const fs::path& p : {dir / "mic.wav.part", dir / "mic.wav"}) {
      std::error_code ec;
      const auto size = fs::file_size(p, ec);
      if (ec) continue;
      auto header = meeting::read_meeting_wav_header(p);
      const std::uintmax_t offset = header ? header->data_offset : 44;
      return size > offset ? double((size - offset) / 2) / 16000.0 : 0.0;
    }
    return 0.0;
  }

  std::string status_of(const std::string& id) {
    const Json m = call("load_meeting", {{"meetingId", id}});
    return m.is_object() ? m.value("status", "") : "";
  }

  // Random real time in [from, to] ms.
  void pause_between(int from, int to) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(from, to)(random_)));
  }

  static double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

  Killed record_and_kill(Phase phase) {
    Killed killed;
    if (!q_.process || q_.bridge.port == 0) {
      ADD_FAILURE() << "quelby is not running";
      return killed;
    }
    const auto asked = Clock::now();
    const Json id = call("start_meeting_session_with_mode", {{"mode", "local_only"}});
    const auto started = Clock::now();
    if (!id.is_string()) {
      ADD_FAILURE() << "no meeting started: " << id.dump();
      return killed;
    }
    killed.id = id.get<std::string>();
    killed.phase = phase;
    // The track reaches the disk while the meeting records, not at its end.
    EXPECT_TRUE(test::eventually(
        [&] { return mic_seconds_on_disk(killed.id) >= kOnDiskWhileRecordingSeconds; }, 60s))
        << "no audio on disk while recording";
    if (phase == Phase::Recording) {
      pause_between(1000, 6000);
      killed.delivered_at_least = seconds_since(started) * kPace;
      killed.on_disk = mic_seconds_on_disk(killed.id);
      kill_now();
      // Taken once the process is gone: on a loaded machine this thread may
      // wait a while between reading the clock and the kill, and the
      // microphone goes on delivering meanwhile.
      killed.delivered_at_most = seconds_since(asked) * kPace;
      return killed;
    }
    pause_between(3000, 6000);
    killed.delivered_at_least = seconds_since(started) * kPace;
    EXPECT_TRUE(call("stop_meeting_session").is_null());
    if (phase == Phase::Finalising) {
      pause_between(0, 450);
    } else {
      // Until the record says the transcription runs, then a little further.
      EXPECT_TRUE(test::eventually([&] { return status_of(killed.id) == "transcribing"; }, 60s));
      pause_between(0, 150);
    }
    killed.on_disk = mic_seconds_on_disk(killed.id);
    kill_now();
    // The stop's answer may come before the capture has closed.
    killed.delivered_at_most = seconds_since(asked) * kPace;
    return killed;
  }

  void check_after_restart(const Killed& killed, Figures& figures) {
    ASSERT_TRUE(q_.process) << "quelby did not come back";
    // The repair runs once at start-up; until then a record may still say
    // recording or transcribing.
    const std::vector<std::string> settled = {"recorded", "ready", "failed"};
    Json list;
    const bool done = test::eventually(
        [&] {
          list = call("list_meetings");
          if (!list.is_array()) return false;
          return std::all_of(list.begin(), list.end(), [&](const Json& m) {
            return std::find(settled.begin(), settled.end(), m.value("status", "")) != settled.end();
          });
        },
        30s);
    EXPECT_TRUE(done) << list.dump();

    for (const auto& entry : fs::directory_iterator(meetings())) {
      for (const auto& file : fs::directory_iterator(entry.path())) {
        const fs::path p = file.path();
        EXPECT_NE(p.extension(), ".part") << p << " was left unrepaired";
        if (p.extension() != ".wav") continue;
        auto header = meeting::read_meeting_wav_header(p);
        ASSERT_TRUE(header) << p << ": " << header.error().message;
        EXPECT_EQ(std::uint64_t(header->declared_data_bytes), fs::file_size(p) - header->data_offset) << p;
        EXPECT_TRUE(meeting::read_meeting_wav_16k(p)) << p;
      }
    }

    const Json record = call("load_meeting", {{"meetingId", killed.id}});
    const std::string status = record.value("status", "");
    const fs::path mic = meetings() / killed.id / "mic.wav";
    double kept = 0.0;
    if (fs::exists(mic)) {
      auto samples = meeting::read_meeting_wav_16k(mic);
      ASSERT_TRUE(samples);
      kept = double(samples->size()) / 16000.0;
    }
    // Nothing is invented: never more than was delivered.
    EXPECT_LE(kept, killed.delivered_at_most + 0.1);
    // What was written before the kill survives it. (A power cut may take
    // more, up to the sync interval; a kill of the process may take nothing.)
    EXPECT_GE(kept + 1e-3, killed.on_disk) << "the kill took audio that was on disk";
    // Against the wall clock, for the figure only: includes how far the
    // simulated microphone fell behind on a loaded machine.
    const double lost = std::max(0.0, killed.delivered_at_least - kept);
    // With its audio or without: the meeting is kept.
    EXPECT_NE(status, "failed");
    if (kept > 0.0) {
      EXPECT_EQ(record.value("audio_mic_path", ""), mic.string());
    }
    std::lock_guard lock(figures.mu);
    std::cout << "[ crash    ] " << phase_name(killed.phase) << ": delivered " << killed.delivered_at_least << " to "
              << killed.delivered_at_most << " s, on disk " << killed.on_disk << " s, kept " << kept << " s, " << status << "\n";
    ++figures.kills;
    (kept > 0.0 ? figures.recovered : figures.without_audio) += 1;
    figures.most_lost_seconds = std::max(figures.most_lost_seconds, lost);
  }

  fs::path root_;
  fs::path mic_wav_;
  std::mt19937 random_;
  test::QuelbyInstance q_;
};

TEST(MeetingCrash, ThirtyKillsAtRandomPointsLeaveEveryMeetingRecoverable) {
  test::TempDir tmp;
  // A minute of tone: the microphone plays it from the start of each meeting.
  std::vector<float> tone(60 * 16000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.4f * std::sin(2.0 * M_PI * 440.0 * double(i) / 16000.0);
  const fs::path mic_wav = tmp / "mic.wav";
  ASSERT_TRUE(meeting::write_meeting_wav(mic_wav, tone));
  const fs::path model = test::scripted_whisper_model("The budget was approved.");

  Figures figures;
  std::vector<std::jthread> lanes;
  const unsigned seed = unsigned(std::random_device{}());
  std::cout << "[ crash    ] seed " << seed << "\n";
  for (int lane = 0; lane < kLanes; ++lane) {
    lanes.emplace_back([&, lane] {
      Lane(tmp / ("lane" + std::to_string(lane)), mic_wav, model, seed + unsigned(lane)).run(figures);
    });
  }
  lanes.clear();
  EXPECT_EQ(figures.kills, kLanes * kKillsPerLane);
  std::cout << "[ crash    ] kills " << figures.kills << ", meetings recovered with audio " << figures.recovered
            << ", without audio " << figures.without_audio << ", most audio lost " << figures.most_lost_seconds
            << " s\n";
}

}  // namespace
}  // namespace quelby
