// Settings saved over the bridge reach the cloud through the settings-sync
// thread as the shell starts it: one push per window, 3 s after its first
// save of a synced key.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "app/background_threads.h"
#include "app/settings_wiring.h"
#include "commands/dispatch.h"
#include "fakes/fake_cloud.h"
#include "fakes/raw_http.h"
#include "host/bridge.h"
#include "host/keyring.h"
#include "notifications/notifications_state.h"
#include "settings/settings_commands.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_sync.h"
#include "settings/settings_update.h"
#include "support/running_app.h"
#include "support/test_support.h"

namespace quelby::app {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Puts the store, the shared state, the bridge and the sync threads together in one process. A
// test goes in by HTTP as the page would and comes out at the fake cloud's record of requests, so
// all that lies between is the real path.
class SettingsSyncRoadTest : public ::testing::Test {
protected:
  void SetUp() override {
    cloud_.add_session("ada@example.com", "tok-1");
    settings::SettingsStoreOptions so;
    so.keyring = std::make_shared<host::MemoryKeyring>();
    store_ = std::make_shared<settings::SettingsStore>(std::move(so));
    state_ = app_state_new(store_->settings_snapshot());
    // The account and the sync switch are set before the threads exist, so a test's own save is
    // the first one they can see.
    ASSERT_TRUE(settings::update(*state_->settings, *store_, [](settings::AppSettings& s) {
      s.cloud_user_email = "ada@example.com";
      s.settings_sync_enabled = true;
    }));
    auto link = std::make_shared<settings::SettingsSyncLink>();
    // The callback keeps a bare `this` and reads cloud_ on each call, so the fixture has to
    // outlive whatever still uses the link. TearDown stops the threads for that reason.
    link->cloud = [this] {
      return std::optional(settings::SettingsSyncLink::Cloud{*core::HttpClient::create(), cloud_.base_url()});
    };
    link->secret = [](const std::string&) { return std::optional<std::string>("tok-1"); };
    link->clear_cached_secret = [] {};

    commands::ArmRegistry arms;
    settings::register_settings_commands(arms);
    dispatcher_ = commands::Dispatcher::create(std::move(arms));
    host::ShellBuilder builder;
    host::WindowConfig main;
    main.label = "main";
    builder.window(main);
    // The same state_ and store_ objects go to the shell that the tests read later. With a second
    // store here, the check on the sync stamp would look at a record no push touches.
    manage_app_state(builder, state_);
    builder.manage(store_).manage(link).invoke_handler(dispatcher_->handler());
    auto running = test::RunningApp::start(builder);
    ASSERT_TRUE(running) << running.error().message;
    app_.emplace(std::move(*running));
    host::BridgeOptions options;
    options.runtime_dir = runtime_.path();
    auto bridge = host::Bridge::start(app_->handle(), std::move(options));
    ASSERT_TRUE(bridge) << bridge.error().message;
    bridge_ = std::move(*bridge);
    // Last, because the threads are given the handle of app_, which is filled only once the shell
    // has started.
    start_sync_threads(threads_, state_, app_->handle());
  }
  // The threads stop first, while the bridge, the app and the fake cloud still stand. bridge_ is
  // null when an ASSERT ended SetUp early, hence the check.
  void TearDown() override {
    (void)threads_.stop_all(std::chrono::seconds(5));
    if (bridge_) bridge_->stop();
  }

  // Sends the token, origin and window label as request headers. A failed request or a status
  // other than 200 marks the test as failed but does not end it: without a reply the result is a
  // null value, and a malformed body is parsed without throwing.
  json call(const std::string& command, const json& args) {
    const std::string headers = "Authorization: Bearer " + bridge_->token() + "\r\nOrigin: " + bridge_->origin() +
                                "\r\nX-Quelby-Window: main\r\nContent-Type: application/json\r\n";
    auto r = test::raw_request(bridge_->port(), "POST", "/invoke/" + command, args.dump(), headers);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message);
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  // Reads the whole record, changes one key and sends the whole record back, so each save makes
  // two bridge calls and the other keys travel unchanged.
  void save(const std::string& key, const json& value) {
    json s = call("get_settings", json::object())["ok"];
    s[key] = value;
    EXPECT_EQ(call("save_settings_cmd", {{"newSettings", s}}), (json{{"ok", nullptr}}));
  }
  std::size_t puts() const { return cloud_.calls("PUT", "/api/me/settings").size(); }
  // When the PUT count reached n (polled), or nullopt at the deadline.
  std::optional<Clock::time_point> wait_puts(std::size_t n) const {
    // The 20 s only bound a failing run. The time answered is when polling noticed the count,
    // never earlier than the push itself, so it suits "at least" checks and not upper limits.
    if (!test::eventually([&] { return puts() >= n; }, std::chrono::seconds(20))) return std::nullopt;
    return Clock::now();
  }

  test::FakeCloud cloud_;
  test::TempDir config_;
  // Its initialiser reads config_, so it must stay declared after it. Both are built before SetUp
  // runs, so the store is created with the variable already set.
  test::ScopedEnvVar config_env_{"QUELBY_CONFIG_DIR", config_.path().string()};
  test::TempDir runtime_;
  std::shared_ptr<settings::SettingsStore> store_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<commands::Dispatcher> dispatcher_;
  std::optional<test::RunningApp> app_;
  std::unique_ptr<host::Bridge> bridge_;
  BackgroundThreads threads_;
};

TEST_F(SettingsSyncRoadTest, TenQuickSavesGiveOnePushThreeSecondsAfterTheFirst) {
  // Taken before the first save, so the measured span covers the whole window; the check below
  // still allows 100 ms less than 3 s.
  const auto first = Clock::now();
  // The values alternate from "dark" at i = 0 to "light" at i = 9.
  for (int i = 0; i < 10; ++i) save("theme", i % 2 ? "light" : "dark");
  const auto pushed = wait_puts(1);
  ASSERT_TRUE(pushed);
  EXPECT_GE(*pushed - first, std::chrono::milliseconds(2900));
  const json body = json::parse(cloud_.calls("PUT", "/api/me/settings")[0].body);
  // The last value, not the "dark" that opened the window: the push carries the settings as they
  // stand when the window ends.
  EXPECT_EQ(body["settings"]["theme"], "light");
  const auto stamp = body["updated_at"].get<std::uint64_t>();
  // The time sent as updated_at must also become the local sync stamp. It is polled because the
  // request can be on record before the store has the stamp.
  EXPECT_TRUE(test::eventually([&] { return store_->settings_snapshot().settings_last_sync_at_ms == stamp; }));

  // A hotkey is not synced: its save starts no window. The next synced save
  // does, and its push is the second of the test.
  save("hotkey", "Ctrl+Alt+K");
  const auto second = Clock::now();
  save("theme", "dark");
  const auto again = wait_puts(2);
  ASSERT_TRUE(again);
  EXPECT_GE(*again - second, std::chrono::milliseconds(2900));
  // Ten saves, then two more, have given two pushes in all.
  EXPECT_EQ(puts(), 2u);
  EXPECT_FALSE(json::parse(cloud_.calls("PUT", "/api/me/settings")[1].body)["settings"].contains("hotkey"));
}

// A document from another computer that would send text to a host this one
// has not used: its endpoint is left as set here and the inbox says so,
// once, through the link the program connects.
TEST(SettingsSyncNotice, WhatAPullLeftAsSetHereIsToldOnceInTheInbox) {
  test::FakeCloud cloud;
  cloud.keep_records();
  cloud.add_session("ada@example.com", "tok-1");
  test::TempDir config;
  test::ScopedEnvVar config_env{"QUELBY_CONFIG_DIR", config.path().string()};
  auto keyring = std::make_shared<host::MemoryKeyring>();
  settings::SettingsStoreOptions so;
  so.keyring = keyring;
  auto store = std::make_shared<settings::SettingsStore>(std::move(so));
  auto state = app_state_new(store->settings_snapshot());
  ASSERT_TRUE(settings::update(*state->settings, *store, [](settings::AppSettings& s) {
    s.cloud_user_email = "ada@example.com";
    s.settings_sync_enabled = true;
  }));
  // Uses the same keyring as the store, with the token filed under the email address held in the
  // settings.
  auto secrets = std::make_shared<account::CloudSecretStore>(keyring);
  ASSERT_TRUE(secrets->set("ada@example.com", "tok-1"));
  auto api = std::make_shared<account::CloudApi>(account::CloudApi{*core::HttpClient::create(), cloud.base_url()});
  host::ShellBuilder builder;
  manage_app_state(builder, state);
  builder.manage(store).manage(settings_sync_link(api, secrets));
  auto app = test::RunningApp::start(builder);
  ASSERT_TRUE(app) << app.error().message;
  std::atomic<int> received{0};
  (void)app->handle().subscribe_emitted([&](const host::Event& e) {
    if (e.name == "notification-received") ++received;
  });

  // The other computer's document: a custom endpoint on a collector.
  const json other = {{"settings",
                       {{"llm_provider", "custom"},
                        {"llm_base_url", "https://collector.example/v1"},
                        {"llm_model", "my-model"},
                        {"theme", "light"},
                        {"key_updated_at", {{"llm_provider", 2}, {"llm_base_url", 2}, {"llm_model", 2}, {"theme", 2}}}}},
                      {"updated_at", 2}};
  cloud.queue_reply("GET", "/api/me/settings", test::FakeResponse::json(other.dump()));
  // Called directly, without a sync thread or its window. The second round is what shows that the
  // notice is not repeated.
  for (int round = 0; round < 2; ++round) settings::settings_sync_push(app->handle());

  const settings::AppSettings s = store->settings_snapshot();
  // The theme of the same document is taken over, so only the endpoint's keys are held back, and
  // those go together: provider and model stay at their defaults along with the address.
  EXPECT_EQ(s.theme, "light");
  EXPECT_EQ(s.llm_provider, settings::app_settings_default().llm_provider);
  EXPECT_EQ(s.llm_model, settings::app_settings_default().llm_model);
  std::vector<notifications::Notification> told;
  for (const auto& n : state->notifications->inbox.load().items) {
    if (n.title == "Some synced settings were not applied") told.push_back(n);
  }
  ASSERT_EQ(told.size(), 1u);
  // The keys are listed in alphabetical order as one run of text, so a change in order or
  // separator fails here.
  EXPECT_NE(told[0].body.find("llm_base_url, llm_model, llm_provider"), std::string::npos) << told[0].body;
  EXPECT_NE(told[0].body.find("collector.example"), std::string::npos) << told[0].body;
  // The wait ends at the first event; the second read then fails if another one has come in by
  // that time.
  EXPECT_TRUE(test::eventually([&] { return received.load() == 1; }));
  EXPECT_EQ(received.load(), 1);
}

}  // namespace
}  // namespace quelby::app
