#pragma once
// (Shared by the notes and boards sync pass tests.)
// A running app signed in to the fake cloud service as ada@example.com
// (token "tok-1"): the settings store and working copy, the session secret,
// the cloud client on the fake; counts cloud-session-expired events.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "fakes/fake_cloud.h"
#include "host/keyring.h"
#include "host/shell.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"
#include "support/running_app.h"

namespace quelby::test {

class SignedInApp {
public:
  // `settings_change` turns on what the test needs; `more` manages further
  // state. Call once, from SetUp, with the configuration folder set.
  core::Status start(FakeCloud& cloud, const std::function<void(settings::AppSettings&)>& settings_change,
                     const std::function<void(host::ShellBuilder&)>& more) {
    cloud.add_session("ada@example.com", "tok-1");
    auto keyring = std::make_shared<host::MemoryKeyring>();
    settings::SettingsStoreOptions so;
    so.keyring = keyring;
    store = std::make_shared<settings::SettingsStore>(std::move(so));
    state = std::make_shared<settings::SettingsState>();
    state->value = store->settings_snapshot();
    auto updated = settings::update(*state, *store, [&](settings::AppSettings& s) {
      s.cloud_user_email = "ada@example.com";
      settings_change(s);
    });
    if (!updated) return std::unexpected(updated.error());
    secrets = std::make_shared<account::CloudSecretStore>(keyring, [](std::chrono::milliseconds) {});
    if (auto st = secrets->set("ada@example.com", "tok-1"); !st) return st;
    host::ShellBuilder builder;
    builder.manage(state).manage(store).manage(secrets);
    builder.manage(std::make_shared<account::CloudApi>(account::CloudApi{*core::HttpClient::create(), cloud.base_url()}));
    more(builder);
    auto running = RunningApp::start(builder);
    if (!running) return std::unexpected(running.error());
    app.emplace(std::move(*running));
    (void)app->handle().subscribe_emitted([this](const host::Event& e) {
      if (e.name == "cloud-session-expired") ++expired;
    });
    return {};
  }

  host::AppHandle& handle() { return app->handle(); }

  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<settings::SettingsState> state;
  std::shared_ptr<account::CloudSecretStore> secrets;
  std::optional<RunningApp> app;
  std::atomic<int> expired{0};
};

}  // namespace quelby::test
