// The real quelby program with a real Secret Service and the fake cloud
// service: the connection test reads the stored session secret, reaches the
// cloud's transcription, and forgets the secret when the service rejects it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "account/cloud_secret.h"
#include "fakes/fake_cloud.h"
#include "fakes/raw_http.h"
#include "host/keyring.h"
#include "quelby_instance.h"
#include "support/secret_service_session.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace test = quelby::test;
namespace host = quelby::host;

constexpr const char* kSessionPhaseVar = "QUELBY_TEST_CLOUD_PROCESS_PHASE";
constexpr const char* kProcessEmail = "lin@example.com";
constexpr const char* kProcessToken = "device-token-process";

nlohmann::json invoke(const test::BridgeAddress& addr, const std::string& command) {
  const std::string headers = "Authorization: Bearer " + addr.token + "\r\nOrigin: " + addr.origin() +
                              "\r\nX-Quelby-Window: main\r\nContent-Type: application/json\r\n";
  auto r = test::raw_request(addr.port, "POST", "/invoke/" + command, "{}", headers);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  if (!r) return {};
  EXPECT_EQ(r->status, 200) << r->body;
  return nlohmann::json::parse(r->body, nullptr, false);
}

TEST(CloudSessionProcessChild, ConnectionTestThroughTheBridge) {
  const char* phase = std::getenv(kSessionPhaseVar);
  if (!phase || std::string(phase) != "run") GTEST_SKIP() << "runs only as a child of CloudSessionProcess";
  auto keyring = host::SecretServiceKeyring::open();
  ASSERT_TRUE(keyring.has_value()) << keyring.error().message;
  ASSERT_TRUE((*keyring)->set(quelby::account::kCloudKeyringService, kProcessEmail, kProcessToken).has_value());

  test::FakeCloud cloud;
  cloud.add_session(kProcessEmail, kProcessToken);
  cloud.set_transcript("probe heard");
  test::TempDir tmp;
  fs::create_directories(tmp.path() / "config");
  test::write_file(tmp.path() / "config" / "settings.json",
                   nlohmann::json{{"cloud_user_email", kProcessEmail}}.dump());
  // The program meets the session's Secret Service, not the private
  // environment's lack of one.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  auto q = test::start_quelby(tmp.path(), {{"QUELBY_CLOUD_API_BASE", cloud.base_url()},
                                           {"DBUS_SESSION_BUS_ADDRESS", bus ? bus : ""}});
  ASSERT_TRUE(q.process);
  ASSERT_NE(q.bridge.port, 0);

  auto ok = invoke(q.bridge, "cloud_test_stt_connection");
  EXPECT_EQ(ok["ok"]["message"], "Cloud STT responded: probe heard") << ok.dump();
  ASSERT_EQ(cloud.transcribe_calls().size(), 1u);
  EXPECT_EQ(cloud.transcribe_calls()[0].account, kProcessEmail);

  cloud.revoke(kProcessToken);
  auto expired = invoke(q.bridge, "cloud_test_stt_connection");
  EXPECT_EQ(expired["error"], "Cloud STT test failed: session_expired") << expired.dump();
  // The program deleted the entry in the Secret Service itself.
  EXPECT_EQ((*keyring)->get(quelby::account::kCloudKeyringService, kProcessEmail).value(), std::nullopt);
  auto signed_out = invoke(q.bridge, "cloud_test_stt_connection");
  EXPECT_EQ(signed_out["error"], "not_logged_in") << signed_out.dump();

  auto status = q.stop();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  const std::string err = q.drain_stderr();
  EXPECT_EQ(err.find(kProcessToken), std::string::npos) << "the session secret reached the log";
}

TEST(CloudSessionProcess, ConnectionTestWithARealSecretService) {
  if (auto missing = test::SecretServiceSession::missing_program()) {
    GTEST_SKIP() << *missing << " is not installed (scripts/setup installs dbus and gnome-keyring)";
  }
  test::SecretServiceSession session;
  session.expect_children_pass({"CloudSessionProcessChild.ConnectionTestThroughTheBridge"}, {{kSessionPhaseVar, "run"}});
}

}  // namespace
