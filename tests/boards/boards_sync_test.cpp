// The boards sync thread's pass: the signed-in account's cycle while boards
// sync is on, its cursor stored, an expired session announced.
#include "boards/boards_sync.h"

#include <gtest/gtest.h>

#include "boards/boards_state.h"
#include "boards_fixture.h"
#include "fakes/fake_cloud.h"
#include "host/shell.h"
#include "settings/settings_update.h"
#include "support/log_capture.h"
#include "../notes/signed_in_app.h"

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
    ASSERT_TRUE(signed_in_.start(
        cloud_, [](settings::AppSettings& s) { s.boards_sync_enabled = true; },
        [this](host::ShellBuilder& b) { b.manage(boards_); }));
  }

  test::FakeCloud cloud_;
  std::shared_ptr<BoardsState> boards_ = std::make_shared<BoardsState>();
  test::SignedInApp signed_in_;
};

TEST_F(BoardsSyncPassTest, StoresTheAdvancedCursor) {
  cloud_.set_reply("GET", "/api/cards",
                   FakeResponse::json(R"([{"client_id":"c1","board_client_id":"b1","column_id":"k",)"
                                      R"("updated_at":"2025-01-01T00:00:00Z","server_updated_at":"2025-01-02T00:00:00Z"}])"));
  ASSERT_TRUE(boards_sync_pass(signed_in_.handle()));
  EXPECT_EQ(signed_in_.store->settings_snapshot().boards_last_sync_at, "2025-01-02T00:00:00Z");
  EXPECT_EQ(load().cards.size(), 1u);
  EXPECT_EQ(cloud_.calls("GET", "/api/boards").at(0).raw.header("Authorization"), "Bearer tok-1");
  EXPECT_FALSE(boards_->boards_sync_running.load());
  ASSERT_TRUE(boards_sync_pass(signed_in_.handle()));
  EXPECT_EQ(cloud_.calls("GET", "/api/boards").at(1).raw.query.at("since"), "2025-01-02T00:00:00Z");
}

TEST_F(BoardsSyncPassTest, FailuresKeepTheCursorAndAnExpiredSessionIsAnnounced) {
  cloud_.set_reply("GET", "/api/boards", FakeResponse::json("{}", 503));
  auto failed = boards_sync_pass(signed_in_.handle());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "pull boards failed: 503 Service Unavailable");
  cloud_.set_reply("GET", "/api/boards", FakeResponse::json("{}", 401));
  EXPECT_TRUE(boards_sync_pass(signed_in_.handle()));
  EXPECT_TRUE(test::eventually([&] { return signed_in_.expired.load() == 1; }));
  EXPECT_EQ(signed_in_.store->settings_snapshot().boards_last_sync_at, "");
  // Boards sync off, or a cycle already running: no request.
  cloud_.server().clear_requests();
  boards_->boards_sync_running = true;
  EXPECT_TRUE(boards_sync_pass(signed_in_.handle()));
  boards_->boards_sync_running = false;
  ASSERT_TRUE(settings::update(*signed_in_.state, *signed_in_.store, [](settings::AppSettings& s) { s.boards_sync_enabled = false; }));
  EXPECT_TRUE(boards_sync_pass(signed_in_.handle()));
  EXPECT_EQ(cloud_.server().request_count(), 0u);
}

}  // namespace
}  // namespace quelby::boards
