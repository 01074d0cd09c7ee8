/*
 * Starts a fresh shell for each test and drives the assistant's commands through a bridge client,
 * so tests check JSON answers and files on disk. SetUp points the config folder at a temporary
 * directory, then fills the settings and the keyring before the shell starts and the bridge
 * connects to it. A test puts notes on disk with seed, calls invoke or chat, and checks the
 * outcome through stored or payloads. The fixture keeps shared pointers to the managed state, so a
 * test can still change settings while the shell runs.
 */
#pragma once
// The assistant's commands over the bridge: a running shell with the
// assistant's state, the language-model services pointed at the fake
// servers, a memory credential store holding a cloud session and the
// settings of a signed-in account with the cloud model and native tools.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boards/boards_state.h"
#include "commands/dispatch.h"
#include "fakes/llm_fake.h"
#include "host/keyring.h"
#include "llm/cloud_session.h"
#include "llm/llm_services.h"
#include "notes/notes_state.h"
#include "notes/store/notes_store.h"
#include "notes_agent/agent_commands.h"
#include "notes_agent/notes_agent_state.h"
#include "settings/settings_state.h"
#include "support/bridge_client.h"
#include "support/recording_shell.h"
#include "support/test_support.h"
#include "agent_fixture.h"

namespace quelby::notes_agent::testing {

// Serves as both the cloud_user_email setting and the account name of the keyring entry; the two
// must agree for the stored token to belong to the signed-in account.
inline constexpr const char* kAccount = "me@example.com";

class ChatTest : public test::RecordingShell {
protected:
  void SetUp() override {
    ::setenv("QUELBY_CONFIG_DIR", (root / "config").c_str(), 1);
    auto http = core::HttpClient::create();
    ASSERT_TRUE(http);
    services = std::make_shared<llm::LlmServices>(llm::LlmServices{
        llm::LlmClient{*http, llm::ProviderEndpoints::all_at(fake.base_url())}, llm::keyring_cloud_session(keyring), {}});
    {
      std::lock_guard lock(settings->mutex);
      settings->value.llm_provider = "cloud";
      settings->value.notes_llm_provider = "cloud";
      settings->value.notes_llm_native_tools = true;
      settings->value.cloud_user_email = kAccount;
    }
    ASSERT_TRUE(keyring->set("quelby-cloud", kAccount, "jwt-1"));
    commands::ArmRegistry arms;
    register_notes_agent_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms));
    start([&](host::ShellBuilder& b) {
      b.manage(agent);
      b.manage(services);
      b.manage(std::shared_ptr<host::Keyring>(keyring));
      b.manage(settings);
      b.invoke_handler(dispatcher->handler());
    });
    bridge = std::make_unique<test::BridgeClient>(h());
  }
  void TearDown() override {
    bridge.reset();
    ::unsetenv("QUELBY_CONFIG_DIR");
  }

  void seed(std::vector<notes::Note> notes) {
    notes::NotesStore store;
    store.notebooks = {agent_notebook("nb1", "Work"), agent_notebook("nb2", "Home")};
    store.notes = std::move(notes);
    ASSERT_TRUE(file.save(store));
  }
  // Loads the file again on every call, so it shows what was really saved and not a copy held in
  // memory.
  std::optional<notes::Note> stored(const std::string& id) const {
    for (const auto& n : file.load().notes)
      if (n.id == id) return n;
    return std::nullopt;
  }
  Json invoke(const std::string& command, const Json& args) { return bridge->invoke(command, args); }
  Json chat(Json args) {
    // Only missing keys are filled in, so a test that passes its own history or scope keeps it.
    if (!args.contains("history")) args["history"] = Json::array();
    if (!args.contains("scope")) args["scope"] = "all_notebooks";
    return invoke("notes_agent_chat", args);
  }
  // The payloads of the events with this name, in order.
  std::vector<Json> payloads(const std::string& name) {
    std::vector<Json> out;
    for (auto& [n, p] : events())
      if (n == name) out.push_back(p);
    return out;
  }

  // Declared first because the initialisers of file and agent build their paths from it, and
  // members are initialised in declaration order.
  test::TempDir root;
  notes::NotesFile file{root / "config" / "notes.json"};
  test::FakeLlmServer fake;
  std::shared_ptr<host::MemoryKeyring> keyring = std::make_shared<host::MemoryKeyring>();
  std::shared_ptr<settings::SettingsState> settings = std::make_shared<settings::SettingsState>();
  std::shared_ptr<NotesAgentState> agent = std::make_shared<NotesAgentState>(
      NotesAgentState{std::make_shared<notes::NotesState>(),
                      std::make_shared<boards::BoardsState>(boards::BoardsFile(root / "boards" / "boards.json"))});
  std::shared_ptr<llm::LlmServices> services;
  std::shared_ptr<commands::Dispatcher> dispatcher;
  std::unique_ptr<test::BridgeClient> bridge;
};

}  // namespace quelby::notes_agent::testing
