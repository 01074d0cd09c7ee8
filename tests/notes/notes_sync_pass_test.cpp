// The notes sync thread's pass: the signed-in account's cycle, its cursor
// stored, an expired session announced.
#include "notes/notes_sync.h"

#include <gtest/gtest.h>

#include <atomic>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "fakes/fake_cloud.h"
#include "host/keyring.h"
#include "host/shell.h"
#include "notes/notes_state.h"
#include "notes/store/notes_store.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"
#include "support/running_app.h"
#include "support/test_support.h"

namespace quelby::notes {
namespace {

using test::FakeResponse;

class NotesSyncPassTest : public ::testing::Test {
protected:
  void SetUp() override {
    cloud_.add_session("ada@example.com", "tok-1");
    auto keyring = std::make_shared<host::MemoryKeyring>();
    settings::SettingsStoreOptions so;
    so.keyring = keyring;
    store_ = std::make_shared<settings::SettingsStore>(std::move(so));
    state_ = std::make_shared<settings::SettingsState>();
    state_->value = store_->settings_snapshot();
    ASSERT_TRUE(settings::update(*state_, *store_, [](settings::AppSettings& s) {
      s.cloud_user_email = "ada@example.com";
      s.notes_sync_enabled = true;
    }));
    secrets_ = std::make_shared<account::CloudSecretStore>(keyring, [](std::chrono::milliseconds) {});
    ASSERT_TRUE(secrets_->set("ada@example.com", "tok-1"));
    host::ShellBuilder builder;
    builder.manage(state_).manage(store_).manage(secrets_).manage(std::make_shared<NotesState>());
    builder.manage(std::make_shared<account::CloudApi>(account::CloudApi{*core::HttpClient::create(), cloud_.base_url()}));
    auto running = test::RunningApp::start(builder);
    ASSERT_TRUE(running) << running.error().message;
    app_.emplace(std::move(*running));
    (void)app_->handle().subscribe_emitted([this](const host::Event& e) {
      if (e.name == "cloud-session-expired") ++expired_;
    });
    NotesStore s;
    s.notebooks.push_back({"default", "Notes", "1", "1", std::nullopt});
    ASSERT_TRUE(notes_file().save(s));
  }

  test::FakeCloud cloud_;
  test::TempDir dir_;
  test::ScopedEnvVar config_{"QUELBY_CONFIG_DIR", dir_.path().string()};
  std::shared_ptr<settings::SettingsStore> store_;
  std::shared_ptr<settings::SettingsState> state_;
  std::shared_ptr<account::CloudSecretStore> secrets_;
  std::optional<test::RunningApp> app_;
  std::atomic<int> expired_{0};
};

TEST_F(NotesSyncPassTest, StoresTheAdvancedCursor) {
  cloud_.set_reply("GET", "/api/notes",
                   FakeResponse::json(R"([{"client_id":"n1","title":"t","content":"c","updated_at":"2025-01-01T00:00:00Z",)"
                                      R"("server_updated_at":"2025-01-02T00:00:00Z"}])"));
  ASSERT_TRUE(notes_sync_pass(app_->handle()));
  EXPECT_EQ(store_->settings_snapshot().notes_last_sync_at, "2025-01-02T00:00:00Z");
  EXPECT_EQ(notes_file().load().notes.size(), 1u);
  EXPECT_EQ(cloud_.calls("GET", "/api/folders").at(0).raw.header("Authorization"), "Bearer tok-1");
  // The next pass pulls from there.
  ASSERT_TRUE(notes_sync_pass(app_->handle()));
  EXPECT_EQ(cloud_.calls("GET", "/api/notes").at(1).raw.target, "/api/notes?since=2025-01-02T00:00:00Z");
}

TEST_F(NotesSyncPassTest, FailuresKeepTheCursorAndAnExpiredSessionIsAnnounced) {
  cloud_.set_reply("GET", "/api/folders", FakeResponse::json("{}", 503));
  auto failed = notes_sync_pass(app_->handle());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "pull folders failed: 503 Service Unavailable");
  cloud_.set_reply("GET", "/api/folders", FakeResponse::json("{}", 401));
  EXPECT_TRUE(notes_sync_pass(app_->handle()));  // nothing a retry could mend
  EXPECT_TRUE(test::eventually([&] { return expired_.load() == 1; }));
  EXPECT_EQ(store_->settings_snapshot().notes_last_sync_at, "");
  // Notes sync off: no request.
  cloud_.server().clear_requests();
  ASSERT_TRUE(settings::update(*state_, *store_, [](settings::AppSettings& s) { s.notes_sync_enabled = false; }));
  EXPECT_TRUE(notes_sync_pass(app_->handle()));
  EXPECT_EQ(cloud_.server().request_count(), 0u);
}

}  // namespace
}  // namespace quelby::notes
