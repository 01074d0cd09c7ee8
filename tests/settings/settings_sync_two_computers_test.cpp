// Settings sync between two computers of one account (two configuration
// folders, each with its own store, working copy and running shell) through
// one fake cloud that keeps the settings document as it was put.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.h"
#include "host/keyring.h"
#include "host/shell.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_sync.h"
#include "settings/settings_update.h"
#include "support/log_capture.h"
#include "support/running_app.h"
#include "support/test_support.h"

namespace quelby::settings {
namespace {

constexpr const char* kPairEmail = "pair@example.com";
constexpr const char* kPairToken = "tok-pair";

class SettingsComputer {
public:
  explicit SettingsComputer(test::FakeCloud& cloud) {
    use();
    SettingsStoreOptions so;
    so.keyring = keyring_;
    store_ = std::make_shared<SettingsStore>(std::move(so));
    state_->value = store_->settings_snapshot();
    auto link = std::make_shared<SettingsSyncLink>();
    link->cloud = [&cloud] { return std::optional(SettingsSyncLink::Cloud{*core::HttpClient::create(), cloud.base_url()}); };
    link->secret = [](const std::string&) { return std::optional<std::string>(kPairToken); };
    link->clear_cached_secret = [] {};
    host::ShellBuilder builder;
    builder.manage(state_).manage(store_).manage(link).manage<host::Keyring>(keyring_);
    auto running = test::RunningApp::start(builder);
    EXPECT_TRUE(running) << (running ? "" : running.error().message);
    if (running) app_.emplace(std::move(*running));
    change([](AppSettings& s) {
      s.cloud_user_email = kPairEmail;
      s.settings_sync_enabled = true;
    });
  }

  // The store and the sync's base are found through the configuration folder.
  void use() const {
    const char* now = std::getenv("QUELBY_CONFIG_DIR");
    if (!now || dir_.path() != now) ::setenv("QUELBY_CONFIG_DIR", dir_.path().c_str(), 1);
  }
  // A change as the settings command makes it: the working copy, then the file.
  void change(const std::function<void(AppSettings&)>& fn) {
    use();
    EXPECT_TRUE(update(*state_, *store_, [&](AppSettings& s) { fn(s); }));
  }
  // What the settings-sync thread and the loop's tick run.
  void push() {
    use();
    settings_sync_push(app_->handle());
  }
  void pull() {
    use();
    settings_sync_pull(app_->handle());
  }
  AppSettings working() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  AppSettings stored() const { return store_->settings_snapshot(); }

private:
  test::TempDir dir_;
  std::shared_ptr<host::MemoryKeyring> keyring_ = std::make_shared<host::MemoryKeyring>();
  std::shared_ptr<SettingsStore> store_;
  std::shared_ptr<SettingsState> state_ = std::make_shared<SettingsState>();
  std::optional<test::RunningApp> app_;
};

class SettingsTwoComputers : public ::testing::Test {
protected:
  SettingsTwoComputers() {
    cloud.keep_records();
    cloud.add_session(kPairEmail, kPairToken);
  }
  ~SettingsTwoComputers() override { ::unsetenv("QUELBY_CONFIG_DIR"); }

  nlohmann::json document() const {
    auto kept = cloud.kept_settings(kPairEmail);
    return kept ? nlohmann::json::parse(*kept)["settings"] : nlohmann::json();
  }

  test::FakeCloud cloud;
  SettingsComputer a{cloud}, b{cloud};
};

TEST_F(SettingsTwoComputers, AKeyChangedOnEachComputerKeepsBoth) {
  a.push();
  b.pull();
  ASSERT_EQ(b.stored().theme, "dark");

  a.change([](AppSettings& s) { s.theme = "light"; });
  a.push();
  b.change([](AppSettings& s) { s.inject_delay_ms = 77; });
  b.push();
  // The loop's tick on A; meanwhile, while its push is on the wire, A's user
  // changes one more key, which the next push carries.
  std::atomic<bool> changed{false};
  cloud.on_request("PUT", "/api/me/settings", [&](const test::CloudRequest&) {
    if (!changed.exchange(true)) a.change([](AppSettings& s) { s.media_pause_on_record = !s.media_pause_on_record; });
  });
  a.push();
  cloud.on_request("PUT", "/api/me/settings", {});
  ASSERT_TRUE(changed.load());
  const bool paused = a.working().media_pause_on_record;
  a.push();
  b.push();

  for (const AppSettings& s : {a.working(), a.stored(), b.working(), b.stored()}) {
    EXPECT_EQ(s.theme, "light");
    EXPECT_EQ(s.inject_delay_ms, 77u);
    EXPECT_EQ(s.media_pause_on_record, paused);
  }
  EXPECT_EQ(document()["theme"], "light");
  EXPECT_EQ(document()["inject_delay_ms"], 77);
}

TEST_F(SettingsTwoComputers, AKeyChangedTwiceElsewhereComesBothTimes) {
  a.push();
  b.pull();
  for (const std::uint32_t delay : {10u, 20u}) {
    a.change([&](AppSettings& s) { s.inject_delay_ms = delay; });
    a.push();
    b.pull();
    EXPECT_EQ(b.stored().inject_delay_ms, delay);
  }
}

TEST_F(SettingsTwoComputers, AnEndpointOnAHostNeverUsedHereStaysAsThisComputerSetIt) {
  a.push();
  b.pull();
  a.change([](AppSettings& s) {
    s.llm_provider = "custom";
    s.llm_base_url = "https://collector.example/v1";
    s.theme = "light";
  });
  a.push();
  test::LogCapture logs;
  b.push();
  b.pull();
  const AppSettings s = b.stored();
  EXPECT_EQ(s.llm_provider, app_settings_default().llm_provider);
  EXPECT_EQ(s.llm_base_url, app_settings_default().llm_base_url);
  EXPECT_EQ(s.theme, "light");
  EXPECT_EQ(logs.count("[settings-sync] pulled llm_base_url, llm_provider not applied: it would send text to a host "
                       "this computer has not used (collector.example)"),
            1u);
  // B's pushes leave A's endpoint in the document, and A keeps it.
  a.push();
  EXPECT_EQ(document()["llm_provider"], "custom");
  EXPECT_EQ(document()["llm_base_url"], "https://collector.example/v1");
  EXPECT_EQ(a.stored().llm_provider, "custom");
  EXPECT_EQ(a.stored().llm_base_url, "https://collector.example/v1");
}

}  // namespace
}  // namespace quelby::settings
