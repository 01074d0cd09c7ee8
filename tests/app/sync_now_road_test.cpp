// The sync-now commands over the bridge, with the program's own state and
// wiring against the fake cloud service: the answers, the refusals and the
// status events that close each sync.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "app/app_state.h"
#include "app/command_registry.h"
#include "commands/dispatch.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_cloud_attachments.h"
#include "fakes/fake_storage.h"
#include "fakes/raw_http.h"
#include "host/bridge.h"
#include "host/keyring.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"
#include "support/running_app.h"
#include "support/test_support.h"

namespace quelby::app {
namespace {

using json = nlohmann::json;

// Fixture whose tests send commands as real HTTP requests to a started bridge. A test reads the
// JSON answer through call() and the recorded events through statuses(), and changes settings
// between calls through state_ and store_ together.
class SyncNowRoadTest : public ::testing::Test {
protected:
  void SetUp() override {
    cloud_.add_session("ada@example.com", "tok-1");
    // One in-memory keyring backs both the settings store and the secret store. The email in the
    // settings, the secret filed under it and the fake cloud's session must all name the same user
    // and token, or the syncs have no login to use.
    auto keyring = std::make_shared<host::MemoryKeyring>();
    settings::SettingsStoreOptions so;
    so.keyring = keyring;
    store_ = std::make_shared<settings::SettingsStore>(std::move(so));
    state_ = app_state_new(store_->settings_snapshot());
    ASSERT_TRUE(settings::update(*state_->settings, *store_, [](settings::AppSettings& s) {
      s.cloud_user_email = "ada@example.com";
      s.notes_sync_enabled = true;
      // Boards start switched off so that the first test can see the refusal before it turns them
      // on.
      s.boards_sync_enabled = false;
      s.settings_sync_enabled = false;
    }));
    auto secrets = std::make_shared<account::CloudSecretStore>(keyring);
    ASSERT_TRUE(secrets->set("ada@example.com", "tok-1"));

    commands::ArmRegistry arms;
    register_all_commands(arms);
    dispatcher_ = commands::Dispatcher::create(std::move(arms));
    host::ShellBuilder builder;
    host::WindowConfig main;
    main.label = "main";
    builder.window(main);
    manage_app_state(builder, state_);
    builder.manage(store_).manage(secrets).invoke_handler(dispatcher_->handler());
    // The client's base URL is the fake's, so the syncs talk to cloud_ and not to a real service.
    builder.manage(std::make_shared<account::CloudApi>(account::CloudApi{*core::HttpClient::create(), cloud_.base_url()}));
    auto running = test::RunningApp::start(builder);
    ASSERT_TRUE(running) << running.error().message;
    app_.emplace(std::move(*running));
    (void)app_->handle().subscribe_emitted([this](const host::Event& e) {
      // The lock is needed because a sync may emit from its own thread while the test thread reads
      // the list. Events without the "-sync-status" ending are dropped.
      std::lock_guard lock(mu_);
      if (e.name.ends_with("-sync-status")) statuses_.emplace_back(e.name, json::parse(e.payload));
    });
    host::BridgeOptions options;
    options.runtime_dir = runtime_.path();
    auto bridge = host::Bridge::start(app_->handle(), std::move(options));
    ASSERT_TRUE(bridge) << bridge.error().message;
    bridge_ = std::move(*bridge);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a failed ASSERT in SetUp, so the bridge may not exist
    // yet.
    if (bridge_) bridge_->stop();
  }

  // `args` is raw text, so a test can send values of the wrong type. A command's refusal also
  // comes back with status 200, as {"error": ...}. A body that isn't JSON gives a discarded value
  // and a failed request gives null, so the caller's comparison fails without an exception.
  json call(const std::string& command, const std::string& args = "{}") {
    const std::string headers = "Authorization: Bearer " + bridge_->token() + "\r\nOrigin: " + bridge_->origin() +
                                "\r\nX-Quelby-Window: main\r\nContent-Type: application/json\r\n";
    auto r = test::raw_request(bridge_->port(), "POST", "/invoke/" + command, args, headers);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message);
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  // Returns a copy in order of arrival, so callers can index it without holding the lock. The list
  // is not cleared within a test, so counts run from SetUp on.
  std::vector<json> statuses(const std::string& event) {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (auto& [name, payload] : statuses_)
      if (name == event) out.push_back(payload);
    return out;
  }

  test::FakeCloud cloud_;
  test::FakeStorage storage_;
  test::FakeCloudAttachments attachments_{cloud_, storage_};
  test::TempDir config_;
  // Declared after config_, whose path it needs, and set up as a member so that it is in place
  // before SetUp creates the settings store.
  test::ScopedEnvVar config_env_{"QUELBY_CONFIG_DIR", config_.path().string()};
  test::ScopedEnvVar attachments_env_{"QUELBY_ATTACHMENTS_DIR", (config_.path() / "attachments").string()};
  test::TempDir runtime_;
  std::shared_ptr<settings::SettingsStore> store_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<commands::Dispatcher> dispatcher_;
  std::optional<test::RunningApp> app_;
  std::unique_ptr<host::Bridge> bridge_;
  std::mutex mu_;
  std::vector<std::pair<std::string, json>> statuses_;
};

TEST_F(SyncNowRoadTest, EachCommandAnswersAtOnceAndItsSyncEndsWithAnEvent) {
  const json notes = call("sync_notes_now");
  ASSERT_TRUE(notes.contains("ok")) << notes;
  EXPECT_EQ(notes["ok"]["status"], "syncing");
  EXPECT_EQ(notes["ok"]["message"], "Syncing notes and notebooks...");
  // The answer comes before the sync ends, so the test has to wait. Entry 0 is the event that
  // opens the sync and entry 1 the one that closes it, which is why index 1 is read once the size
  // is 2.
  ASSERT_TRUE(test::eventually([&] { return statuses("notes-sync-status").size() == 2; }));
  EXPECT_EQ(statuses("notes-sync-status")[1]["status"], "synced");

  EXPECT_EQ(call("sync_boards_now"), (json{{"error", "sync_disabled"}}));
  // The same running app must pick up the new switch: the call just refused answers ok after this
  // update.
  ASSERT_TRUE(settings::update(*state_->settings, *store_,
                               [](settings::AppSettings& s) { s.boards_sync_enabled = true; }));
  EXPECT_EQ(call("sync_boards_now"), (json{{"ok", nullptr}}));
  ASSERT_TRUE(test::eventually([&] { return statuses("boards-sync-status").size() == 2; }));
  EXPECT_EQ(statuses("boards-sync-status")[1]["message"], "Boards synced.");

  EXPECT_EQ(call("sync_attachments_now"), (json{{"ok", nullptr}}));
  ASSERT_TRUE(test::eventually([&] { return statuses("attachments-sync-status").size() == 2; }));
  EXPECT_EQ(statuses("attachments-sync-status")[1]["status"], "synced") << statuses("attachments-sync-status")[1];

  // Clearing the email is enough to be refused, although the token is still in the secret store
  // and the session still in the fake cloud.
  ASSERT_TRUE(settings::update(*state_->settings, *store_, [](settings::AppSettings& s) { s.cloud_user_email = ""; }));
  EXPECT_EQ(call("sync_notes_now"), (json{{"error", "not_logged_in"}}));
  EXPECT_EQ(call("sync_attachments_now"), (json{{"error", "not_logged_in"}}));
}

TEST_F(SyncNowRoadTest, TheInlineSyncsStatusesAndSwitchesAnswerOverTheBridge) {
  ASSERT_TRUE(settings::update(*state_->settings, *store_, [](settings::AppSettings& s) {
    s.transcription_sync_enabled = true;
    s.meeting_sync_enabled = true;
    s.dictionary_sync_enabled = false;
  }));
  const json history = call("sync_transcriptions_now");
  ASSERT_TRUE(history.contains("ok")) << history;
  EXPECT_EQ(history["ok"]["pulled"], 0);
  const json meetings = call("sync_meetings_now");
  ASSERT_TRUE(meetings.contains("ok")) << meetings;
  EXPECT_EQ(meetings["ok"]["status"], "synced");
  // No waiting here: this sync runs before its answer is sent, so both events are already recorded
  // and the running flag is already back to false.
  EXPECT_EQ(statuses("meeting-sync-status").size(), 2u);
  EXPECT_FALSE(state_->meeting->meetings_sync_running.load());
  EXPECT_EQ(call("sync_dictionary_now")["ok"]["status"], "disabled");
  // The status query says "idle" although the sync just before it ended as "synced".
  EXPECT_EQ(call("get_meeting_sync_status")["ok"]["status"], "idle");

  // A string where a boolean belongs is answered with an error; the next call shows the same
  // command accepting a real false.
  EXPECT_EQ(call("set_dictionary_auto_sync_enabled", R"({"enabled":"yes"})").count("error"), 1u);
  EXPECT_EQ(call("set_dictionary_auto_sync_enabled", R"({"enabled":false})"), (json{{"ok", nullptr}}));
  EXPECT_FALSE(store_->settings_snapshot().dictionary_auto_sync_enabled);
  // A save that cannot land answers its error; the switch holds in memory.
  const auto file = config_.path() / "settings.json";
  std::filesystem::remove(file);
  // A directory with a child in it now holds the settings file's name, so no file can be moved
  // into its place. Unlike removed write permission, this also stops a user with full rights.
  std::filesystem::create_directories(file / "blocked");
  const json refused = call("set_notes_auto_sync_enabled", R"({"enabled":true})");
  EXPECT_EQ(refused.count("error"), 1u) << refused;
  EXPECT_EQ(call("get_notes_auto_sync_state")["ok"]["enabled"], true);
}

}  // namespace
}  // namespace quelby::app
