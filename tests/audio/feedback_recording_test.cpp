// The feedback recording and the onboarding try-out: the trailing-silence
// trim, the worker on prepared recordings with stand-in engines, and the
// start and stop commands on the simulated microphone.
#include "audio/feedback_recording.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_commands.h"
#include "audio/audio_services.h"
#include "audio/audio_state.h"
#include "commands/dispatch.h"
#include "core/text.h"
#include "settings/settings_state.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::audio {
namespace {

using Json = nlohmann::json;

// `n` samples of +a, -a, +a, ...: centred RMS exactly a (for even runs).
std::vector<float> fb_alternating(std::size_t n, float a) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = (i % 2 == 0) ? a : -a;
  return v;
}

std::vector<float> fb_concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// kept is a length from the start of the recording: trimming only ever removes the tail. gate is
// the energy threshold handed to the trim.
struct TrimCase {
  const char* name;
  std::vector<float> samples;
  float gate;
  std::size_t kept;
};

TEST(FeedbackAutoStop, TheSilenceSettingSaturatesAtThirtyTwoBits) {
  settings::AppSettings s = settings::app_settings_default();
  s.auto_stop_enabled = true;
  // The setting has 64 bits and the config 32. A plain cast would turn 4294967296 into 0, meaning
  // no silence needed at all, so larger values stop at the maximum instead.
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {
      {1500, 1500}, {4'294'967'295ull, 4'294'967'295u}, {4'294'967'296ull, 4'294'967'295u}, {~0ull, 4'294'967'295u}};
  for (const auto& [setting, expected] : cases) {
    s.auto_stop_silence_ms = setting;
    const AutoStopConfig on = feedback_auto_stop(s);
    EXPECT_EQ(on.silence_ms, expected) << setting;
    EXPECT_EQ(on.min_speech_ms, 500u);
    EXPECT_EQ(on.no_speech_timeout_ms, 5000u);
  }
  s.auto_stop_enabled = false;
  const AutoStopConfig off = feedback_auto_stop(s);
  // Switched off, the config still exists but waits ten minutes for silence or for the first
  // speech, so it does not cut an ordinary recording short.
  EXPECT_EQ(off.silence_ms, 600'000u);
  EXPECT_EQ(off.min_speech_ms, 300u);
  EXPECT_EQ(off.no_speech_timeout_ms, 600'000u);
}

TEST(FeedbackTrim, KeepsTwoHundredMillisecondsAfterTheLastLoudBlockFromTheEnd) {
  const std::vector<float> silence_3200(3200, 0.0f);
  // The trim looks at blocks of 1600 samples, starting at the end, and stops at the first loud
  // one. It keeps 3200 samples after that block, but never more than there are: LoudToTheEnd would
  // reach 19200 and stays at 16000. If no block is loud the recording is kept whole, leaving the
  // verdict on silence to the worker.
  const TrimCase cases[] = {
      // 3200 samples or fewer are never trimmed, loud or silent.
      {"ShortSilent", silence_3200, 0.008f, 3200},
      {"ShortLoudStart", fb_concat({fb_alternating(1600, 0.3f), std::vector<float>(1600, 0.0f)}), 0.008f, 3200},
      // Speech in the first block of 16000: its end (1600) + 3200.
      {"SpeechThenSilence", fb_concat({fb_alternating(1600, 0.3f), std::vector<float>(14400, 0.0f)}), 0.008f, 4800},
      {"LoudToTheEnd", fb_alternating(16000, 0.3f), 0.008f, 16000},
      {"AllSilent", std::vector<float>(16000, 0.0f), 0.008f, 16000},
      // Blocks end at 10000, 8400, ..., 2000: the loud [400, 2000) block ends at 2000.
      {"BlocksCountFromTheEnd", fb_concat({std::vector<float>(400, 0.0f), fb_alternating(1600, 0.3f),
                                           std::vector<float>(8000, 0.0f)}),
       0.008f, 5200},
      // Loud only in the 400 samples no block covers: nothing reaches the threshold.
      {"HeadNoBlockCovers", fb_concat({fb_alternating(400, 0.3f), std::vector<float>(9600, 0.0f)}), 0.008f, 10000},
      // The floor 0.005 holds under a lower gate; a higher gate holds above it.
      {"BelowTheFloor", fb_concat({fb_alternating(1600, 0.004f), std::vector<float>(14400, 0.0f)}), 0.001f, 16000},
      {"AboveTheFloor", fb_concat({fb_alternating(1600, 0.006f), std::vector<float>(14400, 0.0f)}), 0.001f, 4800},
      {"BelowAHigherGate", fb_concat({fb_alternating(1600, 0.008f), std::vector<float>(14400, 0.0f)}), 0.01f, 16000},
      // A constant offset is silence.
      {"OffsetIsSilence", fb_concat({std::vector<float>(1600, 0.5f), std::vector<float>(14400, 0.0f)}), 0.008f, 16000},
  };
  // In the 16000-sample cases the blocks fall exactly on multiples of 1600, so the opening run
  // fills one block by itself. That is why a constant 0.5 there has no level: it never shares a
  // block with the zeros after it.
  for (const auto& c : cases) {
    EXPECT_EQ(feedback_trim_length(c.samples, c.gate), c.kept) << c.name;
  }
}

// What the stand-in engines were given.
struct FbCalls {
  std::mutex mu;
  std::vector<std::size_t> local_sizes;
  std::vector<std::size_t> cloud_wav_sizes;
  std::vector<std::string> cloud_secrets;
  std::vector<std::string> cloud_languages;
  std::vector<std::optional<std::string>> cloud_prompts;
  int claims = 0;
  int releases = 0;
};

class FeedbackWorkerTest : public test::RecordingShell {
protected:
  void SetUp() override {
    start([](host::ShellBuilder&) {});
    // Already the rate the engines get, so no conversion changes the length and the sample counts
    // can be checked exactly.
    capture.sample_rate->store(16000);
    settings.whisper_energy_gate = 0.008f;
    settings.filler_words = {"um"};
    services.claim_capture_mode = [this](const host::AppHandle&) {
      std::lock_guard lock(calls.mu);
      ++calls.claims;
      return true;
    };
    services.release_capture_mode = [this](const host::AppHandle&) {
      std::lock_guard lock(calls.mu);
      ++calls.releases;
    };
    // The answer is read through this at the moment of the call, so a test can change local_answer
    // between runs without installing the service again.
    services.transcribe_local = [this](const host::AppHandle&, const settings::AppSettings&,
                                       std::span<const float> s) -> core::Result<std::string> {
      {
        std::lock_guard lock(calls.mu);
        calls.local_sizes.push_back(s.size());
      }
      return local_answer;
    };
    // Drops the settings' filler words, so the test sees which text and settings it got.
    services.clean_transcript = [](std::string_view text, const settings::AppSettings& s) {
      // Words are joined with single spaces, so a text of blanks or of filler words alone comes
      // out empty.
      std::string out;
      for (auto word : core::text::split_whitespace(text)) {
        if (std::find(s.filler_words.begin(), s.filler_words.end(), word) != s.filler_words.end()) continue;
        if (!out.empty()) out += ' ';
        out += word;
      }
      return out;
    };
    // An absent or empty secret stands for a user who is not signed in.
    services.cloud_secret = [this](const host::AppHandle&, const std::string&) { return secret; };
    services.initial_prompt = [](const host::AppHandle&, const settings::AppSettings&) {
      return std::optional<std::string>("Quelby, Kanban");
    };
    services.cloud_transcribe = [this](const host::AppHandle&, std::span<const std::uint8_t> wav,
                                       const std::string& language, const std::string& token,
                                       const std::optional<std::string>& prompt) {
      std::lock_guard lock(calls.mu);
      calls.cloud_wav_sizes.push_back(wav.size());
      calls.cloud_secrets.push_back(token);
      calls.cloud_languages.push_back(language);
      calls.cloud_prompts.push_back(prompt);
      return cloud_answer;
    };
  }
  void run(std::vector<float> samples, FeedbackKind kind = FeedbackKind::Feedback) {
    capture.buffer->set(std::move(samples));
    // Cleared before the worker runs, because it waits for as long as the flag is set and here
    // nobody else would clear it.
    capture.recording->store(false);
    feedback_worker(h(), capture, services, settings, kind);
  }
  // The events after the recording stopped, as name=payload.
  std::vector<std::string> told() {
    // Joins each name with its JSON payload, so one comparison covers order, names and contents.
    std::vector<std::string> out;
    for (auto& [n, p] : events()) out.push_back(n + "=" + p.dump());
    return out;
  }
  // Every run that gets past the recording sends these events in this order. Only the last one,
  // the transcript or the error, depends on the outcome.
  static std::vector<std::string> ending(const std::string& last) {
    return {"feedback-recording-state=false", "feedback-transcribing=true", "feedback-transcribing=false", last};
  }
  // Sets everything the try-out needs to choose the cloud: the backend, its switch and an account.
  // The token comes separately from secret.
  void use_cloud() {
    settings.stt_backend = "cloud";
    settings.cloud_stt_enabled = true;
    settings.cloud_user_email = "ada@example.com";
    settings.language = "de";
  }

  CaptureState capture;
  FeedbackServices services;
  settings::AppSettings settings;
  FbCalls calls;
  // Begins with a filler word, so a transcript that skipped the cleaning would be noticed.
  core::Result<std::string> local_answer = std::string("um hello there");
  std::optional<std::string> secret = std::string("session-token");
  CloudTryoutAnswer cloud_answer{CloudTryoutAnswer::Kind::Transcript, "um from the cloud"};
};

TEST_F(FeedbackWorkerTest, SpeechIsTrimmedTranscribedCleanedAndReported) {
  run(fb_concat({fb_alternating(8000, 0.3f), std::vector<float>(16000, 0.0f)}));
  EXPECT_EQ(told(), ending(R"(feedback-transcription-done="hello there")"));
  // Of 24000 samples the last loud block ends at 8000, and 3200 more are kept, so the engine gets
  // 11200.
  EXPECT_EQ(calls.local_sizes, std::vector<std::size_t>{8000 + 3200});
  EXPECT_EQ(calls.releases, 1);
  EXPECT_TRUE(calls.cloud_wav_sizes.empty());
}

struct WorkerCase {
  // transcribed says whether the engine should be reached at all, which tells the two causes of
  // "No speech detected" apart.
  const char* name;
  std::vector<float> samples;
  core::Result<std::string> answer;
  std::string last_event;
  bool transcribed;
};

TEST_F(FeedbackWorkerTest, RecordingsWithoutATranscriptSayWhy) {
  const std::vector<float> speech = fb_alternating(8000, 0.3f);
  // The first two rows end before the engine: one has no samples, the other stays under the gate
  // of 0.008. The last two get as far as the engine and fail on its answer.
  const WorkerCase cases[] = {
      {"Empty", {}, std::string("x"), R"(feedback-transcription-error="No audio captured")", false},
      {"BelowTheGate", fb_alternating(16000, 0.004f), std::string("x"),
       R"(feedback-transcription-error="No speech detected")", false},
      {"EngineError", speech, core::fail(core::ErrorKind::Io, "Whisper model 'base' is not downloaded"),
       R"(feedback-transcription-error="Whisper model 'base' is not downloaded")", true},
      {"BlankTranscript", speech, std::string("  "), R"(feedback-transcription-error="No speech detected")", true},
  };
  for (const auto& c : cases) {
    // Events and sizes start afresh for each case, but the releases are left to add up for the
    // check after the loop.
    clear();
    calls.local_sizes.clear();
    local_answer = c.answer;
    run(c.samples);
    EXPECT_EQ(told(), ending(c.last_event)) << c.name;
    EXPECT_EQ(calls.local_sizes.size(), c.transcribed ? 1u : 0u) << c.name;
  }
  // One release for each of the four runs. A path that skipped it would leave the capture mode
  // taken and block the next recording.
  EXPECT_EQ(calls.releases, 4);
}

TEST_F(FeedbackWorkerTest, TryoutUsesTheCloudWhenChosenAndSignedIn) {
  use_cloud();
  run(fb_alternating(8000, 0.3f), FeedbackKind::Tryout);
  EXPECT_EQ(told(), ending(R"(feedback-transcription-done="from the cloud")"));
  EXPECT_TRUE(calls.local_sizes.empty());
  // A WAV header of 44 bytes, then two bytes for each of the 8000 samples, 16044 in all. The
  // speech is loud to its end, so nothing is trimmed.
  EXPECT_EQ(calls.cloud_wav_sizes, std::vector<std::size_t>{44 + 2 * 8000});
  EXPECT_EQ(calls.cloud_secrets, std::vector<std::string>{"session-token"});
  EXPECT_EQ(calls.cloud_languages, std::vector<std::string>{"de"});
  EXPECT_EQ(calls.cloud_prompts, std::vector<std::optional<std::string>>{"Quelby, Kanban"});

  // The feedback recording never goes to the cloud; neither does a try-out
  // whose account is blank.
  clear();
  run(fb_alternating(8000, 0.3f), FeedbackKind::Feedback);
  settings.cloud_user_email = "  ";
  run(fb_alternating(8000, 0.3f), FeedbackKind::Tryout);
  // The records in calls were not reset, so these are totals: two local runs since, and the single
  // upload from the first run.
  EXPECT_EQ(calls.local_sizes.size(), 2u);
  EXPECT_EQ(calls.cloud_wav_sizes.size(), 1u);
}

TEST_F(FeedbackWorkerTest, TryoutCloudFailuresAreReportedWithoutALocalRetry) {
  use_cloud();
  using Kind = CloudTryoutAnswer::Kind;
  struct Case {
    std::optional<std::string> secret;
    CloudTryoutAnswer answer;
    std::string error;
  };
  // A missing and an empty token give the same message, although the prepared answer would be a
  // transcript, so the check comes before the answer is used. Each error starts with a fixed code
  // before the colon. An expired session brings its own text, while the last three rows append the
  // detail from the answer.
  const Case cases[] = {
      {std::nullopt, {Kind::Transcript, "x"}, "cloud_signin_required: Sign in to Cloud STT in Settings → Account."},
      {std::string(), {Kind::Transcript, "x"}, "cloud_signin_required: Sign in to Cloud STT in Settings → Account."},
      {"t", {Kind::SessionExpired, ""},
       "cloud_session_expired: Could not refresh your Cloud STT session. Open Settings → Account and sign in again."},
      {"t", {Kind::Unreachable, "HTTP 503: down"}, "cloud_unreachable: HTTP 503: down"},
      {"t", {Kind::AuthFailed, "HTTP 403: no"}, "cloud_auth_failed: HTTP 403: no"},
      {"t", {Kind::Other, "HTTP 400: bad"}, "cloud_failed: HTTP 400: bad"},
  };
  for (const auto& c : cases) {
    clear();
    secret = c.secret;
    cloud_answer = c.answer;
    run(fb_alternating(8000, 0.3f), FeedbackKind::Tryout);
    // The expected text goes through the same JSON writer as the payload, so quoting and
    // characters such as the arrow come out alike.
    EXPECT_EQ(told(), ending("feedback-transcription-error=" + Json(c.error).dump())) << c.error;
  }
  // Holds for the whole loop: no failure of the cloud falls back to the local engine.
  EXPECT_TRUE(calls.local_sizes.empty());
}

TEST_F(FeedbackWorkerTest, WaitsForTheStopAndEndsQuietlyOnShutdown) {
  // With the flag set the worker has to wait, so only the stop token can end it.
  capture.recording->store(true);
  std::stop_source stop;
  std::jthread worker([&] { feedback_worker(h(), capture, services, settings, FeedbackKind::Feedback, stop.get_token()); });
  // This may come before the worker has begun to wait or after; both have to end the same way.
  stop.request_stop();
  worker.join();
  EXPECT_TRUE(events().empty());
  // Ending by the token is not a finished recording: no event is sent and the capture mode is not
  // released.
  EXPECT_EQ(calls.releases, 0);
}

// The commands on the simulated microphone.
class FeedbackCommandsTest : public FeedbackWorkerTest {
protected:
  void SetUp() override {
    FeedbackWorkerTest::SetUp();
    // The base class has already started an app without state or commands. It is dropped here so
    // that start_with can build one that has both.
    app_.reset();
    // Has to equal the name of the device made by mic(), or the commands would not find it by
    // name.
    settings_state->value.mic_device = "Desk Mic";
    settings_state->value.whisper_energy_gate = 0.008f;
  }
  void start_with(host::AudioDevice device) {
    host::AudioSystemOptions o;
    o.capture_devices = {std::move(device)};
    audio->devices = std::make_shared<host::AudioSystem>(std::move(o));
    // The services are handed over here, so a test that replaces one of them must do it before
    // start_with. Values the lambdas reach by reference can still change later.
    audio_services->feedback = services;
    commands::ArmRegistry arms;
    register_audio_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms));
    // The commands find the audio state, the settings and the services through the app, so all
    // three are managed before the handler can be called.
    start([&](host::ShellBuilder& b) {
      b.manage(audio).manage(settings_state).manage(audio_services);
      b.invoke_handler(dispatcher->handler());
    });
  }
  static host::AudioDevice mic(host::AudioSignal signal) {
    host::AudioDevice d;
    d.id = d.name = "Desk Mic";
    d.is_default = true;
    d.config = {1, 16000, host::SampleFormat::F32};
    // Blocks of 10 ms at 16000 Hz.
    d.block_frames = 160;
    d.signal = std::move(signal);
    return d;
  }
  // Calls with no arguments, as from the main window. A success is raw JSON text, which is why a
  // string result carries its own quotes and an empty one reads null.
  core::Result<std::string> invoke(std::string_view command) { return h().invoke(command, "{}", "main"); }
  // Gives the first payload under that name, or a null value if the event was never sent.
  Json payloads_of(std::string_view name) {
    for (auto& [e, p] : events())
      if (e == name) return p;
    return Json();
  }
  std::size_t count(std::string_view name) {
    std::size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (auto& [e, p] : events()) n += e == name;
    return n;
  }

  std::shared_ptr<AudioState> audio = std::make_shared<AudioState>();
  std::shared_ptr<settings::SettingsState> settings_state = std::make_shared<settings::SettingsState>();
  std::shared_ptr<AudioServices> audio_services = std::make_shared<AudioServices>();
  std::shared_ptr<commands::Dispatcher> dispatcher;
};

TEST_F(FeedbackCommandsTest, RecordStopAndReportThroughTheCommands) {
  start_with(mic(host::AudioSignal::tone(440, 0.4)));
  ASSERT_EQ(invoke("start_feedback_recording").value(), "null");
  // The state event has already been sent when the command returns.
  EXPECT_EQ(events().front(), (std::pair<std::string, Json>{"feedback-recording-state", true}));
  EXPECT_EQ(calls.claims, 1);
  // Something records now: neither start goes ahead.
  for (const char* command : {"start_feedback_recording", "start_onboarding_test_recording"}) {
    // Both starts share one capture, so while it runs the onboarding try-out is refused just like
    // a second feedback recording.
    auto busy = invoke(command);
    ASSERT_FALSE(busy) << command;
    EXPECT_EQ(busy.error().message, "Another recording is already active.");
  }
  // At least 200 ms of sound, so that the worker has something to transcribe.
  ASSERT_TRUE(test::eventually([&] { return audio->capture.buffer->get().size() >= 3200; }));
  ASSERT_EQ(invoke("stop_feedback_recording").value(), "\"Stopping feedback recording\"");
  EXPECT_FALSE(audio->capture.recording->load());
  // The stop only ends the recording. The transcript follows from the worker, so its event is
  // waited for.
  ASSERT_TRUE(test::eventually([&] { return count(kFeedbackDoneEvent) == 1; }));
  EXPECT_EQ(payloads_of(kFeedbackDoneEvent), "hello there");
  std::lock_guard lock(calls.mu);
  ASSERT_EQ(calls.local_sizes.size(), 1u);
  // A lower bound, since more blocks may arrive between the wait and the stop. The tone is loud to
  // its end, so the trim takes nothing away.
  EXPECT_GE(calls.local_sizes[0], 3200u);
  EXPECT_EQ(calls.releases, 1);
}

TEST_F(FeedbackCommandsTest, AMicrophoneThatFailsToStartIsReportedByEvents) {
  auto broken = mic(host::AudioSignal::silence());
  broken.faults.start_error = "the device is busy";
  start_with(broken);
  // The command itself succeeds: a microphone that does not start is told to the window by events,
  // and the transcribing events are left out because nothing was recorded.
  ASSERT_EQ(invoke("start_onboarding_test_recording").value(), "null");
  EXPECT_EQ(told(), (std::vector<std::string>{"feedback-recording-state=false",
                                              R"(feedback-transcription-error="Mic error: the device is busy")"}));
  // The capture mode was claimed before the microphone failed, so it has to be given back here
  // too.
  EXPECT_EQ(calls.releases, 1);
  EXPECT_FALSE(audio->capture.recording->load());
}

TEST_F(FeedbackCommandsTest, StopLeavesADictationAloneAndRefusesWhenNothingRecords) {
  bool feedback_kind = false;
  // Captures the flag by reference and is installed before start_with, so flipping feedback_kind
  // later changes the answer of the service already handed over.
  services.is_feedback_capture = [&](const host::AppHandle&) { return feedback_kind; };
  start_with(mic(host::AudioSignal::silence()));
  auto idle = invoke("stop_feedback_recording");
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().message, "Feedback recording is not the active recording session.");
  // A dictation's capture runs: it keeps running.
  audio->capture.recording->store(true);
  auto dictation = invoke("stop_feedback_recording");
  ASSERT_FALSE(dictation);
  EXPECT_EQ(dictation.error().message, "Feedback recording is not the active recording session.");
  // The refusal must come before the flag is touched, or pressing stop here would cut off a
  // dictation.
  EXPECT_TRUE(audio->capture.recording->load());
  // Only the kind of the capture changes, and the same command now stops it.
  feedback_kind = true;
  ASSERT_EQ(invoke("stop_feedback_recording").value(), "\"Stopping feedback recording\"");
  EXPECT_FALSE(audio->capture.recording->load());
}

}  // namespace
}  // namespace quelby::audio
