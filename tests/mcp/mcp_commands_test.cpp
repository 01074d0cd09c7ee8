/*
 * Drives get_mcp_status and regenerate_mcp_token through a running shell, and calls the server
 * restart, the settings applier and the mapping from settings to options directly. The fixture
 * shares one SettingsState and one McpState with the shell, so a test changes them in place and
 * then looks at what a command or a restart made of them. No MCP server listens here: a handle
 * carries a starter that records the options it is given, and a restart goes from the settings
 * through that starter to a new handle in the McpState. start() has to come before invoke() or any
 * use of app_, because it registers the commands and brings up the shell.
 */
#include "mcp/mcp_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "host/keyring.h"
#include "mcp/mcp_state.h"
#include "settings/store_shell.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "support/log_capture.h"
#include "support/running_app.h"
#include "support/test_support.h"

namespace quelby::mcp {
namespace {

using nlohmann::json;

// Records each start of a stand-in MCP server: the options it got and its port.
struct McpStarts {
  // Guards options alone; stops is atomic because the stop callback counts it without taking this
  // lock.
  std::mutex mu;
  std::vector<McpServerOptions> options;
  std::atomic<int> stops{0};
};

// The handle's starter makes the next handle from the same McpStarts, so a chain of restarts adds
// up in one record. Only starts that go through the starter are recorded; a handle a test makes by
// hand is not. The lambdas hold the record by shared_ptr, so it lives as long as any handle that
// may still write to it.
std::shared_ptr<McpServerHandle> fake_server(std::shared_ptr<McpStarts> starts, std::uint16_t port,
                                                  std::string token) {
  McpServerStarter starter = [starts](const McpServerOptions& o)
      -> core::Result<std::shared_ptr<McpServerHandle>> {
    {
      std::lock_guard lock(starts->mu);
      starts->options.push_back(o);
    }
    // The first port of the range is taken: the server sits on the second.
    return fake_server(starts, static_cast<std::uint16_t>(o.port + 1), o.token);
  };
  return std::make_shared<McpServerHandle>(port, std::move(token), std::move(starter),
                                                [starts] { ++starts->stops; });
}

bool lower_hex64(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

class McpCommandsTest : public settings::testing::StoreShell {
protected:
  void SetUp() override {
    // The base set-up goes first because the next line reads store_. Copying its snapshot makes
    // the settings in memory and those in the store begin equal.
    StoreShell::SetUp();
    settings_->value = store_->settings_snapshot();
  }

  void start() {
    commands::ArmRegistry arms;
    register_mcp_commands(arms);
    host::ShellBuilder builder;
    builder.manage(settings_).manage(mcp_);
    start_shell(std::move(arms), builder);
  }

  // Returns a copy made under the lock, so the caller can read it or pass it to a save without
  // holding the mutex.
  settings::AppSettings held() {
    std::lock_guard lock(settings_->mutex);
    return settings_->value;
  }

  std::shared_ptr<settings::SettingsState> settings_ = std::make_shared<settings::SettingsState>();
  std::shared_ptr<McpState> mcp_ = std::make_shared<McpState>();
};

TEST_F(McpCommandsTest, McpStatusReadsTheSettingAndTheRunningServersOwnPort) {
  start();
  // The port is null whenever no server runs, also when the setting is on, as the second check
  // shows.
  EXPECT_EQ(*invoke("get_mcp_status"), R"({"enabled":false,"port":null,"running":false})");

  {
    std::lock_guard lock(settings_->mutex);
    settings_->value.mcp_enabled = true;
    settings_->value.mcp_port = 7890;
  }
  EXPECT_EQ(*invoke("get_mcp_status"), R"({"enabled":true,"port":null,"running":false})");
  // Bound to the second port of its range: that port is reported, not mcp_port.
  mcp_->mcp_server.put(fake_server(std::make_shared<McpStarts>(), 7891, "t"));
  EXPECT_EQ(*invoke("get_mcp_status"), R"({"enabled":true,"port":7891,"running":true})");
}

TEST_F(McpCommandsTest, RegeneratedTokensAreFreshSavedAndEmitSettingsChanged) {
  start();
  std::atomic<int> changed{0};
  app_->handle().listen("settings-changed", [&](const host::Event& e) {
    // Only events with the payload null are counted, so the final count of 2 checks both the
    // number of events and what they carry.
    if (e.payload == "null") ++changed;
  });
  auto first = invoke("regenerate_mcp_token");
  auto second = invoke("regenerate_mcp_token");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(second.has_value()) << second.error().message;
  // A command answers JSON text, so the token arrives in quotes and has to be parsed before it is
  // compared.
  const std::string t1 = json::parse(*first).get<std::string>();
  const std::string t2 = json::parse(*second).get<std::string>();
  EXPECT_TRUE(lower_hex64(t1)) << t1;
  EXPECT_TRUE(lower_hex64(t2)) << t2;
  EXPECT_NE(t1, t2);
  EXPECT_EQ(held().mcp_auth_token, t2);
  // The secret lives in the credential store; the file keeps its key empty.
  EXPECT_EQ(keyring_->get(settings::kSecretService, "mcp_auth_token").value(), std::optional<std::string>(t2));
  EXPECT_EQ(file_settings()["mcp_auth_token"], "");
  EXPECT_EQ(store_->settings_snapshot().mcp_auth_token, t2);
  EXPECT_EQ(changed.load(), 2);
}

TEST_F(McpCommandsTest, ARunningMcpServerIsRestartedOnTheNewToken) {
  start();
  {
    std::lock_guard lock(settings_->mutex);
    settings_->value.mcp_enabled = true;
    settings_->value.mcp_port = 7000;
    settings_->value.mcp_auth_token_enabled = true;
  }
  auto starts = std::make_shared<McpStarts>();
  // The handle sits on 7001 while the setting says 7000, as after a start that found the first
  // port taken. The restart must ask for the setting's 7000 again and not for 7001; the fake then
  // adds one and lands on 7001 once more.
  mcp_->mcp_server.put(fake_server(starts, 7001, "old"));

  auto token = invoke("regenerate_mcp_token");
  ASSERT_TRUE(token.has_value()) << token.error().message;
  const std::string fresh = json::parse(*token).get<std::string>();
  auto running = mcp_->mcp_server.get();
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->token(), fresh);
  EXPECT_EQ(running->port(), 7001);
  EXPECT_EQ(starts->stops.load(), 1);  // the old server was stopped
  std::lock_guard lock(starts->mu);
  // One entry, because the first handle was made by hand and only the restart went through the
  // starter.
  ASSERT_EQ(starts->options.size(), 1u);
  EXPECT_TRUE(starts->options[0].enabled);
  EXPECT_EQ(starts->options[0].port, 7000);
}

TEST_F(McpCommandsTest, AFailedTokenSaveAnswersItsTextKeepsTheTokenAndLeavesTheServer) {
  start();
  auto starts = std::make_shared<McpStarts>();
  mcp_->mcp_server.put(fake_server(starts, 7891, "old"));
  files_->fail = true;
  auto answer = invoke("regenerate_mcp_token");
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().message.find("disk full (os error 28)"), std::string::npos) << answer.error().message;
  // The new token is already in the settings in memory when the save fails, and it stays there,
  // while the running server goes on with the old one. Until a later save succeeds the two differ.
  EXPECT_EQ(held().mcp_auth_token.size(), 64u);
  EXPECT_EQ(mcp_->mcp_server.get()->token(), "old");
  EXPECT_EQ(starts->stops.load(), 0);

  // A later successful save writes the token that stayed behind.
  files_->fail = false;
  const std::string kept = held().mcp_auth_token;
  ASSERT_TRUE(store_->save_settings(held()).has_value());
  EXPECT_EQ(keyring_->get(settings::kSecretService, "mcp_auth_token").value(), std::optional<std::string>(kept));
}

// The settings ask for a token and the credential store answered none: the
// start makes one, stores it as a save would, and never serves without it.
TEST_F(McpCommandsTest, AStartWhoseStoredTokenWasLostMakesAndStoresAFreshOne) {
  start();
  {
    std::lock_guard lock(settings_->mutex);
    settings_->value.mcp_enabled = true;
    settings_->value.mcp_port = 7000;
    settings_->value.mcp_auth_token_enabled = true;
    settings_->value.mcp_auth_token = "";
  }
  auto starts = std::make_shared<McpStarts>();
  // No server runs yet, so there is no handle to take a starter from and the state's own starter
  // is used. The handle made here, with its port 0 and empty token, is thrown away once its
  // starter is copied out.
  mcp_->starter = fake_server(starts, 0, "")->starter();
  std::mutex statuses_mu;
  std::vector<std::string> statuses;
  std::atomic<int> changed{0};
  app_->handle().listen("settings-changed", [&](const host::Event&) { ++changed; });
  app_->handle().listen("mcp-server-status", [&](const host::Event& e) {
    std::lock_guard lock(statuses_mu);
    statuses.push_back(e.payload);
  });
  test::LogCapture logs;

  restart_mcp_server(&app_->handle(), *settings_, *mcp_, false);
  {
    std::lock_guard lock(starts->mu);
    ASSERT_EQ(starts->options.size(), 1u);
    EXPECT_TRUE(lower_hex64(starts->options[0].token)) << starts->options[0].token;
  }
  const std::string token = held().mcp_auth_token;
  EXPECT_EQ(mcp_->mcp_server.get()->token(), token);
  EXPECT_EQ(keyring_->get(settings::kSecretService, "mcp_auth_token").value(), std::optional<std::string>(token));
  EXPECT_EQ(changed.load(), 1);
  // The status event may arrive after the restart has returned, so the test waits for it before it
  // reads the payload.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(statuses_mu);
    return !statuses.empty();
  }));
  {
    std::lock_guard lock(statuses_mu);
    // The port is the wanted 7000 plus one from the fake, which shows that the event reports the
    // port the server got.
    EXPECT_EQ(statuses.back(), R"({"port":7001,"running":true,"token_regenerated":true})");
  }
  EXPECT_EQ(logs.count("WARN quelby_lib::mcp: [Quelby] MCP bearer token was missing; a new one was generated and stored"),
            1u)
      << logs.text();
  // The warning must say that a token was made without ever writing the token itself to the log.
  EXPECT_EQ(logs.count(token), 0u);

  // With the token there, a further start changes nothing.
  restart_mcp_server(&app_->handle(), *settings_, *mcp_, false);
  EXPECT_EQ(held().mcp_auth_token, token);
  EXPECT_EQ(changed.load(), 1);
}

TEST(McpSettingsApplier, RestartsTheRunningServerWithTheSavedOptions) {
  auto settings = std::make_shared<settings::SettingsState>();
  auto mcp = std::make_shared<McpState>();
  std::vector<McpServerOptions> starts;
  // Unlike fake_server, this starter keeps the port it is asked for, so the port can be compared
  // directly. It captures itself and starts by reference, so no handle made from it may start
  // another server once this test's locals are gone.
  McpServerStarter starter = [&starts, &starter](const McpServerOptions& o)
      -> core::Result<std::shared_ptr<McpServerHandle>> {
    starts.push_back(o);
    return std::make_shared<McpServerHandle>(o.port, o.token, starter);
  };
  mcp->mcp_server.put(std::make_shared<McpServerHandle>(7890, "old", starter));
  {
    std::lock_guard lock(settings->mutex);
    settings->value.mcp_enabled = true;
    settings->value.mcp_auth_token_enabled = true;
    settings->value.mcp_auth_token = "new-token";
    settings->value.mcp_port = 7100;
  }
  host::ShellBuilder builder;
  auto app = test::RunningApp::start(builder);
  ASSERT_TRUE(app.has_value()) << app.error().message;
  mcp_settings_applier(settings, mcp).restart(app->handle());

  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].port, 7100);
  EXPECT_EQ(starts[0].token, "new-token");
  auto running = mcp->mcp_server.get();
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->token(), "new-token");
  // Empties the state before the locals that the handle's starter refers to are destroyed.
  mcp->mcp_server.take();
}

TEST(McpOptions, TokenOnlyWhenTokenChecksAreOn) {
  settings::AppSettings s = settings::app_settings_default();
  s.mcp_enabled = true;
  s.mcp_port = 7300;
  s.mcp_auth_token = "secret";
  s.mcp_auth_token_enabled = false;
  // With token checks off the saved token stays in the settings, but the server options get an
  // empty one.
  EXPECT_EQ(mcp_options_from_settings(s).server.token, "");
  s.mcp_auth_token_enabled = true;
  const McpServerOptions o = mcp_options_from_settings(s).server;
  EXPECT_TRUE(o.enabled);
  EXPECT_EQ(o.port, 7300);
  EXPECT_EQ(o.token, "secret");
}

TEST(McpOptions, TheToolsReadTheirSettingsWithTheSettingsDefaults) {
  const McpOptions fresh = mcp_options_from_settings(settings::app_settings_default());
  // The defaults are written in two places, in McpOptions and in the settings; a change to just
  // one of them fails here.
  const McpOptions unset;
  EXPECT_EQ(fresh.focus_aware_paste, unset.focus_aware_paste);
  EXPECT_EQ(fresh.llm_mode, unset.llm_mode);
  EXPECT_EQ(fresh.cloud_user_email, unset.cloud_user_email);
  EXPECT_EQ(fresh.language, unset.language);

  settings::SettingsState working;
  working.value.focus_aware_paste = false;
  working.value.llm_mode = "raw";
  working.value.cloud_user_email = "me@example.com";
  working.value.language = "fr";
  // The two providers differ on purpose: with equal ones, options that took the notes
  // configuration by mistake would still pass.
  working.value.llm_provider = "anthropic";
  working.value.notes_llm_provider = "gemini";
  const McpOptions o = mcp_options_from_settings(working);
  EXPECT_FALSE(o.focus_aware_paste);
  EXPECT_EQ(o.llm_mode, "raw");
  EXPECT_EQ(o.cloud_user_email, "me@example.com");
  EXPECT_EQ(o.language, "fr");
  EXPECT_EQ(o.llm, llm::llm_config_from_settings(working.value)) << "the enhancement's model, not the notes one";
  EXPECT_NE(o.llm, llm::notes_llm_config_from_settings(working.value));
}

}  // namespace
}  // namespace quelby::mcp
