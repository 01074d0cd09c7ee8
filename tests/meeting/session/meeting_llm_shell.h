#pragma once
// A running shell with the meeting arms, the fake language model behind
// every provider address, a memory credential store with the cloud session
// store on it, and meetings and notes in a temporary folder of their own.
#include <memory>

#include "account/cloud_secret.h"
#include "commands/dispatch.h"
#include "core/http.h"
#include "fakes/llm_fake.h"
#include "host/keyring.h"
#include "llm/cloud_session.h"
#include "llm/llm_services.h"
#include "meeting/meeting_commands.h"
#include "meeting/meeting_state.h"
#include "meeting/record/meeting_history.h"
#include "settings/settings_state.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::meeting::test_support {

class MeetingLlmShell : public test::RecordingShell {
protected:
  MeetingLlmShell()
      : xdg_("XDG_CONFIG_HOME", (dir_.path() / "roaming").string()),
        config_("QUELBY_CONFIG_DIR", (dir_.path() / "config").string()) {}

  // Starts the shell; the settings are the test's to set before or after.
  void start_meeting_shell() {
    auto http = core::HttpClient::create();
    ASSERT_TRUE(http);
    services = std::make_shared<llm::LlmServices>(llm::LlmServices{
        llm::LlmClient{*http, llm::ProviderEndpoints::all_at(llm.base_url())}, llm::account_cloud_session(secrets), {}});
    commands::ArmRegistry arms;
    register_meeting_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms));
    start([&](host::ShellBuilder& b) {
      b.manage(settings).manage(services).manage(meeting).manage(secrets);
      b.manage(std::shared_ptr<host::Keyring>(keyring));
      b.invoke_handler(dispatcher->handler());
    });
  }

  // The shell's meetings folder.
  const MeetingStore& meetings() const { return *meeting->store; }

  test::TempDir dir_;
  test::ScopedEnvVar xdg_;
  test::ScopedEnvVar config_;
  test::FakeLlmServer llm;
  std::shared_ptr<settings::SettingsState> settings = std::make_shared<settings::SettingsState>();
  std::shared_ptr<host::MemoryKeyring> keyring = std::make_shared<host::MemoryKeyring>();
  std::shared_ptr<account::CloudSecretStore> secrets = std::make_shared<account::CloudSecretStore>(keyring);
  std::shared_ptr<llm::LlmServices> services;
  std::shared_ptr<MeetingState> meeting = std::make_shared<MeetingState>();
  std::shared_ptr<commands::Dispatcher> dispatcher;
};

}  // namespace quelby::meeting::test_support
