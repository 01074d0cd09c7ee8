// The in-process Whisper engine as start-up connects it: the pipeline test's
// transcriber, the settings' model-change listener, the start-up pre-warm
// and idle-unload threads, and the unload command among all commands.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "app/app_state.h"
#include "app/background_threads.h"
#include "app/command_registry.h"
#include "app/settings_wiring.h"
#include "app/startup_steps.h"
#include "audio/audio_services.h"
#include "audio/audio_state.h"
#include "commands/dispatch.h"
#include "core/process.h"
#include "host/audio.h"
#include "settings/settings_apply.h"
#include "settings/settings_state.h"
#include "stt_local/stt_local_state.h"
#include "stt_local/whisper_context_cache.h"
#include "support/log_capture.h"
#include "support/running_app.h"
#include "support/test_support.h"
#include "support/whisper_test_models.h"

namespace quelby::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the app inside the test with simulated microphones and small model files, and follows the
// Whisper model through the one context cache that its users share. start() builds the state,
// swaps in the audio devices, registers the commands and launches the shell; tests then invoke
// commands or call the settings hooks and look into the cache with cached_model(). Models are put
// into home before the step that loads them, and configure() needs the state that start() creates.
// The start-up test does without the shell and hands a bare state to the background threads.
host::AudioDevice wiring_mic(host::AudioSignal signal, std::uint32_t rate = 16000) {
  host::AudioDevice d;
  d.id = d.name = "USB Mic";
  d.is_default = true;
  d.config = {1, rate, host::SampleFormat::I16};
  // Blocks of 10 ms: 160 frames at 16000 Hz, and 220 at 22050 Hz, where the integer division drops
  // the half.
  d.block_frames = rate / 100;
  d.signal = std::move(signal);
  return d;
}

class WhisperWiringTest : public ::testing::Test {
protected:
  void start(std::vector<host::AudioDevice> mics = {wiring_mic(host::AudioSignal::tone(440, 0.3))}) {
    state = app_state_new(settings::app_settings_default());
    host::AudioSystemOptions o;
    o.capture_devices = std::move(mics);
    // Replaced before the shell starts, so that no command ever sees the devices the new state
    // came with.
    state->audio->devices = std::make_shared<host::AudioSystem>(std::move(o));
    commands::ArmRegistry arms;
    register_all_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms));
    host::ShellBuilder builder;
    manage_app_state(builder, state);
    builder.invoke_handler(dispatcher->handler());
    auto started = test::RunningApp::start(builder);
    ASSERT_TRUE(started) << started.error().message;
    // Optional because a running app exists only after start(); a test may also never make one.
    app.emplace(std::move(*started));
    // Set before any command reads it.
    app->handle().state<audio::AudioServices>()->pipeline_record_time = std::chrono::milliseconds(300);
  }
  // Writes the value in memory under its lock and not through a settings command, so that a test
  // picks model and language without a save.
  void configure(const std::string& model, const std::string& language = "en") {
    std::lock_guard lock(state->settings->mutex);
    state->settings->value.whisper_model = model;
    state->settings->value.language = language;
  }
  // Copies the id out under the cache's lock, since loads may run on other threads. An empty
  // result means that no model is loaded.
  std::optional<std::string> cached_model() {
    std::lock_guard lock(state->stt_local->whisper_context_cache->mutex);
    return state->stt_local->whisper_context_cache->value.model_id;
  }
  core::Result<std::string> invoke(std::string_view command, std::string_view args = "{}") {
    return app->handle().invoke(command, args, "main");
  }

  // Members are destroyed from the last to the first: the app goes before the dispatcher and the
  // state, and the models' home goes last.
  test::WhisperModelsHome home;
  std::shared_ptr<AppState> state;
  std::shared_ptr<commands::Dispatcher> dispatcher;
  std::optional<test::RunningApp> app;
};

TEST_F(WhisperWiringTest, ThePipelineTestTranscribesWithTheDownloadedModel) {
  home.install("base", test::scripted_whisper_model("Testing one two three."));
  start();
  configure("base");
  auto r = invoke("test_recording_pipeline");
  ASSERT_TRUE(r) << r.error().message;
  const auto j = json::parse(*r);
  EXPECT_EQ(j["text"], "Testing one two three.");
  EXPECT_EQ(j["model"], "base");
  EXPECT_GT(j["audio_samples"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(cached_model(), "base") << "loaded through the shared cache";
  EXPECT_FALSE(state->stt_local->whisper_last_used.get()) << "only a dictation counts as a use";
}

TEST_F(WhisperWiringTest, ThePipelineTestNamesAModelThatIsMissingOrBroken) {
  start();
  configure("small");
  auto missing = invoke("test_recording_pipeline");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Model 'small' is not downloaded. Please download it first.");
  // Now a file is there but holds no model, so the failure moves on from the download check to the
  // load.
  home.write("small", "half a download");
  auto broken = invoke("test_recording_pipeline");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "Failed to load model: Failed to load Whisper model");
  // A name that climbs out of the folder gets the same answer as a missing model and not a load
  // error.
  configure("../../etc/passwd");
  auto outside = invoke("test_recording_pipeline");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message, "Model '../../etc/passwd' is not downloaded. Please download it first.");
}

// With a real model (QUELBY_TEST_WHISPER_MODEL=<ggml-*.bin>) the words of
// espeak-ng's speech come back.
TEST_F(WhisperWiringTest, ARealModelHearsSpokenWords) {
  const char* real = std::getenv("QUELBY_TEST_WHISPER_MODEL");
  // Unset and empty both skip the test, so an ordinary run needs neither a real model nor
  // espeak-ng.
  if (!real || !*real) GTEST_SKIP() << "QUELBY_TEST_WHISPER_MODEL names no real model: words are not checked";
  test::TempDir tmp;
  const fs::path wav = tmp / "speech.wav";
  core::ProcessOptions o;
  o.argv = {"espeak-ng", "-w", wav.string(), "the quick brown fox jumps over the lazy dog"};
  auto espeak = core::Process::spawn(o);
  ASSERT_TRUE(espeak) << espeak.error().message;
  // Waits for the speech program to end, as the file is complete only then.
  ASSERT_TRUE(espeak->wait());
  home.install("base", real);
  // The microphone runs at 22050 Hz, the rate at which espeak-ng usually writes.
  start({wiring_mic(host::AudioSignal::wav(wav), 22050)});
  // Must follow start(), which sets 300 ms. The spoken sentence needs longer than that.
  app->handle().state<audio::AudioServices>()->pipeline_record_time = std::chrono::milliseconds(4000);
  configure("base");
  auto r = invoke("test_recording_pipeline");
  ASSERT_TRUE(r) << r.error().message;
  const std::string text = json::parse(*r)["text"];
  // Looks for single words, so that punctuation and the spacing around them do not matter.
  for (const char* word : {"quick", "brown", "fox", "lazy", "dog"}) EXPECT_NE(text.find(word), std::string::npos) << text;
}

TEST_F(WhisperWiringTest, AModelChangeEmptiesTheCacheAndLoadsTheNewModel) {
  home.install("base", test::scripted_whisper_model("Hello world."));
  // Only the loading of this model is checked, never its text, so random content will do.
  home.install("tiny", test::random_whisper_model());
  start();
  register_settings_listeners(app->handle(), state);
  // Fills the cache first; otherwise finding it empty after the release would prove nothing.
  ASSERT_TRUE(stt_local::whisper_context_for(*state->stt_local->whisper_context_cache, "base"));
  const auto speech = settings::settings_runtime(app->handle())->appliers().speech_model();
  // Both hooks are checked before use, because calling an empty std::function throws.
  ASSERT_TRUE(speech.release_loaded_model && speech.prewarm_on_model_change);
  speech.release_loaded_model();
  EXPECT_FALSE(cached_model());
  speech.prewarm_on_model_change("tiny");  // returns at once; the load runs on its own thread
  EXPECT_TRUE(test::eventually([&] { return cached_model() == "tiny"; }));
  speech.prewarm_on_model_change("medium");  // not downloaded: nothing changes
  EXPECT_EQ(cached_model(), "tiny");
}

TEST_F(WhisperWiringTest, StartUpPreWarmsTheConfiguredModelAndTheTimerStopsAtExit) {
  home.install("base", test::scripted_whisper_model("Hello world."));
  state = app_state_new(settings::app_settings_default());
  test::LogCapture log;
  // Drops lines logged while the state was built, so that the count of one below belongs to the
  // threads.
  log.clear();
  BackgroundThreads threads;
  // The threads get an empty handle slot: pre-warming has to work from the state and its settings
  // alone.
  start_startup_threads(threads, state, std::make_shared<AppHandleSlot>());
  // A warm pass under a sanitizer on a busy machine can take a while.
  EXPECT_TRUE(log.wait_count("[Quelby] Whisper warm-pass complete for 'base'", 1, std::chrono::seconds(120))) << log.text();
  EXPECT_EQ(cached_model(), "base");
  EXPECT_EQ(threads.stop_all(), 0u) << "the idle timer wakes on its stop token";
}

TEST_F(WhisperWiringTest, UnloadCudaServerIsAmongTheCommands) {
  home.install("base", test::scripted_whisper_model("Hello world."));
  start();
  // A loaded model is needed for the last check to mean anything: whatever its name says, the
  // command is expected here to empty the shared Whisper cache.
  ASSERT_TRUE(stt_local::whisper_context_for(*state->stt_local->whisper_context_cache, "base"));
  EXPECT_EQ(invoke("unload_cuda_server"), "null");
  EXPECT_FALSE(cached_model());
}

}  // namespace
}  // namespace quelby::app
