/*
 * Invokes the connection-test command through the dispatcher of a running shell, with a fake cloud
 * service behind it. SetUp signs an account in, which takes both an email in the settings and a
 * token in the keyring, and hands settings, API and secret store to the shell as shared objects. A
 * test then changes one of these or the fake, calls run(), and checks the JSON reply or the error
 * text. The failure cases also check whether the secret is still stored and how often the
 * session-expired event was sent.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud_stt_fixture.h"
#include "commands/dispatch.h"
#include "settings/settings_state.h"
#include "stt_cloud/cloud_stt_commands.h"
#include "support/recording_shell.h"

namespace quelby::stt_cloud {
namespace {

using testing::kEmail;
using testing::kToken;

// The command through the dispatcher on a running shell, as the bridge calls it.
class ConnectionTestCommand : public test::RecordingShell {
protected:
  // The order matters: the settings are filled before the shell starts, and the dispatcher must
  // exist before start() because the shell is given its handler.
  void SetUp() override {
    cloud.add_session(kEmail, kToken);
    ASSERT_TRUE(keyring->set(account::kCloudKeyringService, kEmail, kToken).has_value());
    settings->value.cloud_user_email = kEmail;
    settings->value.language = "de";
    commands::ArmRegistry arms;
    register_cloud_stt_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms));
    start([&](host::ShellBuilder& b) {
      // The shell gets the same shared objects that the fixture holds, so a test can change them
      // after the start and the command sees the change.
      b.manage(settings).manage(api).manage(secrets);
      b.invoke_handler(dispatcher->handler());
    });
  }
  // The shell goes first, while the dispatcher whose handler it was given still exists.
  void TearDown() override {
    app_.reset();
    dispatcher.reset();
  }

public:
  // Takes the mutex because the shell is already running; SetUp writes before the start and can do
  // without. This and the members below are public because the arrange lambdas reach them through
  // a ConnectionTestCommand reference, which protected access would not allow from a derived test
  // class.
  void set_email(const std::string& email) {
    std::lock_guard lock(settings->mutex);
    settings->value.cloud_user_email = email;
  }
  core::Result<std::string> run() { return h().invoke("cloud_test_stt_connection", "{}", "main"); }
  // Asks the keyring itself, past the secret cache, so it tells what is really stored.
  std::optional<std::string> stored() { return keyring->get(account::kCloudKeyringService, kEmail).value(); }
  // Counts since the last clear(), and checks on the way that the event carries no payload.
  std::size_t expired_events() {
    std::size_t n = 0;
    for (const auto& [name, payload] : events()) {
      if (name == "cloud-session-expired") {
        EXPECT_TRUE(payload.is_null());
        ++n;
      }
    }
    return n;
  }

  test::FakeCloud cloud;
  std::shared_ptr<host::MemoryKeyring> keyring = std::make_shared<host::MemoryKeyring>();
  std::shared_ptr<account::CloudSecretStore> secrets = std::make_shared<account::CloudSecretStore>(keyring);
  std::shared_ptr<account::CloudApi> api =
      std::make_shared<account::CloudApi>(account::CloudApi{core::HttpClient::create().value(), cloud.base_url()});
  std::shared_ptr<settings::SettingsState> settings = std::make_shared<settings::SettingsState>();
  std::shared_ptr<commands::Dispatcher> dispatcher;
};

TEST_F(ConnectionTestCommand, ProvesTheSessionReachesCloudTranscription) {
  cloud.set_transcript("  bonjour  ");
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // ordered_json keeps the keys as they were written. Plain json would sort them and put
  // "latency_ms" first, which would hide the order checked below.
  const auto reply = nlohmann::ordered_json::parse(*r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "service", "message", "latency_ms"}));
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["service"], "cloud_stt");
  EXPECT_EQ(reply["message"], "Cloud STT responded: bonjour");
  EXPECT_TRUE(reply["latency_ms"].is_number_unsigned());

  const auto calls = cloud.transcribe_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].account, kEmail);
  EXPECT_EQ(calls[0].part("language"), "de");
  // One second at 16 kHz behind the 44-byte header.
  EXPECT_EQ(calls[0].part("audio")->size(), 44u + 2 * 16000);
}

TEST_F(ConnectionTestCommand, ABlankTranscriptStillProvesTheRoad) {
  cloud.set_transcript(" \n ");
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(nlohmann::json::parse(*r)["message"],
            "Cloud STT accepted the probe audio and returned an empty transcript.");
}

TEST_F(ConnectionTestCommand, Failures) {
  struct Case {
    const char* name;
    std::function<void(ConnectionTestCommand&)> arrange;
    std::string error;
    // Whether the keyring still has the token afterwards. It is false for two different reasons:
    // in one case the arrangement erased it, in the other the command did so after the service
    // refused the session.
    bool secret_kept;
    std::size_t expired_events;
  };
  const Case cases[] = {
      {"signed out", [](ConnectionTestCommand& t) { t.set_email(" "); }, "not_logged_in", true, 0},
      {"no secret stored",
       [](ConnectionTestCommand& t) { (void)t.keyring->erase(account::kCloudKeyringService, kEmail); },
       "not_logged_in", false, 0},
      {"service error", [](ConnectionTestCommand& t) { t.cloud.queue_transcribe_answer(test::FakeResponse::text("boom", 500)); },
       "Cloud STT test failed: HTTP 500 Internal Server Error from cloud STT: boom", true, 0},
      {"session expired", [](ConnectionTestCommand& t) { t.cloud.revoke(kToken); },
       "Cloud STT test failed: session_expired", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass starts signed in again with no events recorded, so the cases do not depend on
    // their order.
    clear();
    cloud.add_session(kEmail, kToken);
    // The next case may erase the token straight from the keyring. A copy cached by an earlier
    // pass would hide that, and the command would not report "not_logged_in".
    secrets->cache_clear();
    set_email(kEmail);
    ASSERT_TRUE(keyring->set(account::kCloudKeyringService, kEmail, kToken).has_value());
    // Comes after the resets, which would otherwise undo it.
    c.arrange(*this);
    auto r = run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(stored().has_value(), c.secret_kept);
    EXPECT_EQ(expired_events(), c.expired_events);
  }
}

TEST_F(ConnectionTestCommand, AnUnreachableServiceNamesTheAddress) {
  // A loopback address where no service is expected to listen, set after the start through the
  // shared API object.
  api->base_url = "http://127.0.0.1:1";
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.rfind("Cloud STT test failed: network error reaching http://127.0.0.1:1: ", 0), 0u)
      << r.error().message;
  // Failing to reach the service says nothing about the session, so the user stays signed in.
  EXPECT_TRUE(stored().has_value());
}

}  // namespace
}  // namespace quelby::stt_cloud
