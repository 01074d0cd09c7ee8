// A capture from the hotkey to the transcription result, on a running shell
// with simulated microphones, the simulated desktop's hotkeys and the
// in-process Whisper engine on a generated model.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "audio/audio_state.h"
#include "commands/dispatch.h"
#include "core/process.h"
#include "dictation/capture_shell.h"
#include "dictation/capture_types.h"
#include "dictation/dictation_commands.h"
#include "dictation/dictation_services.h"
#include "dictation/dictation_state.h"
#include "dictation/hotkeys/hotkey_actions.h"
#include "host/audio.h"
#include "host/win32.h"
#include "input/app_classifier.h"
#include "input/hotkey_backend.h"
#include "input/input_state.h"
#include "meeting/meeting_state.h"
#include "settings/settings_state.h"
#include "stt_local/stt_local_state.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/whisper_test_models.h"

namespace quelby::dictation {
namespace {

namespace w = host::win32;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::string_view kScript = "Hello from the capture test.";

host::AudioDevice pipeline_mic(host::AudioSignal signal, std::uint32_t rate = 16000) {
  host::AudioDevice d;
  d.id = "mic";
  d.name = "Test Mic";
  d.is_default = true;
  d.config = {1, rate, host::SampleFormat::F32};
  // A hundredth of the rate makes each block 10 ms long: 160 frames at the default 16000.
  d.block_frames = rate / 100;
  d.signal = std::move(signal);
  return d;
}

// Splits at every character that is neither a letter, a digit nor an apostrophe, and lower-cases
// the rest, so "Don't stop." gives "don't" and "stop". Case and punctuation therefore never count
// as word errors.
std::vector<std::string> pipeline_words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    // The cast matters: passing a negative char to isalnum or tolower is undefined behaviour.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
      cur.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string holds an unspecified value, so it has to be cleared before the next
      // word is collected.
      cur.clear();
    }
  }
  // A word that runs to the end of the text has no separator after it to push it out.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Word-level edit distance over the reference length.
double word_error_rate(std::string_view reference, std::string_view hypothesis) {
  const auto r = pipeline_words(reference), h = pipeline_words(hypothesis);
  std::vector<std::size_t> prev(h.size() + 1), cur(h.size() + 1);
  // Row zero of the edit table: reaching j words from an empty reference takes j insertions.
  for (std::size_t j = 0; j <= h.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= r.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= h.size(); ++j) {
      // The three choices are a dropped reference word, an added word, and a match or replacement,
      // which costs 0 or 1. Two rows are enough because a cell looks no further back than the row
      // before.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r[i - 1] == h[j - 1] ? 0 : 1)});
    }
    std::swap(prev, cur);
  }
  // The last swap left the finished row in prev. An empty reference gives 0 whatever the
  // hypothesis holds, which avoids a division by zero.
  return r.empty() ? 0.0 : static_cast<double>(prev[h.size()]) / static_cast<double>(r.size());
}

// Settings and service hooks are changed first, then start_pipeline builds the devices, the
// command dispatcher and the shell. From there a test drives the capture through invoke or hotkeys
// and reads the outcome from the recorded events, the pill and the shared state.
class CapturePipelineTest : public test_capture::CaptureShell {
protected:
  void SetUp() override {
    settings->value.stt_backend = "whisper";
    settings->value.whisper_model = "base";
    settings->value.language = "en";
    settings->value.show_overlay = true;
    settings->value.hotkey_mode = "toggle";
    settings->value.media_pause_on_record = false;
    services->snapshot_wait = 200ms;
    // No text-monitor helper in these tests.
    services->surrounding_field_snapshot = [](auto, auto, auto) { return std::optional<std::string>(); };
  }
  // The result of the wait is discarded on purpose: a session that does not settle in time does
  // not fail the test from here.
  void TearDown() override {
    backend->shutdown();
    // Let a session still running finish before the shell goes.
    (void)test::eventually(
        [&] { return current_capture_mode(h()) == CaptureMode::Idle && !capture_running(h()) && pill_idle(); });
  }

  // Call it once the test has set up its settings and hooks, and before any use of invoke, which
  // needs the dispatcher connected here. The pace is a multiple of real time: at 4.0, two seconds
  // of audio arrive in half a second.
  void start_pipeline(host::AudioDevice mic, double pace = 1.0) {
    host::AudioSystemOptions o;
    o.capture_devices = {std::move(mic)};
    o.pace = pace;
    audio->devices = std::make_shared<host::AudioSystem>(std::move(o));
    // The input state and the hotkey backend must share one held-trigger object; with two, a key
    // seen by one would be unknown to the other.
    input->held_trigger_vk = backend->held_trigger_vk();
    input->hotkey_backend = backend;
    commands::ArmRegistry arms;
    register_dictation_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms));
    // Connecting the handler while the shell is being built lets invoke take the same command
    // route as the front end, with JSON text in both directions.
    start_capture_shell([&](host::ShellBuilder& b) { b.invoke_handler(dispatcher->handler()); });
  }

  core::Result<std::string> invoke(std::string_view command, std::string_view args = "{}") {
    return h().invoke(command, args, "main");
  }
  // Counts the samples captured so far. The lock is needed because the recorder fills this buffer
  // while the test polls it. At 16 kHz, 8000 samples are half a second.
  std::size_t buffered() const {
    std::lock_guard lock(audio->capture.buffer->mutex);
    return audio->capture.buffer->value.size();
  }
  // All three fields must match, so a pill that is idle in kind but still shows another mode or
  // label does not count.
  bool pill_idle() {
    const Json s = pill();
    return s["kind"] == "idle" && s["mode"] == "idle" && s["label"] == "Click to record";
  }
  // The end every failed capture reaches: Idle, nothing recording, the pill idle.
  void expect_back_to_idle() {
    EXPECT_TRUE(test::eventually([&] { return pill_idle(); })) << pill().dump();
    // Waiting for the pill comes first, and these two are then checked without waiting: by the
    // time the pill shows idle, the mode and the recording flag must already be reset.
    EXPECT_EQ(current_capture_mode(h()), CaptureMode::Idle);
    EXPECT_FALSE(recording());
  }

  // Needs the espeak-ng and sox programs on the machine. EXPECT is used because the fatal ASSERT
  // macros cannot appear in a function that returns a value. After a failure the path is still
  // returned, and the caller finds out when it reads the file.
  std::filesystem::path speak(const std::string& text) {
    const auto wav = tmp / "speech.wav";
    core::ProcessOptions o;
    o.argv = {"espeak-ng", "-w", wav.string(), text};
    auto espeak = core::Process::spawn(o);
    EXPECT_TRUE(espeak) << espeak.error().message;
    if (espeak) {
      EXPECT_TRUE(espeak->wait());
    }
    // At 16 kHz, as the recogniser takes it: the test needs no resampling.
    const auto wav16 = tmp / "speech16.wav";
    // The same options object is used again; just the command line changes. The first program has
    // been waited for, so its file is complete when sox opens it.
    o.argv = {"sox", wav.string(), "-r", "16000", wav16.string()};
    auto sox = core::Process::spawn(o);
    EXPECT_TRUE(sox) << sox.error().message;
    if (sox) {
      EXPECT_TRUE(sox->wait());
    }
    return wav16;
  }

  test::TempDir tmp;
  test::WhisperModelsHome home;
  // The desktop comes from the base fixture, which is constructed before this initialiser runs.
  // Backend and test thus work on the same simulated desktop.
  std::shared_ptr<input::HotkeyBackend> backend =
      std::make_shared<input::HotkeyBackend>(desktop, std::make_shared<input::HeldTriggerVk>(0));
  std::shared_ptr<commands::Dispatcher> dispatcher;
};

// espeak-ng speech on the microphone, a hold-mode hotkey pressed and released
// on the desktop, Whisper in process: the engine's text is the result. With a
// real model (QUELBY_TEST_WHISPER_MODEL) the words must match what was said,
// at a word error rate of at most 0.25.
TEST_F(CapturePipelineTest, AHotkeyPressAndReleaseTranscribesTheSpeechOnTheMicrophone) {
  const std::string spoken = "please send the quarterly report to the finance team";
  const char* real = std::getenv("QUELBY_TEST_WHISPER_MODEL");
  // A variable that is set but empty counts as not set.
  const bool real_model = real && *real;
  // The scripted model yields kScript rather than the spoken words, which is why the two branches
  // below compare against different texts.
  home.install("base", real_model ? std::filesystem::path(real) : test::scripted_whisper_model(std::string(kScript)));
  const auto wav = speak(spoken);
  auto speech = host::read_wav_first_channel(wav);
  ASSERT_TRUE(speech) << speech.error().message;
  settings->value.hotkey_mode = "hold";
  settings->value.hotkey = "Ctrl+Shift+D";
  // The microphone runs at the file's own rate, so the number of buffered samples can be compared
  // directly with the length of the file.
  start_pipeline(pipeline_mic(host::AudioSignal::wav(wav), speech->sample_rate), 4.0);
  const auto notepad = desktop->open_app({"C:\\Windows\\notepad.exe", "Notepad"});
  ASSERT_NE(notepad, 0u);
  (void)backend->hotkey_post_update(0, "Ctrl+Shift+D");
  backend->hotkey_backend_start(std::make_shared<HotkeyActionHandler>(h()));
  // Registration happens after the start call returns. Keys pressed before it is complete would
  // not trigger anything.
  ASSERT_TRUE(test::eventually([&] { return desktop->registered_hotkeys().size() == 1; }));

  desktop->key_down(w::VK_LCONTROL);
  desktop->key_down(w::VK_LSHIFT);
  // The modifiers are already down, so this key completes the shortcut and starts the capture.
  desktop->key_down('D');
  ASSERT_TRUE(test::eventually([&] { return recording(); }));
  EXPECT_EQ(dictation->pre_recording_app.get(), "Notepad");
  EXPECT_TRUE(test::eventually([&] { return pill()["label"] == "Listening"; }));
  // Hold the key until the whole utterance reached the recorder.
  ASSERT_TRUE(test::eventually([&] { return buffered() >= speech->first_channel.size(); }, 30s));
  // The main key goes up first. In hold mode its release ends the recording, while the modifiers
  // are still down.
  desktop->key_up('D');
  desktop->key_up(w::VK_LSHIFT);
  desktop->key_up(w::VK_LCONTROL);

  // The engine's decode of its 30 s window takes a while on a busy machine.
  ASSERT_TRUE(test::eventually([&] { return !payloads("transcription-done").empty(); }, 120s)) << (payloads("transcription-error").empty()
                                                       ? std::string("no error")
                                                       : payloads("transcription-error")[0].dump());
  // Taken from the event payload, that is, the text as the front end receives it.
  const std::string text = payloads("transcription-done")[0].get<std::string>();
  if (real_model) {
    // The sentence has nine words: two errors give 0.22 and pass, three give 0.33 and fail.
    EXPECT_LE(word_error_rate(spoken, text), 0.25) << text;
  } else {
    EXPECT_EQ(text, kScript);
  }
  EXPECT_TRUE(payloads("transcription-error").empty());
  // Comparing the whole list also rules out a second start or a repeated stop event.
  EXPECT_EQ(payloads("recording-state"), (std::vector<Json>{true, false}));
  // The timestamp shows that the in-process engine did the work and the text did not come by
  // another route.
  EXPECT_TRUE(stt->whisper_last_used.get().has_value());
  expect_back_to_idle();
}

// Each bad input ends with the capture Idle and the pill back to idle.
TEST_F(CapturePipelineTest, SilenceOnlyEndsWithNoSpeechDetected) {
  start_pipeline(pipeline_mic(host::AudioSignal::silence()));
  ASSERT_TRUE(invoke("start_recording"));
  ASSERT_TRUE(recording());
  // A second start while one runs must be refused with a message and leave the running capture
  // alone; the stop below still works on it.
  auto again = invoke("start_recording");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Another recording is already active.");
  // 3200 samples are 0.2 s at 16 kHz, so the stop finds real but silent audio and not an empty
  // buffer.
  ASSERT_TRUE(test::eventually([&] { return buffered() >= 3200; }));
  auto stopped = invoke("stop_recording_and_transcribe");
  ASSERT_TRUE(stopped);
  // The inner quotes belong to the value: a command's answer is JSON text, and this one is a JSON
  // string.
  EXPECT_EQ(*stopped, "\"Stopping dictation\"");
  ASSERT_TRUE(wait_for("transcription-error"));
  EXPECT_EQ(payloads("transcription-error")[0], "No speech detected");
  EXPECT_TRUE(payloads("transcription-done").empty());
  expect_back_to_idle();
  // With the capture back at Idle there is no session to stop, so the command fails instead of
  // reporting a second result.
  auto late = invoke("stop_recording_and_transcribe");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Dictation is not the active recording session.");
}

TEST_F(CapturePipelineTest, AMicrophoneThatFailsToOpenIsReportedAndNothingElseStarts) {
  auto mic = pipeline_mic(host::AudioSignal::silence());
  // The fault makes the simulated device fail when it is started, not when it is listed.
  mic.faults.start_error = "device is busy";
  start_pipeline(std::move(mic));
  ASSERT_TRUE(invoke("start_recording"));  // null: the start reports on the pill
  ASSERT_TRUE(wait_for("transcription-error"));
  EXPECT_NE(payloads("transcription-error")[0].get<std::string>().find("Mic error: "), std::string::npos);
  // No recording event at all: the front end must not see a true that no real recording backs.
  EXPECT_TRUE(payloads("recording-state").empty());
  expect_back_to_idle();
  // The mode went back to Idle, so the next start is not refused.
  EXPECT_TRUE(invoke("start_recording"));
  // The count of 2 asks for another error event after the first; without it the old one would
  // satisfy the wait at once.
  ASSERT_TRUE(wait_for("transcription-error", 2));
}

TEST_F(CapturePipelineTest, AFailingEngineIsReportedWithItsOwnText) {
  // No model file installed: the engine's load fails.
  start_pipeline(pipeline_mic(host::AudioSignal::tone(300, 0.3)));
  ASSERT_TRUE(invoke("start_recording"));
  ASSERT_TRUE(test::eventually([&] { return buffered() >= 8000; }));
  ASSERT_TRUE(invoke("stop_recording_and_transcribe"));
  ASSERT_TRUE(wait_for("transcription-error"));
  EXPECT_NE(payloads("transcription-error")[0].get<std::string>().find("not found"), std::string::npos)
      << payloads("transcription-error")[0];
  // The busy state must be ended on the failure path too, or the front end would go on showing a
  // transcription.
  EXPECT_EQ(payloads("transcribing"), (std::vector<Json>{true, false}));
  expect_back_to_idle();
}

TEST_F(CapturePipelineTest, TenMinutesOfSpeechReachTheEngineWhole) {
  std::atomic<std::size_t> heard{0};
  // Returning a text here answers the capture before the in-process engine is needed, so no model
  // is installed. The sample count is atomic because the hook runs outside the test's thread.
  services->cuda_server_transcribe = [&](const stt_local::DecodeOptions&, std::span<const float> samples,
                                         const std::optional<std::string>&) {
    heard = samples.size();
    return std::optional<std::string>("a long talk");
  };
  // Ten minutes of loud audio, delivered at 400 times real time; the
  // ten-minute auto-stop values keep the recorder going.
  settings->value.auto_stop_enabled = false;
  auto mic = pipeline_mic(host::AudioSignal::tone(220, 0.4));
  // At 400 times real time a block of 4000 frames is due every 0.6 ms. The default 160 frames
  // would be due every 0.025 ms, far too often to deliver steadily.
  mic.block_frames = 4000;
  start_pipeline(std::move(mic), 400.0);
  ASSERT_TRUE(invoke("start_recording"));
  // Ten minutes at 16 kHz are 9,600,000 samples, which take about 1.5 s at this pace; the 60 s
  // limit leaves room for a slow machine.
  ASSERT_TRUE(test::eventually([&] { return buffered() >= 600u * 16000; }, 60s));
  ASSERT_TRUE(invoke("stop_recording_and_transcribe"));
  ASSERT_TRUE(wait_for("transcription-done"));
  EXPECT_EQ(payloads("transcription-done")[0], "a long talk");
  // At least, not exactly: audio keeps arriving between the check of the buffer and the stop.
  EXPECT_GE(heard.load(), 600u * 16000);
}

TEST_F(CapturePipelineTest, AHoldReleaseBeforeTheMicrophoneOpenedStopsTheCaptureOnceItRuns) {
  settings->value.hotkey_mode = "hold";
  start_pipeline(pipeline_mic(host::AudioSignal::silence()));
  // The release is handled before the press's start reached the recorder.
  on_hotkey_release(h(), "dictation");
  // Nothing after this line asks for a stop. The capture can end only because the earlier release
  // was remembered and applied once the recording ran.
  on_hotkey_press(h(), "dictation");
  ASSERT_TRUE(wait_for("transcription-error"));
  EXPECT_EQ(payloads("transcription-error")[0], "Keep holding the shortcut while you speak");
  expect_back_to_idle();
}

TEST_F(CapturePipelineTest, TwoPressesAtOnceStartOneCapture) {
  start_pipeline(pipeline_mic(host::AudioSignal::silence()));
  // Neither thread passes the barrier until both have reached it, so the two presses overlap as
  // closely as possible.
  std::barrier sync(2);
  auto press = [&] {
    sync.arrive_and_wait();
    on_hotkey_press(h(), "dictation");
  };
  std::jthread a(press), b(press);
  // Both presses must have returned before the state is checked, and the barrier must outlive both
  // threads.
  a.join();
  b.join();
  ASSERT_TRUE(recording());
  // The missing false matters as much as the single true: in toggle mode the losing press must not
  // be taken as the one that stops the recording.
  EXPECT_EQ(payloads("recording-state"), (std::vector<Json>{true}));
  stop_recording_and_transcribe(h());
  ASSERT_TRUE(wait_for("transcription-error"));
  EXPECT_EQ(payloads("recording-state"), (std::vector<Json>{true, false}));
  expect_back_to_idle();
}

TEST_F(CapturePipelineTest, TheCommandHotkeyDuringADictationDropsItAndStartsCommandMode) {
  std::atomic<int> engine_calls{0};
  // Counts any attempt to transcribe, so the test can show that the dropped audio never got this
  // far.
  services->cuda_server_transcribe = [&](auto&, auto, auto&) {
    ++engine_calls;
    return std::optional<std::string>("typed");
  };
  start_pipeline(pipeline_mic(host::AudioSignal::tone(300, 0.3)));
  // Action 0 starts a dictation and action 1, further down, starts command mode.
  dispatch_hotkey_action(h(), 0);
  ASSERT_TRUE(recording());
  dispatch_hotkey_action(h(), 1);
  // Command mode's own start ran: with no language model route in this
  // shell it refuses on the pill and gives the capture back.
  const auto refused = [&] {
    // Searches all pill states sent so far and not the current one, since the error may already
    // have given way to idle.
    for (const auto& p : payloads("overlay-state")) {
      if (p["mode"] == "command" && p["kind"] == "error") return true;
    }
    return false;
  };
  ASSERT_TRUE(test::eventually(refused)) << pill().dump();
  ASSERT_TRUE(test::eventually([&] { return dictation->capture->phase() == CapturePhase::Idle; }));
  // Dropping is neither a result nor a failure: no engine call, no error event and no transcript.
  EXPECT_EQ(engine_calls.load(), 0);
  EXPECT_TRUE(payloads("transcription-error").empty());
  EXPECT_TRUE(payloads("transcription-done").empty());
  // The dropped dictation left nothing behind.
  EXPECT_FALSE(dictation->capture->discarding());
}

TEST_F(CapturePipelineTest, ParakeetAsksForItsModelThenRunsOnAWavWithHotWordsAndReportsTheCpuFallback) {
  settings->value.stt_backend = "parakeet";
  settings->value.user_vocabulary = {"Kubernetes"};
  settings->value.parakeet_gpu_device = 1;
  struct Seen {
    std::string wav, hotwords, provider;
    // A start value other than the expected 1, so a hook that was never called cannot pass the
    // check.
    int device = -2;
    bool wav_was_there = false;
  };
  std::mutex mu;
  Seen seen;
  // The hook takes notes while the run is in progress, because the files it is given may be gone
  // afterwards. The hot words arrive as the path of a file, so their content has to be read here.
  services->parakeet_transcribe = [&](const std::string& wav, const std::string&, const std::string& provider,
                                      int device, const std::optional<std::string>& hotwords)
      -> core::Result<ParakeetAnswer> {
    std::lock_guard lock(mu);
    seen.wav = wav;
    seen.wav_was_there = std::filesystem::exists(wav);
    seen.provider = provider;
    seen.device = device;
    if (hotwords) {
      std::ifstream in(*hotwords);
      std::getline(in, seen.hotwords);
    }
    // The true reports that the run fell back to the CPU, which leads to the event and the counter
    // checked below.
    return ParakeetAnswer{"parakeet words", true};
  };
  start_pipeline(pipeline_mic(host::AudioSignal::tone(300, 0.3)));
  // A failed ASSERT inside a lambda leaves just the lambda; the test body carries on and then
  // fails at its next wait.
  auto capture = [&] {
    ASSERT_TRUE(invoke("start_recording"));
    ASSERT_TRUE(test::eventually([&] { return buffered() >= 8000; }));
    ASSERT_TRUE(invoke("stop_recording_and_transcribe"));
  };
  capture();
  ASSERT_TRUE(wait_for("transcription-error"));
  EXPECT_EQ(payloads("transcription-error")[0],
            "Parakeet model 'parakeet-tdt-0.6b-v3' is not downloaded yet. Open Settings and download it first.");
  // The error event can arrive before the capture has been given back, and a start made too early
  // would be refused.
  ASSERT_TRUE(test::eventually([&] { return current_capture_mode(h()) == CaptureMode::Idle && !recording(); }));

  const auto dir = home.app_dir() / "models" / "parakeet" / "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8";
  std::filesystem::create_directories(dir);
  // One letter per file will do: the stage looks for the files, and the replaced engine never
  // loads them.
  for (const char* f : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}) {
    std::ofstream(dir / f) << "x";
  }
  capture();
  ASSERT_TRUE(wait_for("transcription-done"));
  EXPECT_EQ(payloads("transcription-done")[0], "parakeet words");
  EXPECT_EQ(payloads("stt-gpu-fallback"),
            (std::vector<Json>{"Acceleration unavailable. Switched to CPU transcription for this recording."}));
  EXPECT_EQ(stt->gpu_fallback_count.load(), 1u);
  std::lock_guard lock(mu);
  EXPECT_TRUE(seen.wav_was_there);
  EXPECT_FALSE(std::filesystem::exists(seen.wav));  // deleted after the run
  EXPECT_EQ(seen.hotwords, "Kubernetes");
  EXPECT_EQ(seen.device, 1);
  EXPECT_TRUE(seen.provider == "cpu" || seen.provider == "cuda") << seen.provider;
}

// The cloud streaming transcript, and the fall-backs to the batch upload
// (which, with no cloud service in this shell, asks for a sign-in).
TEST_F(CapturePipelineTest, AStreamedTranscriptIsUsedAndAFailedStreamFallsBackToBatch) {
  struct Case {
    const char* label;
    std::function<void(std::stop_token, StreamingHandle::Deliver)> body;
    bool streamed;
  };
  // A transcript of spaces counts as none. The last body blocks until it is asked to stop, so
  // there the limit on the wait has to end it.
  const std::vector<Case> cases = {
      {"delivered", [](std::stop_token, auto deliver) { deliver(std::string("streamed words")); }, true},
      {"only spaces", [](std::stop_token, auto deliver) { deliver(std::string("   ")); }, false},
      {"error", [](std::stop_token, auto deliver) { deliver(core::fail(core::ErrorKind::Network, "gone")); }, false},
      {"closed without a result", [](std::stop_token, auto) {}, false},
      {"never answers", [](std::stop_token stop, auto) { core::wait_for_stop(stop); }, false},
  };
  settings->value.stt_backend = "cloud";
  settings->value.cloud_stt_enabled = true;
  settings->value.cloud_user_email = "user@example.com";
  // Bounds the wait for a stream that never answers; a long limit would slow that case down for
  // nothing.
  services->streaming_wait = 100ms;
  services->cloud_secret_get = [](const std::string&) { return std::optional<std::string>("token"); };
  test::LogCapture logs;
  start_pipeline(pipeline_mic(host::AudioSignal::tone(300, 0.3)));
  // Events pile up over the cases because they share one shell. Waiting for the next number keeps
  // an earlier case's event from being taken for this one's.
  std::size_t done = 0, failed = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(invoke("start_recording")) << cases[i].label;
    // This shell has no streaming service: the start tried one and went on
    // without. The capture's session then finds the scripted one.
    EXPECT_EQ(logs.count("cloud streaming not started: cloud streaming is not set up"), i + 1) << cases[i].label;
    auto handle = StreamingHandle::spawn("test-stream", cases[i].body);
    ASSERT_TRUE(handle) << handle.error().message;
    // Has to follow the start and precede the stop: the stop looks for a session here, and takes
    // the audio to the batch route if the session yields no text.
    dictation->streaming_session.put(std::move(*handle));
    ASSERT_TRUE(test::eventually([&] { return buffered() >= 8000; }));
    ASSERT_TRUE(invoke("stop_recording_and_transcribe"));
    if (cases[i].streamed) {
      ASSERT_TRUE(wait_for("transcription-done", ++done)) << cases[i].label;
      EXPECT_EQ(payloads("transcription-done").back(), "streamed words") << cases[i].label;
    } else {
      ASSERT_TRUE(wait_for("transcription-error", ++failed)) << cases[i].label;
      // Searching backwards from position 0 can match nowhere else, so this tests for a prefix.
      EXPECT_EQ(payloads("transcription-error").back().get<std::string>().rfind("cloud_signin_required", 0), 0u)
          << cases[i].label << ": " << payloads("transcription-error").back();
    }
    ASSERT_TRUE(test::eventually([&] { return current_capture_mode(h()) == CaptureMode::Idle && !recording(); }));
  }
}

}  // namespace
}  // namespace quelby::dictation
