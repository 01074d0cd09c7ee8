// The audio commands through the dispatcher on a running shell, with the
// device stand-in's own capture threads.
#include "audio/audio_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <future>
#include <mutex>
#include <span>
#include <thread>

#include "audio/audio_services.h"
#include "audio/audio_state.h"
#include "audio/mic_test.h"
#include "audio/pipeline_test.h"
#include "commands/dispatch.h"
#include "core/http.h"
#include "host/bridge.h"
#include "settings/settings_state.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::audio {
namespace {

using Json = nlohmann::json;

// Drives the microphone test, device and recording pipeline commands through a real dispatcher,
// with simulated devices delivering the sound. start_with() puts the devices into the shared
// AudioState, registers the commands and starts the shell; after that a test invokes commands and
// reads both their answers and the events the shell recorded. The audio, settings and services
// objects are shared between test and commands, so a test steers a command by changing them and
// checks its effects on the recording flag and the counters. The pipeline tests add a fake engine
// through hooks in the services, which has to be in place before the command that needs it.
host::AudioDevice cmd_device(std::string name, host::AudioSignal signal, bool is_default = false) {
  host::AudioDevice d;
  // The id is copied before the next line moves the name away; the other way round it would copy a
  // moved-from string.
  d.id = name;
  d.name = std::move(name);
  d.is_default = is_default;
  d.config = {2, 48000, host::SampleFormat::F32};
  // 480 frames at 48000 Hz are blocks of 10 ms.
  d.block_frames = 480;
  d.signal = std::move(signal);
  return d;
}

class AudioCommandsTest : public test::RecordingShell {
protected:
  // The options go to the dispatcher, which lets a test replace how worker threads are started.
  void start_with(std::vector<host::AudioDevice> devices, commands::DispatcherOptions options = {}) {
    host::AudioSystemOptions o;
    o.capture_devices = std::move(devices);
    audio->devices = std::make_shared<host::AudioSystem>(std::move(o));
    commands::ArmRegistry arms;
    register_audio_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms), std::move(options));
    // The shell is given the fixture's own shared pointers, so a flag set by a test is the one the
    // commands read.
    start([&](host::ShellBuilder& b) {
      b.manage(audio);
      b.manage(settings);
      b.manage(services);
      b.invoke_handler(dispatcher->handler());
    });
  }
  core::Result<std::string> invoke(std::string_view command, std::string_view args = "{}") {
    return h().invoke(command, args, "main");
  }
  // Copies the payloads of one event, so a test can go on working with them while workers emit
  // more.
  std::vector<Json> payloads(std::string_view name) {
    std::vector<Json> out;
    for (auto& [n, p] : events()) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  // Waits for at least n events, so a further one does no harm here. Tests that need an exact
  // number count the payloads afterwards.
  bool wait_for(std::string_view name, std::size_t n = 1) {
    return test::eventually([&] { return payloads(name).size() >= n; });
  }

  // These exist from construction on, so a test can set hooks and settings before start_with() as
  // well as after it.
  std::shared_ptr<AudioState> audio = std::make_shared<AudioState>();
  std::shared_ptr<settings::SettingsState> settings = std::make_shared<settings::SettingsState>();
  std::shared_ptr<AudioServices> services = std::make_shared<AudioServices>();
  std::shared_ptr<commands::Dispatcher> dispatcher;
};

TEST_F(AudioCommandsTest, TestMicrophoneMeasuresTheFirstChannel) {
  start_with({cmd_device("Desk Mic", host::AudioSignal::tone(440, 0.5), true)});
  // A length of 0 is raised to 500 ms, as the total in the level events below shows.
  auto r = invoke("test_microphone", R"({"durationMs":0})");
  ASSERT_TRUE(r) << r.error().message;
  // ordered_json keeps the fields in the order they were sent; plain json would sort them and hide
  // a change of order.
  const auto j = nlohmann::ordered_json::parse(*r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"peak", "rms", "samples", "duration_ms", "has_audio", "device_label"}));
  EXPECT_NEAR(j["peak"].get<double>(), 0.5, 0.01);
  // The effective value of a sine is its peak divided by the root of two, here about 0.354.
  EXPECT_NEAR(j["rms"].get<double>(), 0.5 / std::sqrt(2.0), 0.01);
  const auto samples = j["samples"].get<std::uint64_t>();
  EXPECT_GT(samples, 0u);
  // The duration follows from the samples received and not from a clock: 24000 samples at 48000 Hz
  // give 500 ms.
  EXPECT_EQ(j["duration_ms"].get<std::uint64_t>(), samples * 1000 / 48000);
  EXPECT_TRUE(j["has_audio"].get<bool>());
  EXPECT_EQ(j["device_label"], "Desk Mic");

  const auto levels = payloads(kMicTestLevelEvent);
  ASSERT_FALSE(levels.empty());
  for (const auto& l : levels) EXPECT_EQ(l["total_ms"], 500) << l.dump();
  EXPECT_EQ(audio->mic_test_generation.load(), 1u);
  EXPECT_TRUE(payloads(kMicTestResultEvent).empty()) << "only the worker emits the result";
}

TEST_F(AudioCommandsTest, MicrophoneTestFailures) {
  // Each of the four devices fails one step later than the one before: sample format, reading the
  // configuration, building the stream, starting it.
  auto u8 = cmd_device("Old Mic", host::AudioSignal::silence());
  u8.config.format = host::SampleFormat::U8;
  auto no_config = cmd_device("No Config", host::AudioSignal::silence());
  no_config.faults.default_config_error = "the endpoint refused";
  auto no_build = cmd_device("No Build", host::AudioSignal::silence());
  no_build.faults.build_error = "The requested stream configuration is not supported by the device.";
  auto no_start = cmd_device("No Start", host::AudioSignal::silence());
  no_start.faults.start_error = "the device is busy";
  start_with({u8, no_config, no_build, no_start});
  struct Case {
    const char* device;
    const char* error;
  };
  // Only the build error reaches the caller in the device's own words. For the configuration and
  // the start a fixed text takes the place of "the endpoint refused" and "the device is busy".
  const Case cases[] = {
      {"Old Mic", "Unsupported sample format for mic test: U8"},
      {"No Config", "Failed to read default input config for mic test"},
      {"No Build", "The requested stream configuration is not supported by the device."},
      {"No Start", "Failed to start mic test stream"},
  };
  // Tracks the counter the commands should reach: each failing test still advances it by one, so
  // it stands at 4 after the loop.
  std::uint64_t generation = 0;
  for (const auto& c : cases) {
    auto r = invoke("test_microphone", Json{{"device", c.device}}.dump());
    ASSERT_FALSE(r) << c.device;
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(audio->mic_test_generation.load(), ++generation) << "a test that got past its checks counts";
  }

  // The checks come first and leave the counter alone.
  audio->capture.recording->store(true);
  for (const char* command : {"test_microphone", "start_microphone_test"}) {
    auto busy = invoke(command);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message, "A recording is already active — stop it before testing.");
  }
  audio->capture.recording->store(false);
  // The hook is replaced while the shell runs, which works because the command asks it at each
  // call.
  services->meeting_active = [] { return true; };
  auto meeting = invoke("start_microphone_test");
  ASSERT_FALSE(meeting);
  EXPECT_EQ(meeting.error().message, "A meeting is active — stop it before testing the mic.");
  // Still 4: the three refused calls did not advance the counter, so a refusal cannot end a test
  // that is running.
  EXPECT_EQ(audio->mic_test_generation.load(), generation);
}

TEST_F(AudioCommandsTest, TheWorkerReportsOnlyForTheCurrentTest) {
  auto u8 = cmd_device("Old Mic", host::AudioSignal::silence());
  u8.config.format = host::SampleFormat::U8;
  start_with({cmd_device("First", host::AudioSignal::tone(300, 0.2), true),
              cmd_device("Second", host::AudioSignal::silence()), u8});
  // Five seconds is long enough for the first test to be still running when the second one takes
  // over.
  ASSERT_EQ(*invoke("start_microphone_test", R"({"device":"First","durationMs":5000})"), "null");
  // A level event proves that the first worker has its device open; without this wait the second
  // start might overtake it.
  ASSERT_TRUE(wait_for(kMicTestLevelEvent));
  ASSERT_EQ(*invoke("start_microphone_test", R"({"device":"Second","durationMs":500})"), "null");
  ASSERT_TRUE(wait_for(kMicTestResultEvent));
  // The first worker has stopped by now: the counter moved on before the
  // second test opened its device, and it looks at each tick.
  const auto results = payloads(kMicTestResultEvent);
  // Had the first worker reported as well, there would be two results, or one labelled "First".
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["device_label"], "Second");
  EXPECT_FALSE(results[0]["has_audio"].get<bool>());
  // Silence is a valid result with a peak of zero and no audio, and not an error.
  EXPECT_EQ(results[0]["peak"], 0.0);
  EXPECT_TRUE(payloads(kMicTestErrorEvent).empty());

  // A failing worker reports its error, once.
  ASSERT_EQ(*invoke("start_microphone_test", R"({"device":"Old Mic"})"), "null");
  ASSERT_TRUE(wait_for(kMicTestErrorEvent));
  EXPECT_EQ(payloads(kMicTestErrorEvent), (std::vector<Json>{"Unsupported sample format for mic test: U8"}));
  // The one result is still that of the second test, so a failed worker sends an error and no
  // result besides.
  EXPECT_EQ(payloads(kMicTestResultEvent).size(), 1u);
}

TEST_F(AudioCommandsTest, ACancelCutsTheCommandsTestShort) {
  start_with({cmd_device("Desk Mic", host::AudioSignal::tone(440, 0.5), true)});
  // test_microphone answers only when the measurement ends, so it runs on a thread of its own
  // while this one cancels it.
  auto answer = std::async(std::launch::async, [&] { return invoke("test_microphone", R"({"durationMs":5000})"); });
  // Cancelling before the test has begun would cut nothing short, hence the wait for a first
  // level.
  ASSERT_TRUE(wait_for(kMicTestLevelEvent));
  ASSERT_EQ(*invoke("cancel_microphone_test"), "null");
  auto r = answer.get();
  // A cancelled test is no failure: it answers with what it had measured so far.
  ASSERT_TRUE(r) << r.error().message;
  const auto j = nlohmann::ordered_json::parse(*r);
  EXPECT_GT(j["samples"].get<std::uint64_t>(), 0u);
  EXPECT_LT(j["duration_ms"].get<std::uint64_t>(), 5000u);
  // One step for the test and one for the cancel. The running test notices that the counter moved
  // on and stops.
  EXPECT_EQ(audio->mic_test_generation.load(), 2u);
}

TEST_F(AudioCommandsTest, AWorkerThatCannotStartIsAnError) {
  commands::DispatcherOptions o;
  // Takes the place of the real thread start and always fails, as a system that has run out of
  // threads would.
  o.start_thread = [](std::string, std::size_t, core::ThreadBody) -> core::Result<core::StackThread> {
    return core::fail(core::ErrorKind::Unavailable, "Resource temporarily unavailable (os error 11)");
  };
  start_with({cmd_device("Desk Mic", host::AudioSignal::silence(), true)}, std::move(o));
  auto r = invoke("start_microphone_test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to start mic test thread: Resource temporarily unavailable (os error 11)");
  // The counter had already moved when the thread was refused, so an older test would have been
  // ended all the same.
  EXPECT_EQ(audio->mic_test_generation.load(), 1u);
}

TEST_F(AudioCommandsTest, DeviceCommands) {
  start_with({cmd_device("b", host::AudioSignal::silence()), cmd_device("A", host::AudioSignal::silence()),
              cmd_device("c", host::AudioSignal::silence(), true)});
  // The plain lists keep the order in which the devices were given.
  EXPECT_EQ(*invoke("list_audio_devices"), R"(["b","A","c"])");
  EXPECT_EQ(*invoke("probe_microphone_devices"), R"(["b","A","c"])");
  const auto detailed = Json::parse(*invoke("list_audio_devices_detailed"));
  ASSERT_EQ(detailed.size(), 3u);
  // The detailed list puts the default device first and the others after it by name, so c comes
  // before A and b.
  EXPECT_EQ(detailed[0]["id"], "c");
  EXPECT_TRUE(detailed[0]["is_default"].get<bool>());
  EXPECT_EQ(detailed[1]["id"], "A");
  EXPECT_EQ(detailed[2]["id"], "b");

  EXPECT_EQ(*invoke("set_default_audio_source", R"({"name":"A"})"), "null");
  // Without its argument the command fails instead of falling back to some device.
  EXPECT_FALSE(invoke("set_default_audio_source"));
  EXPECT_EQ(*invoke("request_microphone_permission", R"({"prompt":true})"),
            R"({"platform":"windows","granted":true,"status":"authorized","guidance":""})");
  EXPECT_FALSE(invoke("request_microphone_permission"));

  // From here on, listing the devices fails. The two list commands then answer with an empty list,
  // and only the probe passes the reason on.
  audio->devices->set_enumeration_error("the audio service stopped");
  EXPECT_EQ(*invoke("list_audio_devices"), "[]");
  EXPECT_EQ(*invoke("list_audio_devices_detailed"), "[]");
  auto probe = invoke("probe_microphone_devices");
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message, "A backend-specific error has occurred: the audio service stopped");
}

// The arms answer the front end's bridge like any other command.
TEST_F(AudioCommandsTest, ReachableThroughTheBridge) {
  start_with({cmd_device("Desk Mic", host::AudioSignal::silence(), true)});
  test::TempDir runtime;
  host::BridgeOptions o;
  // A temporary runtime folder keeps the bridge's files apart from those of an installed program.
  o.runtime_dir = runtime.path();
  auto bridge = host::Bridge::start(h(), std::move(o));
  ASSERT_TRUE(bridge) << bridge.error().message;
  auto client = core::HttpClient::create();
  ASSERT_TRUE(client);
  core::HttpRequest req;
  req.method = "POST";
  req.url = (*bridge)->origin() + "/invoke/list_audio_devices_detailed";
  // Token and origin are asked of the bridge itself, as they are known only once it runs.
  req.headers.set("Authorization", "Bearer " + (*bridge)->token());
  req.headers.set("Origin", (*bridge)->origin());
  req.headers.set("X-Quelby-Window", "main");
  req.headers.set("Content-Type", "application/json");
  req.body = "{}";
  auto r = client->send(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  // The bridge wraps the command's answer in an object under "ok". The whole body is compared, so
  // field names and their order count too.
  EXPECT_EQ(r->body, R"({"ok":[{"id":"Desk Mic","label":"Desk Mic","is_default":true,"is_loopback":false}]})");
}

// A stand-in engine that records what it was asked.
struct FakeEngine {
  // Guards the records below, because the hooks may run on a thread other than the one that checks
  // them.
  std::mutex mu;
  std::vector<std::string> loads;
  std::string language;
  std::optional<std::string> prompt;
  std::size_t samples = 0;
  std::optional<std::string> load_error, transcribe_error;

  // The hooks hold a pointer to this object, so it must stay alive and in place for as long as a
  // command may call them.
  LocalTranscriber transcriber() {
    LocalTranscriber t;
    // Only "base" counts as downloaded; it is also the model the default settings name.
    t.model_downloaded = [](const std::string& model) { return model == "base"; };
    t.load = [this](const std::string& model) -> core::Status {
      std::lock_guard lock(mu);
      loads.push_back(model);
      if (load_error) return core::fail(core::ErrorKind::Io, *load_error);
      return core::ok();
    };
    t.transcribe = [this](std::span<const float> s, const std::string& lang,
                          const std::optional<std::string>& p) -> core::Result<std::string> {
      std::lock_guard lock(mu);
      // The arguments are noted before the failure is looked at, so they can be read after a
      // failed call too.
      samples = s.size();
      language = lang;
      prompt = p;
      if (transcribe_error) return core::fail(core::ErrorKind::Internal, *transcribe_error);
      // The blanks and the line break are there on purpose: the tests expect "hello world", so the
      // pipeline has to trim the text.
      return std::string("  hello world \n");
    };
    return t;
  }
};

host::AudioDevice mic_16k(bool silent = false) {
  auto d = cmd_device("USB Mic", silent ? host::AudioSignal::silence() : host::AudioSignal::tone(440, 0.3), true);
  // Replaces the stereo 48000 Hz setup with mono at 16000 Hz, where 160 frames again make 10 ms.
  d.config = {1, 16000, host::SampleFormat::I16};
  d.block_frames = 160;
  return d;
}

class PipelineTest : public AudioCommandsTest {
protected:
  // Shortens the recording for every pipeline test; one that needs longer sets its own time in its
  // body, which runs after SetUp.
  void SetUp() override { services->pipeline_record_time = std::chrono::milliseconds(200); }
  // Not called by default, because one test needs the services as they are without an engine.
  void use_engine() { services->transcriber = engine.transcriber(); }
  FakeEngine engine;
};

TEST_F(PipelineTest, RecordsTranscribesAndReports) {
  use_engine();
  start_with({mic_16k()});
  auto r = invoke("test_recording_pipeline");
  ASSERT_TRUE(r) << r.error().message;
  const auto j = nlohmann::ordered_json::parse(*r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "text", "audio_samples", "record_ms", "transcribe_ms",
                                            "total_ms", "model"}));
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(j["text"], "hello world");
  EXPECT_EQ(j["model"], "base");
  EXPECT_GT(j["audio_samples"].get<std::uint64_t>(), 0u);
  // The recording was set to 200 ms, so the time reported can be more but not less.
  EXPECT_GE(j["record_ms"].get<std::uint64_t>(), 200u);
  EXPECT_GE(j["total_ms"].get<std::uint64_t>(), j["record_ms"].get<std::uint64_t>());
  // The completion event carries only success and text, fewer fields than the command's answer.
  EXPECT_EQ(payloads(kPipelineTestCompleteEvent), (std::vector<Json>{{{"success", true}, {"text", "hello world"}}}));
  EXPECT_FALSE(audio->capture.recording->load());
  std::lock_guard lock(engine.mu);
  // The engine received exactly as many samples as the answer reports, so none were lost between
  // recording and transcription.
  EXPECT_EQ(engine.samples, j["audio_samples"].get<std::size_t>());
  EXPECT_EQ(engine.language, "en") << "the default language";
  // With no prompt in the settings the engine gets none at all, and not an empty string.
  EXPECT_FALSE(engine.prompt);
}

TEST_F(PipelineTest, LanguageAndPromptComeFromTheSettings) {
  use_engine();
  start_with({mic_16k()});
  // An empty language becomes "en", while "auto" and "de" reach the engine unchanged.
  for (auto [language, expected] : {std::pair{"", "en"}, std::pair{"auto", "auto"}, std::pair{"de", "de"}}) {
    {
      // The lock has a block of its own, so that it is released before the command reads the same
      // settings.
      std::lock_guard lock(settings->mutex);
      settings->value.language = language;
      settings->value.whisper_initial_prompt = "Quelby, Kanban";
    }
    ASSERT_TRUE(invoke("test_recording_pipeline"));
    // Taken after the command has returned and released at the end of each round; held any longer
    // it would block the engine's hooks in the next one.
    std::lock_guard lock(engine.mu);
    EXPECT_EQ(engine.language, expected);
    EXPECT_EQ(engine.prompt, "Quelby, Kanban");
  }
}

TEST_F(PipelineTest, Failures) {
  start_with({mic_16k()});
  // No engine, so no model: nothing is recorded.
  auto none = invoke("test_recording_pipeline");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Model 'base' is not downloaded. Please download it first.");
  // The session counter is still zero: the model is checked before a capture session begins.
  EXPECT_EQ(audio->capture.session_counter->load(), 0u);
  EXPECT_FALSE(audio->capture.recording->load()) << "the reservation is released";

  use_engine();
  engine.load_error = "bad magic";
  auto load = invoke("test_recording_pipeline");
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().message, "Failed to load model: bad magic");
  // Cleared so that the next call gets past loading and reaches the transcription error.
  engine.load_error.reset();
  engine.transcribe_error = "decoder failed";
  auto transcribe = invoke("test_recording_pipeline");
  ASSERT_FALSE(transcribe);
  EXPECT_EQ(transcribe.error().message, "Transcription failed: decoder failed");

  audio->capture.recording->store(true);
  auto busy = invoke("test_recording_pipeline");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "A recording session is already active.");
  // None of the four failures sent the completion event; a listener hears only of successes.
  EXPECT_TRUE(payloads(kPipelineTestCompleteEvent).empty());
}

TEST_F(PipelineTest, NoDevice) {
  use_engine();
  // An empty device list lets the model check pass and the recording fail, and the flag must be
  // released on that path too.
  start_with({});
  auto r = invoke("test_recording_pipeline");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Recording failed: No input device found");
  EXPECT_FALSE(audio->capture.recording->load());
}

// Two tests at once: the capture is reserved by the first step, so exactly
// one of them records.
TEST_F(PipelineTest, TwoAtOnceOneIsRefused) {
  use_engine();
  // A full second makes the two runs overlap. With the usual 200 ms the first could be over before
  // the second begins, and both would succeed.
  services->pipeline_record_time = std::chrono::milliseconds(1000);
  start_with({mic_16k()});
  // Holds both threads until it is opened, so that neither has a head start from being created
  // first.
  test::Gate go;
  auto run = [&] {
    go.wait();
    return invoke("test_recording_pipeline");
  };
  auto a = std::async(std::launch::async, run);
  auto b = std::async(std::launch::async, run);
  go.open();
  auto ra = a.get();
  auto rb = b.get();
  // One has a value and the other an error; which of them wins is left open.
  ASSERT_NE(ra.has_value(), rb.has_value());
  const auto& refused = ra ? rb : ra;
  EXPECT_EQ(refused.error().message, "A recording session is already active.");
  // One session in all: the refused call never began a capture.
  EXPECT_EQ(audio->capture.session_counter->load(), 1u);
}

}  // namespace
}  // namespace quelby::audio
