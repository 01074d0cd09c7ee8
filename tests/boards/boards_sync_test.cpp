// The boards kind of the background syncs with the real boards cycle
// against the fake cloud service: the worker's round and sync_boards_now.
#include "boards/boards_sync.h"

#include "boards/boards_store.h"
#include "core/flag_claim.h"
#include "notes/jobs/sync_jobs_fixture.h"

namespace quelby::boards {
namespace {

using test::FakeResponse;

// Runs boards sync rounds through the shared job code, with the real engine working on a local
// file and the cloud answering from set replies. A worker round has finished when run_worker_cycle
// returns, while sync_now_start answers at once and the round goes on in the background, so that
// test waits for events before checking. The results are read from the saved cursor, the stored
// cards and the emitted events. The boards_busy flag marks a round in progress: it must be free
// after one, and a manual start is refused while it is taken.
class BoardsSync : public notes::testing::SyncJobsFixture {
protected:
  void SetUp() override {
    start_jobs([this](notes::SyncServices& s) { s.boards.engine = boards_sync_engine(file); });
    set([](settings::AppSettings& s) { s.boards_sync_enabled = true; });
    // The two times differ by a day so the cursor check can tell them apart: the stored cursor
    // must be the server's 2025-01-02, not the card's own 2025-01-01.
    cloud.set_reply("GET", "/api/cards",
                    FakeResponse::json(R"([{"client_id":"c1","board_client_id":"b1","column_id":"k",)"
                                       R"("updated_at":"2025-01-01T00:00:00Z","server_updated_at":"2025-01-02T00:00:00Z"}])"));
  }
  BoardStore stored() {
    auto lock = boards_lock(file);
    return lock.boards_store_load();
  }

  // Initialised with the fixture object, so it is ready when SetUp hands it to the engine.
  BoardsFile file{dir / "boards.json"};
};

TEST_F(BoardsSync, AWorkerRoundStoresTheCursorAndReportsThePull) {
  notes::run_worker_cycle(ctx(), boards_worker_kind(ctx()));
  EXPECT_EQ(saved().boards_last_sync_at, "2025-01-02T00:00:00Z");
  EXPECT_EQ(stored().cards.size(), 1u);
  const auto status = events_named("boards-sync-status");
  // A worker round sends only its outcome; a manual sync sends "syncing" first and so gives two
  // events.
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["status"], "synced");
  EXPECT_EQ(status[0]["message"], "Boards synced.");
  EXPECT_EQ(cloud.calls("GET", "/api/boards").at(0).token, notes::testing::kToken);
  EXPECT_FALSE(*boards_busy);

  // Boards sync off: the worker does nothing.
  clear();
  set([](settings::AppSettings& s) { s.boards_sync_enabled = false; });
  notes::run_worker_cycle(ctx(), boards_worker_kind(ctx()));
  EXPECT_TRUE(events().empty());
}

TEST_F(BoardsSync, SyncBoardsNowAnswersAtOnceAndRefusesWhileARoundRuns) {
  auto since = notes::sync_now_start(ctx(), boards_sync_now_kind(ctx()));
  ASSERT_TRUE(since) << since.error().message;
  ASSERT_TRUE(test::eventually([&] { return events_named("boards-sync-status").size() == 2; }));
  const auto status = events_named("boards-sync-status");
  EXPECT_EQ(status[0]["status"], "syncing");
  EXPECT_EQ(status[0]["message"], "Syncing boards...");
  EXPECT_EQ(status[1]["message"], "Boards synced.");
  EXPECT_TRUE(events_named("boards-updated").empty());  // a manual sync sends no list event
  // The last event may arrive before the flag is released, and the claim below would then fail.
  ASSERT_TRUE(test::eventually([&] { return !boards_busy->load(); }));

  // Holding the claim plays the part of a running round; it stays held until the test ends.
  auto claim = core::FlagClaim::take(boards_busy);
  ASSERT_TRUE(claim);
  auto busy = notes::sync_now_start(ctx(), boards_sync_now_kind(ctx()));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "sync_in_progress");
  set([](settings::AppSettings& s) { s.boards_sync_enabled = false; });
  // The flag is still taken here, yet the answer is sync_disabled, so the setting is looked at
  // before the flag.
  auto off = notes::sync_now_start(ctx(), boards_sync_now_kind(ctx()));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message, "sync_disabled");
  // Neither refused start sent a status event; the two counted are from the first sync.
  EXPECT_EQ(events_named("boards-sync-status").size(), 2u);
}

TEST_F(BoardsSync, AFailedRoundNotifiesWithTheBoardsLabel) {
  cloud.set_reply("GET", "/api/boards", FakeResponse::json("{}", 503));
  notes::run_worker_cycle(ctx(), boards_worker_kind(ctx()));
  const auto status = events_named("boards-sync-status").at(0);
  EXPECT_EQ(status["status"], "error");
  EXPECT_EQ(status["message"], "pull boards failed: 503 Service Unavailable");
  ASSERT_EQ(h().os_notifications().size(), 1u);
  // The status event carries the bare error, while the notification puts the boards label in front
  // of it.
  EXPECT_EQ(h().os_notifications()[0].body, "Boards sync failed: pull boards failed: 503 Service Unavailable");
}

}  // namespace
}  // namespace quelby::boards
