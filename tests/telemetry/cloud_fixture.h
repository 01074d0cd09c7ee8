#pragma once
// A running shell with the settings (real files in a temp configuration
// folder), the insights store, the cloud session and the fake cloud service,
// for the telemetry parts that talk to the cloud.
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "core/http.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_storage.h"
#include "host/keyring.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "support/recording_shell.h"
#include "support/test_support.h"
#include "telemetry/insights_store.h"
#include "telemetry/telemetry_state.h"

namespace quelby::telemetry::testing_cloud {

class CloudShell : public test::RecordingShell {
protected:
  using Json = nlohmann::json;

  void SetUp() override {
    ::setenv("QUELBY_CONFIG_DIR", dir.path().c_str(), 1);
    settings::SettingsStoreOptions o;
    o.keyring = keyring;
    o.sleep = [](std::chrono::milliseconds) {};
    store = std::make_shared<settings::SettingsStore>(std::move(o));
    working->value = store->settings_snapshot();
    telemetry->feedback.allow_loopback_http = true;
    telemetry->feedback.renewal_wait = std::chrono::milliseconds(300);
    telemetry->feedback.renewal_poll = std::chrono::milliseconds(10);
    cloud.use_storage(&storage);
    auto http = core::HttpClient::create();
    ASSERT_TRUE(http);
    api = std::make_shared<account::CloudApi>(account::CloudApi{*http, cloud.base_url()});
  }
  void TearDown() override { ::unsetenv("QUELBY_CONFIG_DIR"); }

  // Starts the shell; `extra` adds state and the invoke handler.
  void run(const std::function<void(host::ShellBuilder&)>& extra = {}) {
    start([&](host::ShellBuilder& b) {
      b.manage(store).manage(working).manage(insights).manage(secrets).manage(api).manage(telemetry);
      if (extra) extra(b);
    });
  }
  // Both copies of the settings.
  void change(const std::function<void(settings::AppSettings&)>& fn) {
    auto s = store->settings_snapshot();
    fn(s);
    ASSERT_TRUE(store->save_settings(s));
    std::lock_guard lock(working->mutex);
    working->value = s;
  }
  void sign_in(const std::string& email = "me@example.com", const std::string& token = "tok-1") {
    change([&](settings::AppSettings& s) { s.cloud_user_email = email; });
    ASSERT_TRUE(secrets->set(email, token));
    cloud.add_session(email, token);
  }
  std::size_t count_events(std::string_view name) {
    std::size_t n = 0;
    for (auto& [e, p] : events()) n += e == name;
    return n;
  }

  test::TempDir dir;
  std::shared_ptr<host::MemoryKeyring> keyring = std::make_shared<host::MemoryKeyring>();
  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<settings::SettingsState> working = std::make_shared<settings::SettingsState>();
  std::shared_ptr<Insights> insights =
      std::make_shared<Insights>([this] { return std::optional<std::filesystem::path>(dir.path()); });
  std::shared_ptr<account::CloudSecretStore> secrets = std::make_shared<account::CloudSecretStore>(keyring);
  std::shared_ptr<TelemetryState> telemetry = std::make_shared<TelemetryState>();
  std::shared_ptr<account::CloudApi> api;
  test::FakeStorage storage;
  test::FakeCloud cloud;
};

}  // namespace quelby::telemetry::testing_cloud
