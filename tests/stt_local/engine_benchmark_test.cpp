/*
 * Runs the two engine commands, benchmark_stt_backend and gpu_test_transcription, through a shell
 * and checks which engine, outcome and message they report. The fixture puts a fake program in the
 * sidecar's place and points the GPU probe at a temporary directory, so a test chooses the
 * accelerator by adding a tool there. A benchmark's capture lasts until benchmark_capture_wait
 * returns, which makes that hook the place to act while the recorder is held. Settings, hooks and
 * the fake's environment are changed between calls on the same shell, so the order of steps within
 * a test matters.
 */
#include "stt_local/engine_benchmark.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "audio/capture.h"
#include "model_shell.h"
#include "stt_local/parakeet_transcribe.h"
#include "support/test_support.h"
#include "test_paths.h"

namespace quelby::stt_local {
namespace {

namespace fs = std::filesystem;

class EngineBenchmarkTest : public testing::ModelShell {
protected:
  void SetUp() override {
    // The base setup goes first, so that the overrides below replace whatever it put into local.
    ModelShell::SetUp();
    // Until with_gpu() puts a tool here the probe finds nothing, and a run reports "cpu".
    local->gpu_probe.search_path = (tmp.path() / "bin").string();
    local->parakeet_sidecar.program = fs::path(QUELBY_FAKE_PARAKEET);
    // The capture ends once some audio has arrived.
    local->benchmark_capture_wait = [this] {
      (void)test::eventually([&] { return !audio->capture.buffer->get().empty(); });
    };
  }
  // An nvidia-smi that answers, so the accelerator is "cuda".
  void with_gpu() {
    fs::create_directories(tmp.path() / "bin");
    const fs::path smi = tmp.path() / "bin" / "nvidia-smi";
    // Exit status 0 without output is enough for this purpose; the mode set next lets the script
    // be started at all.
    test::write_file(smi, "#!/bin/sh\nexit 0\n");
    ::chmod(smi.c_str(), 0755);
  }
  // Appends without looking for the name, so a name passed twice is in the list twice, in call
  // order.
  void fake(std::string name, std::string value) {
    local->parakeet_sidecar.env.emplace_back(std::move(name), std::move(value));
  }
  // For calls that must yield a report, including one whose "ok" is false. A refusal is an error
  // of the command itself and is tested through invoke().
  Json benchmark_ok() { return invoke_ok("benchmark_stt_backend"); }
};

// Three stages share one shell: no GPU tool, a GPU run that fails, and a sidecar that fails
// outright. Environment entries pile up from stage to stage, so the stages can't be reordered
// freely.
TEST_F(EngineBenchmarkTest, ParakeetRunsReportTheirEngine) {
  put_parakeet();
  settings->value.stt_backend = "parakeet";
  start_shell();
  auto cpu = benchmark_ok();
  EXPECT_EQ(cpu["backend"], "cpu");
  EXPECT_EQ(cpu["model"], "parakeet-tdt-0.6b-v3");
  EXPECT_EQ(cpu["ok"], true);
  EXPECT_TRUE(cpu["error"].is_null());
  EXPECT_TRUE(cpu["latency_ms"].is_number_unsigned());
  // The flag has to be down again, or the next benchmark in this test would be refused as already
  // active.
  EXPECT_FALSE(audio->capture.recording->load());

  with_gpu();
  fake("QUELBY_FAKE_PARAKEET_GPU_FAIL", "CUDA error: no kernel image");
  // The label keeps a CPU run that followed a failed GPU attempt apart from a plain "cpu" run. It
  // still counts as a success.
  EXPECT_EQ(benchmark_ok()["backend"], "CPU (fallback)");
  auto gpu = invoke_ok("gpu_test_transcription");
  EXPECT_EQ(gpu["backend"], "CPU (fallback)");
  EXPECT_EQ(gpu["success"], true);

  fake("QUELBY_FAKE_PARAKEET_EXIT", "1");
  // The value holds a backslash and an n, not a line feed; neither appears in the message expected
  // below.
  fake("QUELBY_FAKE_PARAKEET_STDERR", "model is broken\\n");
  fake("QUELBY_FAKE_PARAKEET_GPU_FAIL", "");
  // This test never creates "none", so the accelerator is gone again and the failure below is not
  // a GPU fallback.
  local->gpu_probe.search_path = (tmp.path() / "none").string();
  auto failed = benchmark_ok();
  EXPECT_EQ(failed["backend"], "error");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"], "Parakeet sidecar failed: model is broken");
  auto gpu_failed = invoke_ok("gpu_test_transcription");
  EXPECT_EQ(gpu_failed["backend"], "error");
  EXPECT_EQ(gpu_failed["success"], false);
}

TEST_F(EngineBenchmarkTest, RefusalsBeforeAndAfterTheCapture) {
  start_shell();
  struct Case {
    std::string backend;
    std::string benchmark;  // the benchmark's refusal
  };
  // With "cloud" selected the benchmark asks for the local Whisper model, so it gets the same
  // refusal as "whisper".
  const Case cases[] = {
      {"parakeet", "Parakeet model not downloaded."},
      {"whisper", "Whisper model 'base' not downloaded."},
      {"cloud", "Whisper model 'base' not downloaded."},
  };
  for (const auto& c : cases) {
    // The setting is read on each call, so one running shell serves all the cases.
    settings->value.stt_backend = c.backend;
    auto r = invoke("benchmark_stt_backend");
    ASSERT_FALSE(r) << c.backend;
    EXPECT_EQ(r.error().message, c.benchmark);
    EXPECT_FALSE(audio->capture.recording->load());
  }
  settings->value.stt_backend = "parakeet";
  auto gpu = invoke("gpu_test_transcription");
  ASSERT_FALSE(gpu);
  // This command words the refusal without the final full stop, and both texts are compared
  // exactly.
  EXPECT_EQ(gpu.error().message, "Parakeet model not downloaded");

  // Whisper in process without a model: the run itself fails.
  settings->value.stt_backend = "cloud";
  // Unlike the missing Parakeet model, this is no refusal: the command succeeds and its report
  // carries the failure.
  auto cpu = invoke_ok("gpu_test_transcription");
  EXPECT_EQ(cpu["backend"], "error");
  EXPECT_EQ(cpu["success"], false);
  EXPECT_TRUE(cpu["error"].is_string());
}

TEST_F(EngineBenchmarkTest, BusyRecorderOrMeetingRefusesWithoutTouchingTheMicrophone) {
  start_shell();
  audio->capture.recording->store(true);
  auto busy = invoke("benchmark_stt_backend");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "A recording is already active — stop it first.");
  EXPECT_TRUE(audio->capture.recording->load()) << "a flag it does not own stays";
  // Lowered so that the next refusal can only come from the meeting check.
  audio->capture.recording->store(false);

  audio_services->meeting_active = [] { return true; };
  auto meeting = invoke("benchmark_stt_backend");
  ASSERT_FALSE(meeting);
  EXPECT_EQ(meeting.error().message, "A meeting is active — stop it first.");
  EXPECT_FALSE(audio->capture.recording->load());
  // A capture that started and stopped again would also leave the flag down; the counter rules
  // that out.
  EXPECT_EQ(audio->capture.session_counter->load(), 0u);
}

TEST_F(EngineBenchmarkTest, SilentMicrophoneReportsTheSettingsEngine) {
  host::AudioSystemOptions o;
  host::AudioDevice d;
  d.id = d.name = "Dead Mic";
  d.is_default = true;
  d.config = {1, 48000, host::SampleFormat::F32};
  // Zero blocks means the device is listed as the default but delivers no audio.
  d.faults.vanish_after_blocks = 0;
  o.capture_devices.push_back(d);
  audio->devices = std::make_shared<host::AudioSystem>(std::move(o));
  // The fixture's hook would poll for audio that never comes, so this one returns at once.
  local->benchmark_capture_wait = [] {};
  settings->value.stt_backend = "parakeet";
  start_shell();
  // No Parakeet model was put in place, yet the report is about missing audio: that check comes
  // before the model refusal. The report then shows the backend from the settings and "base", the
  // Whisper model's name, even though the backend is "parakeet".
  auto r = benchmark_ok();
  // The latency differs from run to run, so the measured value is spliced into the expected text.
  EXPECT_EQ(r.dump(), Json::parse(R"({"backend":"parakeet","model":"base","latency_ms":)" +
                                  std::to_string(r["latency_ms"].get<std::uint64_t>()) +
                                  R"(,"ok":false,"error":"No audio captured — check microphone."})")
                          .dump());
}

// The recorder is the benchmark's for its capture: a second claimant is
// refused, and a session that took over meanwhile keeps its flag.
TEST_F(EngineBenchmarkTest, TheRecorderIsClaimedForTheCapture) {
  put_parakeet();
  settings->value.stt_backend = "parakeet";
  start_shell();
  // Filled from inside the hook while the first call is still running. It stays empty if the hook
  // never ran, which the assertion on it below would catch.
  std::optional<core::Result<std::string>> second;
  local->benchmark_capture_wait = [&] {
    // This must be refused before it reaches its own capture wait, since that would enter this
    // same hook again.
    second = invoke("benchmark_stt_backend");
    bool idle = false;
    // The strong exchange fails only when the flag is already true, so this shows that the refused
    // call did not lower it.
    EXPECT_FALSE(audio->capture.recording->compare_exchange_strong(idle, true));
    // A newer session (a dictation that went past the flag) takes over.
    ASSERT_TRUE(audio::audio_capture_start(*audio, std::nullopt));
    (void)test::eventually([&] { return !audio->capture.buffer->get().empty(); });
  };
  auto first = invoke("benchmark_stt_backend");
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().message, "A recording is already active — stop it first.");
  EXPECT_TRUE(audio->capture.recording->load()) << "the newer session's flag was cleared";
  // The session started in the hook is still running after the benchmark, so the test has to end
  // it.
  audio::audio_capture_stop(audio->capture);
}

}  // namespace
}  // namespace quelby::stt_local
