/*
 * Runs the cloud batch stage against a fake HTTP service, an in-memory keyring and a clock that
 * moves only when the stage pauses. One fixture passes these in directly, the other lets a shell
 * supply them as managed state. A refused session leads to an event for the front end, a polled
 * wait for a different token and at most one retry. Tests play the front end through at_pause,
 * which the fake sleep calls, so a wait of two seconds costs no real time. The keyring and the
 * service's list of sessions are separate, and a token works only when both hold it.
 */
#include "dictation/capture/cloud_batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "fakes/fake_cloud.h"
#include "host/keyring.h"
#include "settings/app_settings.h"
#include "stt_cloud/cloud_stt.h"
#include "dictation/event_recorder.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"

namespace quelby::dictation {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBatchEmail = "grace@example.com";
constexpr const char* kOldToken = "device-token-old";
constexpr const char* kNewToken = "device-token-new";

// The stage on a fake cloud service, a session store in memory and a fake
// clock; no shell.
class CloudBatch : public ::testing::Test {
protected:
  void SetUp() override {
    // The service must know the token and the keyring must hold it. Tests break one side at a
    // time: revoke changes the service, store changes the keyring.
    cloud.add_session(kBatchEmail, kOldToken);
    store(kOldToken);
    settings.cloud_stt_enabled = true;
    settings.stt_backend = "cloud";
    settings.cloud_user_email = kBatchEmail;
    settings.language = "nl";
    samples.assign(16000, 0.0f);
    // A square wave with a period of 32 samples, 500 Hz at 16 kHz, so the audio is not silent.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 32 < 16) ? 0.2f : -0.2f;
    // A fake clock: each pause moves it on and may run what the test planned.
    clock.now = [this] { return std::chrono::steady_clock::time_point{} + elapsed; };
    clock.sleep = [this](std::chrono::milliseconds d) {
      // Time moves on before the hook runs, so the hook sees the time at the end of the pause.
      // With pauses of 50 ms its first call gets 50 ms.
      elapsed += d;
      ++pauses;
      if (at_pause) at_pause(elapsed);
    };
  }
  // Writes to the keyring directly and not through the secret store, as a change made behind the
  // stage's back.
  void store(const std::string& token) {
    ASSERT_TRUE(keyring->set(account::kCloudKeyringService, kBatchEmail, token).has_value());
  }
  // An absent entry gives nullopt; value() would throw if the read itself failed.
  std::optional<std::string> stored() {
    return keyring->get(account::kCloudKeyringService, kBatchEmail).value();
  }
  core::Result<std::string> run(std::optional<std::string> session_id = std::nullopt, bool refresh = true) {
    CloudBatchRequest request;
    request.refresh_expired_session = refresh;
    request.samples = samples;
    // The prompt is passed as a function, and counting its calls shows whether the stage built it
    // at all.
    request.initial_prompt = [this]() -> std::optional<std::string> {
      ++prompt_builds;
      return prompt;
    };
    request.session_id = std::move(session_id);
    // The options are made afresh from the settings on each run, so a test may change a setting
    // between two runs.
    return cloud_batch_transcribe(stt_cloud::CloudSttEndpoint{api, *secrets, 2s}, options(), recorder.sink(), request,
                                  clock);
  }
  CloudOptions options() const { return dictation_options_from_settings(settings).cloud; }
  std::size_t expired_events() const { return recorder.payloads("cloud-session-expired").size(); }
  // Lists the tokens of the transcriptions the service accepted for handling. A request refused
  // for its session is missing here, though the server's request count includes it.
  std::vector<std::string> tokens_sent() {
    std::vector<std::string> out;
    for (const auto& c : cloud.transcribe_calls()) out.push_back(c.token);
    return out;
  }

  test::FakeCloud cloud;
  std::shared_ptr<host::MemoryKeyring> keyring = std::make_shared<host::MemoryKeyring>();
  std::shared_ptr<account::CloudSecretStore> secrets = std::make_shared<account::CloudSecretStore>(keyring);
  // Uses the fake service's address, so the service has to be declared, and therefore constructed,
  // before this member.
  account::CloudApi api{core::HttpClient::create().value(), cloud.base_url()};
  settings::AppSettings settings = settings::app_settings_default();
  std::vector<float> samples;
  // The spaces around the text are deliberate: the service must receive it trimmed.
  std::optional<std::string> prompt = "  Grace, COBOL  ";
  int prompt_builds = 0;
  CloudBatchClock clock;
  std::chrono::milliseconds elapsed{0};
  int pauses = 0;
  std::function<void(std::chrono::milliseconds)> at_pause;
  test_events::EventRecorder recorder;
};

TEST_F(CloudBatch, SendsTheCaptureWithPromptLanguageAndId) {
  cloud.set_transcript("Meet me at noon.");
  auto r = run("3b8f6a52-4c1e-4b8e-9d7a-0c6f2b1e9a10");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, "Meet me at noon.");
  const auto calls = cloud.transcribe_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].token, kOldToken);
  EXPECT_EQ(calls[0].part("language"), "nl");
  EXPECT_EQ(calls[0].part("prompt"), "Grace, COBOL");
  EXPECT_EQ(calls[0].part("session_id"), "3b8f6a52-4c1e-4b8e-9d7a-0c6f2b1e9a10");
  // A WAV header of 44 bytes and two bytes per sample: 44 + 2 * 16000 = 32044.
  EXPECT_EQ(calls[0].part("audio")->size(), 44u + 2 * samples.size());
  EXPECT_EQ(expired_events(), 0u);
}

TEST_F(CloudBatch, NoIdAndNoPromptSendNeither) {
  prompt.reset();
  ASSERT_TRUE(run().has_value());
  const auto calls = cloud.transcribe_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].part("prompt"), std::nullopt);
  // Absent fields are left out of the form, not sent as empty text.
  EXPECT_EQ(calls[0].part("session_id"), std::nullopt);
}

TEST_F(CloudBatch, WithoutAUsableTokenNothingIsSent) {
  struct Case {
    const char* name;
    std::string email;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"signed out", "", std::nullopt},
      {"no entry", kBatchEmail, std::nullopt},
      {"empty token", kBatchEmail, ""},
      {"blank token", kBatchEmail, " \t\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)keyring->erase(account::kCloudKeyringService, kBatchEmail);
    // Without this the store could answer from memory and hide what the keyring now holds.
    secrets->cache_clear();
    if (c.token) store(*c.token);
    settings.cloud_user_email = c.email;
    auto r = run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, kCloudSigninRequired);
  }
  EXPECT_EQ(cloud.server().request_count(), 0u);
  // The token is checked before the prompt is built, so a signed-out user does not pay for that
  // work.
  EXPECT_EQ(prompt_builds, 0);
}

TEST_F(CloudBatch, FirstRequestFailuresBecomeTheStagesTexts) {
  struct Case {
    int status;
    std::string text;
  };
  // The same body with three statuses shows that the status alone picks the prefix: 403 is a
  // refusal, 500 an unreachable service, 413 a plain failure.
  const Case cases[] = {
      {403, "cloud_auth_failed: HTTP 403: no minutes left"},
      {500, "cloud_unreachable: HTTP 500: no minutes left"},
      {413, "cloud_failed: HTTP 413: no minutes left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    cloud.queue_transcribe_answer(test::FakeResponse::text("no minutes left", c.status));
    auto r = run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.text);
  }
  // A successful answer without a transcript must be an error too, and not pass as an empty text.
  cloud.queue_transcribe_answer(test::FakeResponse::json(R"({"provider":"x"})"));
  auto undecodable = run();
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_EQ(undecodable.error().message.rfind("cloud_failed: decode response: ", 0), 0u) << undecodable.error().message;

  // No fallback to local recognition and no session refresh on any of them.
  EXPECT_EQ(cloud.transcribe_calls().size(), 4u);
  EXPECT_EQ(expired_events(), 0u);
  EXPECT_EQ(stored(), kOldToken);
}

TEST_F(CloudBatch, AStalledServiceIsUnreachable) {
  cloud.server().on("POST", "/api/stt/transcribe", test::Route::of(test::Behaviour::Stall));
  CloudBatchRequest request;
  request.samples = samples;
  // Calls the stage directly because run() sets a limit of 2 s. The network limit runs in real
  // time, not on the fake clock, so 300 ms keeps the test short.
  auto r = cloud_batch_transcribe(stt_cloud::CloudSttEndpoint{api, *secrets, 300ms}, options(), recorder.sink(), request,
                                  clock);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.rfind("cloud_unreachable: network error: ", 0), 0u) << r.error().message;
}

TEST_F(CloudBatch, AFreshTokenFromTheFrontEndIsUsedForOneRetry) {
  cloud.revoke(kOldToken);
  cloud.set_transcript("After the refresh.");
  // The front end signs in again 300 ms after the event.
  at_pause = [this](std::chrono::milliseconds now) {
    // At 50 ms a pause this is the sixth one. The new token must reach both the service and the
    // keyring, or the retry would be refused.
    if (now == 300ms) {
      cloud.add_session(kBatchEmail, kNewToken);
      store(kNewToken);
    }
  };
  test::LogCapture log;
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, "After the refresh.");
  EXPECT_EQ(tokens_sent(), (std::vector<std::string>{kNewToken}));  // the old one never got past the check
  // One request with the old token and one with the new.
  EXPECT_EQ(cloud.server().request_count(), 2u);
  EXPECT_EQ(expired_events(), 1u);
  // The wait ends at the first look that finds the new token; it does not use up the two seconds.
  EXPECT_EQ(elapsed, 300ms);
  EXPECT_EQ(stored(), kNewToken);
  EXPECT_EQ(log.count("[cloud-stt] session expired — requesting fresh JWT from frontend and retrying"), 1u);
}

// Agent mode's use: an expired session is reported at once; the front end
// is told, but nothing waits for a fresh token and nothing is sent again.
TEST_F(CloudBatch, WithoutRefreshAnExpiredSessionEndsAfterOneRequest) {
  cloud.revoke(kOldToken);
  // A trap: a single pause would store the new token, and the check of the stored entry would then
  // fail.
  at_pause = [this](std::chrono::milliseconds) {
    cloud.add_session(kBatchEmail, kNewToken);
    store(kNewToken);
  };
  auto r = run(std::nullopt, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, kCloudSessionExpiredText);
  EXPECT_EQ(cloud.server().request_count(), 1u);
  EXPECT_EQ(expired_events(), 1u);
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(stored(), kOldToken);  // not forgotten either
}

TEST_F(CloudBatch, TheSameOrABlankTokenAgainIsNotAFreshOne) {
  cloud.revoke(kOldToken);
  at_pause = [this](std::chrono::milliseconds now) {
    // The front end writes back what was refused, then a blank one.
    if (now == 100ms) store(kOldToken);
    if (now == 500ms) store("  ");
  };
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, kCloudSessionExpiredText);
  EXPECT_EQ(cloud.server().request_count(), 1u) << "no retry without a fresh token";
  EXPECT_GE(elapsed, 2000ms);
  EXPECT_LT(elapsed, 2100ms);
  // Forty pauses of 50 ms make up the full two seconds.
  EXPECT_EQ(pauses, 40);
  // Only a rejected fresh token deletes the entry.
  EXPECT_EQ(stored(), "  ");
  EXPECT_EQ(expired_events(), 1u);
}

TEST_F(CloudBatch, ARejectedFreshTokenDeletesTheEntry) {
  cloud.revoke(kOldToken);
  at_pause = [this](std::chrono::milliseconds now) {
    if (now == 50ms) store(kNewToken);  // stored, but the service does not know it
  };
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, kCloudSessionExpiredText);
  // The first request and one retry. A second refusal ends the stage; it does not start another
  // wait.
  EXPECT_EQ(cloud.server().request_count(), 2u);
  EXPECT_EQ(stored(), std::nullopt);
  // Asking the store as well shows that no copy of the deleted token is left in its memory.
  EXPECT_EQ(secrets->get(kBatchEmail), std::nullopt);
  EXPECT_EQ(expired_events(), 1u);
}

TEST_F(CloudBatch, AFailedDeleteIsLoggedWithoutTheSecret) {
  cloud.revoke(kOldToken);
  at_pause = [this](std::chrono::milliseconds now) {
    if (now == 50ms) {
      store(kNewToken);
      // The entry vanishes before the delete: the delete fails.
      cloud.server().handle("POST", "/api/stt/transcribe", [this](const test::CapturedRequest&) {
        (void)keyring->erase(account::kCloudKeyringService, kBatchEmail);
        // Installed during the pause, this handler meets the retry and not the first request. The
        // entry is gone before the 401 arrives, so the stage's own delete finds nothing.
        return test::FakeResponse::json(R"({"error":"session_expired"})", 401);
      });
    }
  };
  test::LogCapture log;
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, kCloudSessionExpiredText);
  EXPECT_EQ(log.count("[cloud-stt] keyring clear failed: "), 1u) << log.text();
  // The log may say that the delete failed, but must never contain the token.
  EXPECT_EQ(log.text().find(kNewToken), std::string::npos);
}

TEST_F(CloudBatch, ARetryThatFailsOtherwiseReportsThatFailure) {
  cloud.revoke(kOldToken);
  at_pause = [this](std::chrono::milliseconds now) {
    if (now == 50ms) {
      cloud.add_session(kBatchEmail, kNewToken);
      store(kNewToken);
      // Queued during the wait, so it answers the retry; the first request was refused for its
      // session.
      cloud.queue_transcribe_answer(test::FakeResponse::text("down", 503));
    }
  };
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "cloud_unreachable: HTTP 503: down");
  // A 503 says nothing about the token, so the fresh entry has to stay for the next capture.
  EXPECT_EQ(stored(), kNewToken);
}

TEST_F(CloudBatch, SwitchedOffMeansLocalWhisper) {
  test::LogCapture log;
  EXPECT_TRUE(cloud_batch_enabled(options()));
  settings.cloud_stt_enabled = false;
  EXPECT_FALSE(cloud_batch_enabled(options()));
  // Exactly one line for the two calls: the enabled case logs nothing.
  EXPECT_EQ(log.count("[cloud-stt] cloud_stt_enabled=false — falling back to local Whisper"), 1u);
}

}  // namespace
}  // namespace quelby::dictation

namespace quelby::dictation {
namespace {

// The overload the transcription stage calls: the cloud service, the session
// store and the clock all come from the shell's managed state.
class CloudBatchManaged : public test::RecordingShell {
protected:
  void SetUp() override {
    cloud.add_session(kBatchEmail, kOldToken);
    ASSERT_TRUE(keyring->set(account::kCloudKeyringService, kBatchEmail, kOldToken).has_value());
    settings.cloud_stt_enabled = true;
    settings.stt_backend = "cloud";
    settings.cloud_user_email = kBatchEmail;
    clock->now = [this] { return std::chrono::steady_clock::time_point{} + waited; };
    clock->sleep = [this](std::chrono::milliseconds d) { waited += d; };
    // The shell shares these objects with the fixture, so a later revoke or a look at the waited
    // time acts on what the stage uses.
    start([&](host::ShellBuilder& b) { b.manage(api).manage(secrets).manage(clock); });
  }
  // The shell has to go first. The members of this class are destroyed before those of its base,
  // and the clock's functions refer to this object.
  void TearDown() override { app_.reset(); }

  test::FakeCloud cloud;
  std::shared_ptr<host::MemoryKeyring> keyring = std::make_shared<host::MemoryKeyring>();
  std::shared_ptr<account::CloudSecretStore> secrets = std::make_shared<account::CloudSecretStore>(keyring);
  std::shared_ptr<account::CloudApi> api =
      std::make_shared<account::CloudApi>(account::CloudApi{core::HttpClient::create().value(), cloud.base_url()});
  std::shared_ptr<CloudBatchClock> clock = std::make_shared<CloudBatchClock>();
  std::chrono::milliseconds waited{0};
  settings::AppSettings settings = settings::app_settings_default();
  std::vector<float> samples = std::vector<float>(8000, 0.1f);
};

TEST(CloudBatchShell, WithoutTheCloudServiceInTheShellItAsksForASignIn) {
  host::ShellBuilder builder;
  auto app = test::RunningApp::start(builder);
  ASSERT_TRUE(app) << app.error().message;
  CloudBatchRequest request;
  const std::vector<float> samples(8000, 0.1f);
  // The request holds a view of the samples, so the vector must live until the call is over.
  request.samples = samples;
  auto r = cloud_batch_transcribe(app->handle(), CloudOptions{}, request);
  ASSERT_FALSE(r.has_value());
  // A missing service gives the same text as a missing sign-in, so callers have one case to
  // handle.
  EXPECT_EQ(r.error().message, kCloudSigninRequired);
}

TEST_F(CloudBatchManaged, UsesTheShellsServiceStoreAndClock) {
  cloud.set_transcript("From the managed service.");
  CloudBatchRequest request;
  request.samples = samples;
  auto ok = cloud_batch_transcribe(h(), dictation_options_from_settings(settings).cloud, request);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(*ok, "From the managed service.");

  // The first call succeeded with this token, so the second one shows the refusal of a session
  // that worked a moment ago.
  cloud.revoke(kOldToken);
  auto expired = cloud_batch_transcribe(h(), dictation_options_from_settings(settings).cloud, request);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().message, kCloudSessionExpiredText);
  EXPECT_EQ(waited, 2000ms) << "the wait ran on the managed clock";
  // No fresh token came and none was rejected, so the old entry is kept.
  EXPECT_EQ(keyring->get(account::kCloudKeyringService, kBatchEmail).value(), kOldToken);
}

}  // namespace
}  // namespace quelby::dictation
