// A language-model key that an earlier version left in settings.json, with
// the real program started twice: without a credential store that lasts
// (the fallback keeps keys in memory for the run) the key stays in the file
// and the second start still reaches the model with it; with a real Secret
// Service it moves there, leaves the file, and the second start reads it
// back from the service.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fakes/llm_fake.h"
#include "host/keyring.h"
#include "quelby_instance.h"
#include "settings/llm_keys.h"
#include "support/secret_service_session.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace test = quelby::test;
namespace host = quelby::host;
using nlohmann::json;

constexpr const char* kPhaseVar = "QUELBY_TEST_LEGACY_KEY_PHASE";
constexpr const char* kKey = "sk-legacy-7Hq2Zp9Lw4Rt6Yx8Vb3N";

json settings_file(const fs::path& root) {
  return json::parse(test::read_file(root / "config" / "settings.json"), nullptr, false);
}

// One start: the connection test reaches the model with the key, a save of
// another setting goes through, and the program quits. The key never
// reaches the log.
void start_use_and_quit(const fs::path& root, test::FakeLlmServer& model, const std::string& hotkey,
                        test::EnvList env = {}) {
  env.emplace_back("QUELBY_OPENAI_API_BASE", model.base_url());
  auto q = test::start_quelby(root, env);
  ASSERT_TRUE(q.process);
  ASSERT_NE(q.bridge.port, 0);
  const json tested = q.call("test_llm_connection");
  EXPECT_TRUE(tested.is_object() && tested.value("response", "") == "OK") << tested.dump();
  EXPECT_EQ(model.last_request().header("Authorization"), std::string("Bearer ") + kKey);
  json settings = q.call("get_settings");
  ASSERT_TRUE(settings.is_object());
  settings["hotkey"] = hotkey;
  EXPECT_TRUE(q.call("save_settings_cmd", {{"newSettings", settings}}).is_null());
  auto status = q.stop();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_EQ(q.drain_stderr().find(kKey), std::string::npos) << "the key reached the log";
  EXPECT_EQ(settings_file(root).value("hotkey", ""), hotkey);
}

void write_legacy_settings(const fs::path& root) {
  fs::create_directories(root / "config");
  test::write_file(root / "config" / "settings.json",
                   json{{"llm_enabled", true}, {"llm_provider", "openai"}, {"llm_api_key", kKey}}.dump(2));
}

TEST(LegacyLlmKeyProcess, StaysInTheFileWhileTheStoreEndsWithTheProcess) {
  test::FakeLlmServer model;
  model.set_reply("OK");
  model.require_key(kKey);
  test::TempDir tmp;
  write_legacy_settings(tmp.path());
  // No session bus: the program falls back to the memory-only store.
  start_use_and_quit(tmp.path(), model, "F7");
  EXPECT_EQ(settings_file(tmp.path()).value("llm_api_key", ""), kKey);
  start_use_and_quit(tmp.path(), model, "F8");
  EXPECT_EQ(settings_file(tmp.path()).value("llm_api_key", ""), kKey);
}

TEST(LegacyLlmKeyProcessChild, MovesIntoTheSecretService) {
  const char* phase = std::getenv(kPhaseVar);
  if (!phase || std::string(phase) != "run") GTEST_SKIP() << "runs only as a child of LegacyLlmKeyProcess";
  auto keyring = host::SecretServiceKeyring::open();
  ASSERT_TRUE(keyring.has_value()) << keyring.error().message;
  test::FakeLlmServer model;
  model.set_reply("OK");
  model.require_key(kKey);
  test::TempDir tmp;
  write_legacy_settings(tmp.path());
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const test::EnvList env = {{"DBUS_SESSION_BUS_ADDRESS", bus ? bus : ""}};
  start_use_and_quit(tmp.path(), model, "F7", env);
  EXPECT_EQ(settings_file(tmp.path()).value("llm_api_key", "absent"), "");
  // Read by this process from the service: the program's own memory is gone.
  auto stored = quelby::settings::keyring_llm_api_key_get(**keyring, "openai");
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->value_or(""), kKey);
  start_use_and_quit(tmp.path(), model, "F8", env);
  EXPECT_EQ(settings_file(tmp.path()).value("llm_api_key", "absent"), "");
}

TEST(LegacyLlmKeyProcess, MovesIntoARealSecretService) {
  if (auto missing = test::SecretServiceSession::missing_program()) {
    GTEST_SKIP() << *missing << " is not installed (scripts/setup installs dbus and gnome-keyring)";
  }
  test::SecretServiceSession session;
  session.expect_children_pass({"LegacyLlmKeyProcessChild.MovesIntoTheSecretService"}, {{kPhaseVar, "run"}});
}

}  // namespace
