// The real program's start and quit: nothing writes the environment once
// threads run (a write beside another thread's read crashed one start in a
// hundred and forty), a launch while the program is quitting starts the
// program once the quit is done rather than handing itself to the instance
// that is going away, and a quit ends the diarization program it started.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/process.h"
#include "meeting/record/meeting_audio_files.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_track_file.h"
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

constexpr std::string_view kScript = "We ship on Friday.";

fs::path roaming(const fs::path& root) { return root / "xdg" / "quelby"; }

void install_model(const fs::path& root, const fs::path& model) {
  fs::create_directories(roaming(root) / "models");
  fs::create_hard_link(model, roaming(root) / "models" / "ggml-base.bin");
}

std::vector<float> tone(double seconds) {
  std::vector<float> samples(std::size_t(seconds * 16000));
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(float(i) * 0.05f);
  return samples;
}

// A meeting a crash left recording, with audio in its channel file.
std::string interrupted_meeting(const fs::path& root) {
  const meeting::MeetingStore store(roaming(root) / "meetings");
  meeting::Meeting m = meeting::meeting_history_new_record(meeting::MeetingMode::RecordProcessAfter, std::nullopt);
  m.id = meeting::new_meeting_id_at(std::chrono::system_clock::now() - 1h, std::array<unsigned char, 16>{});
  m.title = "Interrupted";
  m.started_at = "2026-03-02T09:00:00Z";
  m.status = meeting::MeetingStatus::Recording;
  EXPECT_TRUE(store.save(m));
  auto file = meeting::MeetingTrackFile::create(*store.folder(m.id) / "mic.wav");
  EXPECT_TRUE(file && file->append(tone(2.0)));
  return m.id;
}

// Where nothing of the program may write the environment, nor read its own
// variables, once a second thread runs.
test::EnvList guarded_env() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {{"LD_PRELOAD", QUELBY_ENV_WRITE_GUARD},
          {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
}

// Standard error up to a line holding `text`, or to the deadline.
std::string stderr_until(test::QuelbyInstance& q, std::string_view text, std::chrono::seconds within) {
  std::string seen;
  const auto deadline = Clock::now() + within;
  while (Clock::now() < deadline) {
    auto line = q.process->read_line(core::Stream::Stderr, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               deadline - Clock::now()));
    if (!line || !*line) break;
    seen += **line + "\n";
    if (line->value().find(text) != std::string::npos) break;
  }
  return seen;
}

TEST(StartAndQuit, NothingWritesTheEnvironmentOrReadsTheProgramsOwnVariablesOnceThreadsRun) {
  test::TempDir tmp;
  install_model(tmp.path(), test::scripted_whisper_model(std::string(kScript)));
  const std::string id = interrupted_meeting(tmp.path());
  // Unset, the engine's first use sets it: what the guard must not see.
  test::ScopedEnvVar blocktime("KMP_BLOCKTIME", std::nullopt);

  auto q = test::start_quelby(tmp.path(), guarded_env());
  ASSERT_TRUE(q.process && q.bridge.port != 0);
  // The engine's first use (the warm pass on its own thread) and the
  // repair of the meeting have both run.
  std::string err = stderr_until(q, "[Quelby] Whisper warm-pass complete", 120s);
  EXPECT_NE(err.find("[Quelby] Whisper warm-pass complete"), std::string::npos) << err;
  EXPECT_TRUE(test::eventually([&] { return q.call("load_meeting", {{"meetingId", id}}).value("status", "") == "recorded"; },
                               60s));
  auto status = q.stop();
  err += q.drain_stderr();
  ASSERT_TRUE(status) << "quelby did not end after SIGTERM";
  EXPECT_TRUE(status->success()) << "signal " << status->signal.value_or(0) << "\n" << err;
  EXPECT_EQ(err.find("env-guard:"), std::string::npos) << err;
}

TEST(StartAndQuit, ALaunchDuringAQuitStartsTheProgramOnceTheQuitIsDone) {
  test::TempDir tmp;
  install_model(tmp.path(), test::scripted_whisper_model(std::string(kScript)));
  const fs::path mic = tmp / "mic.wav";
  ASSERT_TRUE(meeting::write_meeting_wav(mic, tone(60.0)));
  const test::EnvList env = {{"QUELBY_LOG_LEVEL", "warn"}, {"QUELBY_SIM_AUDIO", mic.string()}};
  auto current = test::start_quelby(tmp.path(), env);
  ASSERT_TRUE(current.process && current.bridge.port != 0);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(::testing::Message() << "relaunch " << round);
    // Quit during a meeting, which the quit saves.
    EXPECT_TRUE(current.call("start_meeting_session_with_mode", {{"mode", "local_only"}}).is_string());
    ::kill(current.process->pid(), SIGTERM);
    auto next = test::spawn_quelby(tmp.path(), env);
    test::await_bridge(next);
    ASSERT_TRUE(next.process && next.bridge.port != 0) << "the launch during the quit left no program running";
    // The one that was quitting ended well (its process may still be on
    // its way out: the lock goes once its work is done).
    auto ended = current.process->wait_for(30s);
    ASSERT_TRUE(ended) << "the quit did not end";
    EXPECT_TRUE(ended->success()) << current.drain_stderr();
    EXPECT_TRUE(next.call("get_settings").is_object());
    current = std::move(next);
  }
  auto status = current.stop();
  ASSERT_TRUE(status && status->success());
}

// Ended, or a zombie its new parent has not reaped yet.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(StartAndQuit, AQuitDuringDiarizationEndsTheDiarizationProgram) {
  test::TempDir tmp;
  const fs::path models = roaming(tmp.path()) / "models" / "diarization";
  fs::create_directories(models / stt_local::kSegmentationFolder);
  test::write_file(models / stt_local::kSegmentationFolder / stt_local::kSegmentationModelFile, "segmentation");
  test::write_file(models / stt_local::kEmbeddingModelFile, "embedding");
  const fs::path program = roaming(tmp.path()) / "binaries" / std::string(stt_local::kDiarizationNames.program);
  fs::create_directories(program.parent_path());
  fs::copy_file(QUELBY_FAKE_DIARIZATION, program);

  // A transcribed meeting with a speaker on the system track.
  const meeting::MeetingStore store(roaming(tmp.path()) / "meetings");
  meeting::Meeting m = meeting::meeting_history_new_record(meeting::MeetingMode::RecordProcessAfter, std::nullopt);
  m.status = meeting::MeetingStatus::Ready;
  m.segments = {{.text = "Hello there.", .speaker = "speaker_0", .start_ms = 0, .end_ms = 1500, .channel = "system"}};
  ASSERT_TRUE(store.save(m));
  ASSERT_TRUE(meeting::write_meeting_wav(*store.folder(m.id) / "system.wav", tone(2.0)));

  const fs::path pid_file = tmp / "diarization.pid";
  auto q = test::start_quelby(tmp.path(), {{"QUELBY_FAKE_DIARIZATION_EXIT", "hang"},
                                           {"QUELBY_FAKE_DIARIZATION_PID_FILE", pid_file.string()}});
  ASSERT_TRUE(q.process && q.bridge.port != 0);
  EXPECT_TRUE(q.call("rediarize_meeting", {{"meetingId", m.id}}).is_null());
  ASSERT_TRUE(test::eventually([&] { return fs::exists(pid_file); }, 60s)) << "the diarization program did not start";
  const pid_t child = std::stoi(test::read_file(pid_file));
  ASSERT_FALSE(process_gone(child));

  auto status = q.stop();
  ASSERT_TRUE(status) << "quelby did not end after SIGTERM";
  EXPECT_TRUE(status->success()) << q.drain_stderr();
  const bool gone = test::eventually([&] { return process_gone(child); }, 2s);
  if (!gone) ::kill(child, SIGKILL);
  EXPECT_TRUE(gone) << "the diarization program outlived the program that started it";
}

}  // namespace
}  // namespace quelby
