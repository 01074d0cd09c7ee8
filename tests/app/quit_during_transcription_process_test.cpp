// The real program quit by SIGTERM while its in-process Whisper engine
// transcribes a dictation: the exit must stop the decode before the
// process's static objects go, end with exit code 0 and leave no crash
// report, whenever the quit lands.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav.h"
#include "quelby_instance.h"
#include "support/test_support.h"
#include "support/whisper_test_models.h"

namespace quelby {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// The simulated microphone runs this many times faster than real time, so
// a few seconds of recording give minutes of audio: a decode of many
// windows, still running well after the stop.
constexpr double kQuitPace = 100.0;
constexpr int kQuitLanes = 3;
constexpr int kQuitsPerLane = 4;

struct QuitFigures {
  std::mutex mu;
  int quits = 0;
  int during_transcription = 0;  // the dictation had not reached the history
};

class QuitLane {
public:
  QuitLane(fs::path root, fs::path mic_wav, const fs::path& model, unsigned seed)
      : root_(std::move(root)), mic_wav_(std::move(mic_wav)), random_(seed) {
    fs::create_directories(root_ / "xdg" / "quelby" / "models");
    fs::copy_file(model, root_ / "xdg" / "quelby" / "models" / "ggml-base.bin");
  }

  void run(QuitFigures& figures) {
    for (int k = 0; k < kQuitsPerLane && !::testing::Test::HasFatalFailure(); ++k) {
      SCOPED_TRACE(::testing::Message() << root_.filename().string() << " quit " << k);
      fs::remove(root_ / "config" / "history.json");
      q_ = test::start_quelby(root_, {{"QUELBY_SIM_AUDIO", mic_wav_.string()},
                                      {"QUELBY_SIM_AUDIO_PACE", std::to_string(kQuitPace)},
                                      {"QUELBY_LOG_LEVEL", "warn"}});
      ASSERT_TRUE(q_.process && q_.bridge.port != 0);
      if (k == 0) {
        // Local Whisper, and nothing after the transcript that reaches out.
        Json settings = call("get_settings");
        settings["stt_backend"] = "whisper";
        settings["llm_enabled"] = false;
        settings["auto_stop_enabled"] = false;
        settings["media_pause_on_record"] = false;
        ASSERT_TRUE(call("save_settings_cmd", {{"newSettings", settings}}).is_null());
      }
      ASSERT_TRUE(call("start_recording").is_null());
      if (::testing::Test::HasFailure()) return give_up();
      ASSERT_TRUE(test::eventually([&] { return call("is_recording") == true || ::testing::Test::HasFailure(); }, 30s));
      if (::testing::Test::HasFailure()) return give_up();
      // The user speaks for a while (minutes of audio at this pace).
      pause_between(2500, 3500);
      ASSERT_EQ(call("stop_recording_and_transcribe"), "Stopping dictation");
      // The quit lands while the dictation is transcribed.
      pause_between(1500, 2500);
      ::kill(q_.process->pid(), SIGTERM);
      auto status = q_.process->wait_for(60s);
      ASSERT_TRUE(status) << "quelby did not end after SIGTERM";
      const std::string err = q_.drain_stderr();
      EXPECT_TRUE(status->success()) << "exit code " << status->code.value_or(-1) << ", signal "
                                     << status->signal.value_or(0) << "\n" << err;
      EXPECT_EQ(err.find("panicked"), std::string::npos) << err;
      EXPECT_EQ(err.find("fatal signal"), std::string::npos) << err;
      EXPECT_EQ(err.find("ERROR: AddressSanitizer"), std::string::npos) << err;
      q_.process.reset();
      std::lock_guard lock(figures.mu);
      ++figures.quits;
      if (!history_has_entry()) ++figures.during_transcription;
    }
  }

private:
  Json call(const std::string& command, const Json& args = Json::object()) { return q_.call(command, args); }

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

  bool history_has_entry() const {
    const fs::path history = root_ / "config" / "history.json";
    if (!fs::exists(history)) return false;
    const Json h = Json::parse(test::read_file(history), nullptr, false);
    const Json& entries = h.is_object() ? h.value("entries", Json::array()) : h;
    return entries.is_array() && !entries.empty();
  }

  // Random real time in [from, to] ms: where the quit lands is what varies.
  void pause_between(int from, int to) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(from, to)(random_)));
  }

  fs::path root_;
  fs::path mic_wav_;
  std::mt19937 random_;
  test::QuelbyInstance q_;
};

TEST(QuitDuringTranscription, SigtermWhileWhisperDecodesEndsCleanlyEveryTime) {
  test::TempDir tmp;
  // Ten minutes of tone: loud enough for the energy gate.
  std::vector<float> tone(10 * 60 * 16000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.4f * std::sin(2.0 * M_PI * 440.0 * double(i) / 16000.0);
  auto wav = audio::encode_wav_16k_mono(tone);
  ASSERT_TRUE(wav);
  const fs::path mic_wav = tmp / "mic.wav";
  test::write_file(mic_wav, std::string(wav->begin(), wav->end()));
  const fs::path model = test::scripted_whisper_model("We ship on Friday.");

  QuitFigures figures;
  const unsigned seed = unsigned(std::random_device{}());
  std::cout << "[ quit     ] seed " << seed << "\n";
  {
    std::vector<std::jthread> lanes;
    for (int lane = 0; lane < kQuitLanes; ++lane) {
      lanes.emplace_back([&, lane] {
        QuitLane(tmp / ("lane" + std::to_string(lane)), mic_wav, model, seed + unsigned(lane)).run(figures);
      });
    }
  }
  std::cout << "[ quit     ] quits " << figures.quits << ", during a transcription " << figures.during_transcription
            << "\n";
  // The quits exercised what they are for: most landed before the dictation was done.
  EXPECT_GT(figures.during_transcription, 0);
}

}  // namespace
}  // namespace quelby
