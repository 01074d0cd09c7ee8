// The Parakeet recogniser as start-up connects it: the dictation's hook runs
// the configured recogniser, and the model commands answer among all commands.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/command_registry.h"
#include "commands/dispatch.h"
#include "dictation/dictation_services.h"
#include "settings/settings_state.h"
#include "stt_local/stt_local_state.h"
#include "support/running_app.h"
#include "support/test_support.h"
#include "support/whisper_test_models.h"
#include "test_paths.h"

namespace quelby::app {
namespace {

namespace fs = std::filesystem;

TEST(ParakeetWiring, DictationHookAndCommandsReachTheRecogniser) {
  test::WhisperModelsHome home;
  const fs::path model = home.models_dir() / "parakeet" / "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8";
  fs::create_directories(model);
  for (const char* f : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"})
    test::write_file(model / f, "w");
  const fs::path wav = home.root() / "clip.wav";
  test::write_file(wav, "RIFF");

  auto state = app_state_new(settings::app_settings_default());
  state->stt_local->parakeet_sidecar.program = fs::path(QUELBY_FAKE_PARAKEET);
  // The folder is never created, so the GPU probe finds no tool there and the result does not
  // depend on the machine running the test.
  state->stt_local->gpu_probe.search_path = (home.root() / "no-bin").string();
  commands::ArmRegistry arms;
  register_all_commands(arms);
  auto dispatcher = commands::Dispatcher::create(std::move(arms));
  host::ShellBuilder builder;
  manage_app_state(builder, state);
  builder.invoke_handler(dispatcher->handler());
  auto app = test::RunningApp::start(builder);
  ASSERT_TRUE(app) << app.error().message;

  auto services = dictation::dictation_services(app->handle());
  // An empty std::function would throw when called, so the hook is checked to be connected first.
  ASSERT_TRUE(services->parakeet_transcribe);
  auto answer = services->parakeet_transcribe(wav.string(), model.string(), "cpu", -1, std::nullopt);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->text, "Hello from cpu.");
  // The CPU was asked for outright, so running on it does not count as a fallback.
  EXPECT_FALSE(answer->cpu_fallback);

  // The short model name has to lead to the longer folder name created above for "downloaded" to
  // be true.
  auto status = app->handle().invoke("get_parakeet_status", R"({"model":"parakeet-tdt-0.6b-v3"})", "main");
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(nlohmann::json::parse(*status)["downloaded"], true);
  {
    // The app is already running, so the setting changes under its mutex; the block ends the lock
    // before the next command is invoked.
    std::lock_guard lock(state->settings->mutex);
    state->settings->value.stt_backend = "parakeet";
  }
  auto gpu = app->handle().invoke("gpu_test_transcription", "{}", "main");
  ASSERT_TRUE(gpu) << gpu.error().message;
  EXPECT_EQ(nlohmann::json::parse(*gpu)["backend"], "cpu");
  EXPECT_EQ(nlohmann::json::parse(*gpu)["success"], true);
}

}  // namespace
}  // namespace quelby::app
