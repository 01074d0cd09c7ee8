// The meeting-recording provider list: the cloud's list for a signed-in
// account, the built-in one otherwise, and the ten-minute cache.
#include "account/recording_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "fakes/fake_recording_config.h"
#include "host/keyring.h"
#include "settings/settings_state.h"

namespace quelby::account {
namespace {

using namespace std::chrono_literals;
using Clock = MeetingRecordingConfigCache::Clock;

constexpr const char* kConfigEmail = "ann@example.com";
constexpr const char* kConfigToken = "qdt_config-1";
const std::string kScribe =
    R"({"id":"scribe","label":"Scribe","streaming_capable":true,"auth_mode":"managed","default_model":"scribe_v2"})";

std::vector<std::string> ids_of(const std::vector<MeetingRecordingProviderEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.id);
  return out;
}
// Compared as a vector, so the order of the built-in list counts too.
const std::vector<std::string> kBuiltinIds = {"whisper", "parakeet", "cloud", "openai_realtime"};

// Each test has its own cache, cloud, keyring and hand-moved clock, so no list or age carries over
// between tests.
class RecordingConfigTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto client = core::HttpClient::create();
    ASSERT_TRUE(client);
    api_ = std::make_shared<CloudApi>(CloudApi{std::move(*client), cloud_.base_url()});
    // Time stands still unless a test sets seconds_. Starting at 1000 hours leaves room for a
    // negative offset without going below the clock's epoch.
    options_.now = [this] { return Clock::time_point{} + 1000h + std::chrono::seconds(seconds_.load()); };
    // Short limits keep the failure cases quick. The delays in the tests are chosen against them:
    // 400 ms until the answer starts, 1000 ms for its body.
    options_.answer_timeout = 400ms;
    options_.body_timeout = 1000ms;
  }
  // Stores the secret in the keyring itself, under the service name and email by which the secret
  // store is expected to find it.
  void sign_in() {
    cloud_.add_session(kConfigEmail, kConfigToken);
    ASSERT_TRUE(keyring_->set(kCloudKeyringService, kConfigEmail, kConfigToken));
    std::lock_guard lock(settings_.mutex);
    settings_.value.cloud_user_email = kConfigEmail;
  }
  // Hands out borrowed pointers to fixture members, so a background fetch has to be finished
  // before the test ends.
  RecordingConfigSource source() { return {&settings_, secrets_.get(), api_.get()}; }
  // May be served from the cache, whereas refresh below asks again whatever the cache holds. Tests
  // choose between them for that reason.
  std::vector<MeetingRecordingProviderEntry> fetch() {
    return meeting_recording_config_fetch(cache_, source(), options_);
  }
  std::vector<MeetingRecordingProviderEntry> refresh() {
    return meeting_recording_config_refresh(cache_, source(), options_);
  }
  void answer(const std::string& body, int status = 200) {
    test::RecordingConfigReply r;
    r.response = test::FakeResponse::json(body, status);
    fake_.reply(r);
  }

  test::FakeCloud cloud_;
  // Built on cloud_, which therefore has to be declared first.
  test::FakeRecordingConfig fake_{cloud_};
  std::shared_ptr<host::MemoryKeyring> keyring_ = std::make_shared<host::MemoryKeyring>();
  // The second argument is a wait function that does nothing, so a pause that the store makes
  // through it costs the test no time.
  std::shared_ptr<CloudSecretStore> secrets_ =
      std::make_shared<CloudSecretStore>(keyring_, [](std::chrono::milliseconds) {});
  settings::SettingsState settings_;
  std::shared_ptr<CloudApi> api_;
  MeetingRecordingConfigCache cache_;
  RecordingConfigOptions options_;
  // Atomic because fetches on other threads may read the clock.
  std::atomic<long long> seconds_{0};
};

TEST_F(RecordingConfigTest, WithoutAnAccountOrItsSecretTheBuiltInListIsServedWithoutARequest) {
  auto list = fetch();
  EXPECT_EQ(ids_of(list), kBuiltinIds);
  ASSERT_EQ(list.size(), 4u);
  // Compared as exact text: the key order is fixed, and an unset model or reason is written as
  // null and not left out.
  EXPECT_EQ(serialize_meeting_recording_providers(list),
            R"x([{"id":"whisper","label":"Local Whisper","streaming_capable":true,"auth_mode":"none","default_model":null,"disabled_reason":null},)x"
            R"x({"id":"parakeet","label":"Parakeet","streaming_capable":true,"auth_mode":"none","default_model":null,"disabled_reason":null},)x"
            R"x({"id":"cloud","label":"Cloud STT (managed)","streaming_capable":false,"auth_mode":"managed","default_model":"whisper-large-v3-turbo","disabled_reason":null},)x"
            R"x({"id":"openai_realtime","label":"OpenAI Realtime (managed)","streaming_capable":true,"auth_mode":"managed","default_model":"gpt-realtime-whisper","disabled_reason":null}])x");
  {
    std::lock_guard lock(settings_.mutex);
    settings_.value.cloud_user_email = kConfigEmail;  // signed in, but no secret stored
  }
  // refresh and not fetch, so that a list cached by the first call cannot hide the effect of the
  // changed account.
  EXPECT_EQ(ids_of(refresh()), kBuiltinIds);
  // A secret of blanks counts as none: the built-in list again, and still no request.
  ASSERT_TRUE(keyring_->set(kCloudKeyringService, kConfigEmail, "  "));
  EXPECT_EQ(ids_of(refresh()), kBuiltinIds);
  EXPECT_EQ(fake_.requests(), 0u);
}

TEST_F(RecordingConfigTest, TheServicesListIsPassedOnAsDecodedAndKeptForSixHundredSeconds) {
  sign_in();
  // The unknown key plan beside the list is ignored, while the optional disabled_reason of the
  // second entry is kept.
  answer(R"({"providers":[)" + kScribe + R"(,{"id":"b","label":"B","streaming_capable":false,"auth_mode":"byok","disabled_reason":"Plan"}],"plan":"pro"})");
  auto first = fetch();
  EXPECT_EQ(ids_of(first), (std::vector<std::string>{"scribe", "b"}));
  EXPECT_EQ(first[1].disabled_reason, "Plan");
  EXPECT_EQ(fake_.authorizations(), (std::vector<std::string>{std::string("Bearer ") + kConfigToken}));

  // The service's answer changes now, so an unwanted second request would show in the list as well
  // as in the count.
  answer(R"({"providers":[]})");
  seconds_ = 599;
  EXPECT_EQ(fetch(), first);
  seconds_ = -50;  // a store in the future counts as age zero
  EXPECT_EQ(fetch(), first);
  EXPECT_EQ(fake_.requests(), 1u);
  seconds_ = 600;  // exactly 600 s is stale
  EXPECT_TRUE(fetch().empty());
  EXPECT_EQ(fake_.requests(), 2u);
  // The second list was stored at 600, so at 1199 its age is 599 and it is still fresh.
  seconds_ = 1199;  // the empty list is cached like any other
  EXPECT_TRUE(fetch().empty());
  EXPECT_EQ(fake_.requests(), 2u);
}

TEST_F(RecordingConfigTest, AnyFailureGivesTheBuiltInListAndIsCachedLikeAFetchedOne) {
  sign_in();
  // Also the body of the 500 and 404 rows: the list in it is fine, so the status alone must cause
  // the fallback.
  const std::string good = R"({"providers":[)" + kScribe + "]}";
  struct Case {
    std::string name;
    test::RecordingConfigReply reply;
  };
  auto body = [](std::string text, int status = 200) {
    test::RecordingConfigReply r;
    r.response = test::FakeResponse::json(std::move(text), status);
    return r;
  };
  std::vector<Case> cases = {
      {"status 500", body(good, 500)},
      {"status 404", body(good, 404)},
      {"no providers", body(R"({"other":[]})")},
      {"providers null", body(R"({"providers":null})")},
      {"providers an object", body(R"({"providers":{}})")},
      {"a bare array", body("[" + kScribe + "]")},
      {"trailing characters", body(good + "x")},
      {"a second value", body(good + "{}")},
      {"an entry without auth_mode", body(R"({"providers":[{"id":"a","label":"A","streaming_capable":true}]})")},
      {"a repeated entry key", body(R"({"providers":[{"id":"a","id":"b","label":"A","streaming_capable":true,"auth_mode":"m"}]})")},
      {"not JSON", body("<html>busy</html>")},
      {"an empty body", body("")},
  };
  {
    Case slow{"no answer within its time", body(good)};
    slow.reply.delay = 1500ms;
    cases.push_back(slow);
    // The trailing blanks are valid JSON whitespace, so this body would be accepted if it came in
    // time. Pauses of 100 ms between pieces would never trip a limit on silence; the limit on the
    // whole body has to end it.
    Case trickle{"a body slower than its time", body(R"({"providers":[)" + kScribe + "]}" + std::string(40, ' '))};
    trickle.reply.trickle_bytes = 8;
    trickle.reply.trickle_pause = 100ms;  // about 1.6 s in all, no gap near the limit
    cases.push_back(trickle);
    Case stall{"a stall", body(good)};
    stall.reply.response = test::FakeResponse::of(test::Behaviour::Stall);
    cases.push_back(stall);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the fallback cached by the previous case would be served and the new reply
    // never asked for.
    cache_.clear();
    fake_.reply(c.reply);
    const std::size_t before = fake_.requests();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ids_of(fetch()), kBuiltinIds);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(fake_.requests(), before + 1);
    // The service is healthy again, but the fallback was stored like a fetched list, so the next
    // fetch makes no request and still returns the built-in ids.
    fake_.reply(body(good));
    EXPECT_EQ(ids_of(fetch()), kBuiltinIds);  // served from the cache
    EXPECT_EQ(fake_.requests(), before + 1);
  }
  // A revoked session is a failure like any other, and the secret stays.
  cloud_.revoke(kConfigToken);
  // refresh goes past the cached fallback so that the revoked token is really sent.
  EXPECT_EQ(ids_of(refresh()), kBuiltinIds);
  EXPECT_TRUE(secrets_->get(kConfigEmail));
}

TEST_F(RecordingConfigTest, TheBodyHasItsOwnTimeCountedFromTheAnswer) {
  sign_in();
  test::RecordingConfigReply r;
  r.response = test::FakeResponse::json(R"({"providers":[)" + kScribe + "]}   ");
  // The delay of 250 ms and the body together take longer than the 400 ms answer limit. The fetch
  // succeeds because that limit stops at the start of the answer, and the body then has its own
  // 1000 ms.
  r.delay = 250ms;             // most of the answer's time
  r.trickle_bytes = 16;
  r.trickle_pause = 60ms;      // about 0.5 s of body after it
  fake_.reply(r);
  EXPECT_EQ(ids_of(fetch()), (std::vector<std::string>{"scribe"}));
}

TEST_F(RecordingConfigTest, EachRefreshAsksTheServiceAndAFetchInFlightIsNotStoredAfterAClear) {
  sign_in();
  answer(R"({"providers":[)" + kScribe + "]}");
  EXPECT_EQ(ids_of(refresh()), (std::vector<std::string>{"scribe"}));
  answer(R"({"providers":[]})");
  EXPECT_TRUE(refresh().empty());
  EXPECT_EQ(fake_.requests(), 2u);

  // Sign-out while a request is on its way: its list is answered to its
  // caller but not kept for the next one. The answer waits for the sign-out
  // and comes within the time-out however loaded the machine is.
  options_.answer_timeout = test::kWaitLimit;
  auto signed_out = std::make_shared<test::Gate>();
  test::RecordingConfigReply slow;
  slow.response = test::FakeResponse::json(R"({"providers":[)" + kScribe + "]}");
  slow.before_answer = [signed_out] { signed_out->wait(); };
  fake_.reply(slow);
  auto in_flight = std::async(std::launch::async, [this] { return refresh(); });
  // The clear below has to fall while the request is under way. Two requests were made before, so
  // the third one arriving marks that moment.
  ASSERT_TRUE(fake_.wait_for_requests(3, 5s));
  cache_.clear();
  {
    std::lock_guard lock(settings_.mutex);
    settings_.value.cloud_user_email.clear();
  }
  signed_out->open();
  EXPECT_EQ(ids_of(in_flight.get()), (std::vector<std::string>{"scribe"}));
  // If the late list had been stored after the clear, this would give scribe. With the email gone
  // no request is made either, so the count stays at three.
  EXPECT_EQ(ids_of(fetch()), kBuiltinIds);
  EXPECT_EQ(fake_.requests(), 3u);
}

TEST_F(RecordingConfigTest, ConcurrentReadersShareOneRequestAndAFreshListIsServedWhileARefreshWaits) {
  sign_in();
  test::RecordingConfigReply slow;
  slow.response = test::FakeResponse::json(R"({"providers":[)" + kScribe + "]}");
  // Keeps the first request open long enough for the other readers to arrive. They must wait for
  // its result or find it in the cache, not send their own.
  slow.delay = 200ms;
  fake_.reply(slow);
  std::vector<std::future<std::vector<MeetingRecordingProviderEntry>>> readers;
  for (int i = 0; i < 4; ++i) readers.push_back(std::async(std::launch::async, [this] { return fetch(); }));
  for (auto& r : readers) EXPECT_EQ(ids_of(r.get()), (std::vector<std::string>{"scribe"}));
  EXPECT_EQ(fake_.requests(), 1u);

  test::RecordingConfigReply stall;
  stall.response = test::FakeResponse::of(test::Behaviour::Stall);
  fake_.reply(stall);
  auto refreshing = std::async(std::launch::async, [this] { return refresh(); });
  ASSERT_TRUE(fake_.wait_for_requests(2, 5s));
  EXPECT_EQ(ids_of(fetch()), (std::vector<std::string>{"scribe"}));  // not queued behind the stall
  // The failed refresh answers its caller with the built-in list, even though a fresh fetched list
  // was in the cache when it began.
  EXPECT_EQ(ids_of(refreshing.get()), kBuiltinIds);
}

}  // namespace
}  // namespace quelby::account
