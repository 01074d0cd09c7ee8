// The boards sync thread's pass: the signed-in account's cycle while boards
// sync is on, its cursor stored, an expired session announced.
#include "boards/boards_sync.h"

#include <gtest/gtest.h>

#include <atomic>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "boards/boards_state.h"
#include "boards_fixture.h"
#include "fakes/fake_cloud.h"
#include "host/keyring.h"
#include "host/shell.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"
#include "support/log_capture.h"
#include "support/running_app.h"

namespace quelby::boards {
namespace {

using test::FakeResponse;

// Without the state it needs a pass has nothing to do: it must count as
// done (a failure would put the sync thread into its retry back-off) and
// must not log above debug on every wake.
TEST(BoardsSync, APassWithoutItsStateSucceedsQuietly) {
  host::ShellBuilder builder;
  auto app = builder.build();
  ASSERT_TRUE(app.has_value()) << app.error().message;
  test::LogCapture logs(core::log::LevelFilter::Info);
  logs.clear();  // lines other tests of this binary logged before the capture
  auto pass = boards_sync_pass(app->handle());
  EXPECT_TRUE(pass.has_value()) << pass.error().message;
  EXPECT_EQ(logs.count("boards"), 0u) << logs.text();
}

class BoardsSyncPassTest : public testing::BoardsTest {
protected:
  void SetUp() override {
    BoardsTest::SetUp();
    cloud_.add_session("ada@example.com", "tok-1");
    auto keyring = std::make_shared<host::MemoryKeyring>();
    settings::SettingsStoreOptions so;
    so.keyring = keyring;
    store_ = std::make_shared<settings::SettingsStore>(std::move(so));
    state_ = std::make_shared<settings::SettingsState>();
    state_->value = store_->settings_snapshot();
    ASSERT_TRUE(settings::update(*state_, *store_, [](settings::AppSettings& s) {
      s.cloud_user_email = "ada@example.com";
      s.boards_sync_enabled = true;
    }));
    secrets_ = std::make_shared<account::CloudSecretStore>(keyring, [](std::chrono::milliseconds) {});
    ASSERT_TRUE(secrets_->set("ada@example.com", "tok-1"));
    host::ShellBuilder builder;
    builder.manage(state_).manage(store_).manage(secrets_).manage(boards_);
    builder.manage(std::make_shared<account::CloudApi>(account::CloudApi{*core::HttpClient::create(), cloud_.base_url()}));
    auto running = test::RunningApp::start(builder);
    ASSERT_TRUE(running) << running.error().message;
    app_.emplace(std::move(*running));
    (void)app_->handle().subscribe_emitted([this](const host::Event& e) {
      if (e.name == "cloud-session-expired") ++expired_;
    });
  }

  test::FakeCloud cloud_;
  std::shared_ptr<settings::SettingsStore> store_;
  std::shared_ptr<settings::SettingsState> state_;
  std::shared_ptr<account::CloudSecretStore> secrets_;
  std::shared_ptr<BoardsState> boards_ = std::make_shared<BoardsState>();
  std::optional<test::RunningApp> app_;
  std::atomic<int> expired_{0};
};

TEST_F(BoardsSyncPassTest, StoresTheAdvancedCursor) {
  cloud_.set_reply("GET", "/api/cards",
                   FakeResponse::json(R"([{"client_id":"c1","board_client_id":"b1","column_id":"k",)"
                                      R"("updated_at":"2025-01-01T00:00:00Z","server_updated_at":"2025-01-02T00:00:00Z"}])"));
  ASSERT_TRUE(boards_sync_pass(app_->handle()));
  EXPECT_EQ(store_->settings_snapshot().boards_last_sync_at, "2025-01-02T00:00:00Z");
  EXPECT_EQ(load().cards.size(), 1u);
  EXPECT_EQ(cloud_.calls("GET", "/api/boards").at(0).raw.header("Authorization"), "Bearer tok-1");
  EXPECT_FALSE(boards_->boards_sync_running.load());
  ASSERT_TRUE(boards_sync_pass(app_->handle()));
  EXPECT_EQ(cloud_.calls("GET", "/api/boards").at(1).raw.target, "/api/boards?since=2025-01-02T00:00:00Z");
}

TEST_F(BoardsSyncPassTest, FailuresKeepTheCursorAndAnExpiredSessionIsAnnounced) {
  cloud_.set_reply("GET", "/api/boards", FakeResponse::json("{}", 503));
  auto failed = boards_sync_pass(app_->handle());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "pull boards failed: 503 Service Unavailable");
  cloud_.set_reply("GET", "/api/boards", FakeResponse::json("{}", 401));
  EXPECT_TRUE(boards_sync_pass(app_->handle()));
  EXPECT_TRUE(test::eventually([&] { return expired_.load() == 1; }));
  EXPECT_EQ(store_->settings_snapshot().boards_last_sync_at, "");
  // Boards sync off, or a cycle already running: no request.
  cloud_.server().clear_requests();
  boards_->boards_sync_running = true;
  EXPECT_TRUE(boards_sync_pass(app_->handle()));
  boards_->boards_sync_running = false;
  ASSERT_TRUE(settings::update(*state_, *store_, [](settings::AppSettings& s) { s.boards_sync_enabled = false; }));
  EXPECT_TRUE(boards_sync_pass(app_->handle()));
  EXPECT_EQ(cloud_.server().request_count(), 0u);
}

}  // namespace
}  // namespace quelby::boards
