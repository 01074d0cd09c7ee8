// The meeting-recording provider list over the bridge, against the fake
// cloud service's /api/meeting-recording-config.
#include <gtest/gtest.h>

#include "account/account_state.h"
#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "fakes/fake_recording_config.h"
#include "host/keyring.h"
#include "meeting/commands/commands_fixture.h"

namespace quelby::meeting {
namespace {

using test_commands::OJson;

constexpr const char* kBuiltinProviders =
    R"j([{"id":"whisper","label":"Local Whisper","streaming_capable":true,"auth_mode":"none","default_model":null,"disabled_reason":null},)j"
    R"j({"id":"parakeet","label":"Parakeet","streaming_capable":true,"auth_mode":"none","default_model":null,"disabled_reason":null},)j"
    R"j({"id":"cloud","label":"Cloud STT (managed)","streaming_capable":false,"auth_mode":"managed","default_model":"whisper-large-v3-turbo","disabled_reason":null},)j"
    R"j({"id":"openai_realtime","label":"OpenAI Realtime (managed)","streaming_capable":true,"auth_mode":"managed","default_model":"gpt-realtime-whisper","disabled_reason":null}])j";

class RecordingConfigCommands : public test_commands::MeetingCommands {
protected:
  void SetUp() override {
    auto client = core::HttpClient::create();
    ASSERT_TRUE(client);
    api = std::make_shared<account::CloudApi>(account::CloudApi{std::move(*client), cloud.base_url()});
    more_state = [this](host::ShellBuilder& b) {
      b.manage(std::make_shared<account::AccountState>());
      b.manage(secrets);
      b.manage(api);
    };
    start_commands();
  }
  void sign_in() {
    cloud.add_session("ann@example.com", "qdt_rc-1");
    ASSERT_TRUE(keyring->set(account::kCloudKeyringService, "ann@example.com", "qdt_rc-1"));
    std::lock_guard lock(settings->mutex);
    settings->value.cloud_user_email = "ann@example.com";
  }
  std::string list_text(const std::string& command) { return ok(command).dump(); }

  test::FakeCloud cloud;
  test::FakeRecordingConfig fake{cloud};
  std::shared_ptr<host::MemoryKeyring> keyring = std::make_shared<host::MemoryKeyring>();
  std::shared_ptr<account::CloudSecretStore> secrets =
      std::make_shared<account::CloudSecretStore>(keyring, [](std::chrono::milliseconds) {});
  std::shared_ptr<account::CloudApi> api;
};

TEST_F(RecordingConfigCommands, SignedOutBothAnswerTheBuiltInListAndTheRefreshAnnouncesIt) {
  EXPECT_EQ(list_text("get_meeting_recording_config"), kBuiltinProviders);
  EXPECT_EQ(list_text("refresh_meeting_recording_config"), kBuiltinProviders);
  ASSERT_EQ(count_of("meeting-recording-config-updated"), 1u);
  EXPECT_EQ(payloads("meeting-recording-config-updated")[0], nlohmann::json::parse(kBuiltinProviders));
  EXPECT_EQ(fake.requests(), 0u);
}

TEST_F(RecordingConfigCommands, TheServicesListIsCachedUntilARefreshAsksAgain) {
  sign_in();
  const std::string provider =
      R"({"id":"scribe","label":"Scribe","streaming_capable":true,"auth_mode":"managed","default_model":"scribe_v2","disabled_reason":"Plan limit reached"})";
  test::RecordingConfigReply reply;
  reply.response = test::FakeResponse::json(R"({"providers":[)" + provider + "]}");
  fake.reply(reply);
  EXPECT_EQ(list_text("get_meeting_recording_config"), "[" + provider + "]");
  EXPECT_EQ(list_text("get_meeting_recording_config"), "[" + provider + "]");
  EXPECT_EQ(fake.requests(), 1u);
  EXPECT_EQ(fake.authorizations().at(0), "Bearer qdt_rc-1");
  EXPECT_EQ(list_text("refresh_meeting_recording_config"), "[" + provider + "]");
  EXPECT_EQ(fake.requests(), 2u);
  // A failing service: the built-in list, kept for the next reads.
  reply.response = test::FakeResponse::json("{}", 500);
  fake.reply(reply);
  EXPECT_EQ(list_text("refresh_meeting_recording_config"), kBuiltinProviders);
  EXPECT_EQ(list_text("get_meeting_recording_config"), kBuiltinProviders);
  EXPECT_EQ(fake.requests(), 3u);
}

}  // namespace
}  // namespace quelby::meeting
