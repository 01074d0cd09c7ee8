// The notes sync worker against the fake cloud service: wakes that settle
// into one cycle, the gates, a kind busy elsewhere, the session refresh and
// the events and notices of each ending.
#include "notes/jobs/sync_worker.h"

#include "core/flag_claim.h"
#include "core/worker.h"
#include "notes/jobs/sync_jobs_fixture.h"
#include "notes/store/note_ops.h"

namespace quelby::notes {
namespace {

using namespace std::chrono_literals;
using testing::kEmail;
using testing::kToken;
using test::FakeResponse;

class NotesWorker : public testing::SyncJobsFixture {
protected:
  // The real notes engine, which a test can hold inside a cycle.
  void SetUp() override {
    start_jobs([this](SyncServices& s) {
      s.notes = [this](const CloudSyncEndpoint& to, std::string_view cursor) {
        {
          std::unique_lock lock(gate_mu_);
          inside_ = true;
          gate_cv_.notify_all();
          gate_cv_.wait(lock, [&] { return !held_; });
          inside_ = false;
        }
        return notes_sync_engine()(to, cursor);
      };
    });
  }
  void hold(bool on) {
    std::lock_guard lock(gate_mu_);
    held_ = on;
    gate_cv_.notify_all();
  }
  bool wait_inside() {
    std::unique_lock lock(gate_mu_);
    return gate_cv_.wait_for(lock, test::kWaitLimit, [&] { return inside_; });
  }
  void start_worker() {
    auto pair = core::make_wake_channel();
    notes->notes_sync_wake.put(pair.sender);
    worker_ = core::Worker("notes-sync-test", [this, receiver = pair.receiver](std::stop_token stop) {
      notes_sync_worker(*receiver, h(), std::move(stop));
    });
  }
  std::size_t pulls() { return cloud.calls("GET", "/api/notes").size(); }
  void cycle() { run_worker_cycle(ctx(), notes_worker_kind(ctx())); }

  void TearDown() override {
    hold(false);
    worker_.stop_and_join();
  }
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool held_ = false, inside_ = false;
  core::Worker worker_;
};

TEST_F(NotesWorker, ABurstOfWakesIsOneCycleAfterTheWindowAndAWakeDuringACycleIsOneMore) {
  set([](settings::AppSettings& s) { s.notes_post_save_sync_enabled = true; });
  start_worker();
  for (int i = 0; i < 10; ++i) (void)notes->notes_sync_wake.wake();
  ASSERT_TRUE(test::eventually([&] { return events_named("notes-sync-status").size() == 1; }));
  EXPECT_EQ(pulls(), 1u);
  const auto status = events_named("notes-sync-status")[0];
  EXPECT_EQ(status["status"], "synced");
  EXPECT_EQ(status["message"], "Auto-sync complete. No note or notebook changes.");
  EXPECT_EQ(status["cloud_transport_ready"], true);

  // A save while a cycle runs gives exactly one more cycle.
  hold(true);
  ASSERT_TRUE(notes->notes_sync_wake.wake());
  ASSERT_TRUE(wait_inside());
  ASSERT_TRUE(notes->notes_sync_wake.wake());
  ASSERT_TRUE(notes->notes_sync_wake.wake());
  hold(false);
  ASSERT_TRUE(test::eventually([&] { return events_named("notes-sync-status").size() == 3; }));
  EXPECT_EQ(pulls(), 3u);
  ASSERT_TRUE(test::eventually([&] { return !notes->notes_sync_running.load(); }));
}

// sync_notes_now or the loop holds the kind when an edit's wake comes: its
// cycle may have read the store before the edit, so the worker tries again
// until it can run one more cycle after it.
TEST(KindWorkerLoop, ACycleThatFindsItsKindBusyIsTriedAgainUntilItRuns) {
  auto pair = core::make_wake_channel();
  std::atomic<int> tries{0};
  core::Worker worker("kind-loop-test", [&, receiver = pair.receiver](std::stop_token stop) {
    kind_worker_loop("test", *receiver, 0ms, 1ms, [&] {
      return ++tries < 3 ? WorkerCycleEnd::KindBusy : WorkerCycleEnd::Done;
    }, std::move(stop));
  });
  ASSERT_TRUE(pair.sender.wake());
  ASSERT_TRUE(test::eventually([&] { return tries.load() == 3; }));
  worker.stop_and_join();
  EXPECT_EQ(tries.load(), 3);  // and no more once it ran
}

TEST_F(NotesWorker, TheGatesAndABusyKindLeaveNoTrace) {
  // Post-save sync off (its default here): nothing, though notes sync is on.
  set([](settings::AppSettings& s) { s.notes_post_save_sync_enabled = false; });
  cycle();
  set([](settings::AppSettings& s) {
    s.notes_post_save_sync_enabled = true;
    s.cloud_user_email = "";
  });
  cycle();
  set([](settings::AppSettings& s) { s.cloud_user_email = kEmail; });
  {
    auto claim = core::FlagClaim::take(core::flag_of(notes, &NotesState::notes_sync_running));
    ASSERT_TRUE(claim);
    // sync_notes_now or the loop is at it: nothing now, the loop tries again.
    EXPECT_EQ(run_worker_cycle(ctx(), notes_worker_kind(ctx())), WorkerCycleEnd::KindBusy);
  }
  ASSERT_TRUE(secrets->remove(kEmail));
  cycle();
  EXPECT_FALSE(notes->notes_sync_running.load());
  EXPECT_EQ(pulls(), 0u);
  EXPECT_TRUE(events().empty());
}

TEST_F(NotesWorker, ACycleStoresTheCursorAndCountsLiveNotes) {
  set([](settings::AppSettings& s) { s.notes_post_save_sync_enabled = true; });
  ASSERT_TRUE(notes_create_note(notes_file(), "default", "kept", "", NoteSource::Manual, {}));
  cloud.set_reply("GET", "/api/notes",
                  FakeResponse::json(R"([{"client_id":"n1","title":"t","content":"c","updated_at":"2025-01-01T00:00:00Z",)"
                                     R"("server_updated_at":"2025-01-02T00:00:00Z"}])"));
  cycle();
  EXPECT_EQ(saved().notes_last_sync_at, "2025-01-02T00:00:00Z");
  const auto status = events_named("notes-sync-status").at(0);
  EXPECT_EQ(status["last_sync_at"], "2025-01-02T00:00:00Z");
  EXPECT_EQ(status["local_note_count"], 2);
  // Never synced before: every note made here is sent, never the pulled one.
  EXPECT_EQ(status["message"], "Auto-sync complete. Downloaded 1 note. Uploaded 1 note and 1 notebook.");
}

TEST_F(NotesWorker, AFailureNotifiesAndKeepsTheCursor) {
  set([](settings::AppSettings& s) {
    s.notes_post_save_sync_enabled = true;
    s.notes_last_sync_at = "2025-01-01T00:00:00Z";
  });
  cloud.set_reply("GET", "/api/folders", FakeResponse::json("{}", 503));
  cycle();
  const auto status = events_named("notes-sync-status").at(0);
  EXPECT_EQ(status["status"], "error");
  EXPECT_EQ(status["message"], "pull folders failed: 503 Service Unavailable");
  EXPECT_EQ(status["last_sync_at"], "2025-01-01T00:00:00Z");
  EXPECT_EQ(saved().notes_last_sync_at, "2025-01-01T00:00:00Z");
  ASSERT_EQ(h().os_notifications().size(), 1u);
  EXPECT_EQ(h().os_notifications()[0].body, "Notes sync failed: pull folders failed: 503 Service Unavailable");
}

TEST_F(NotesWorker, ANewTokenStoredAfterTheExpiryIsUsedForOneRetry) {
  set([](settings::AppSettings& s) { s.notes_post_save_sync_enabled = true; });
  cloud.revoke(kToken);
  cloud.add_session(kEmail, "tok-2");
  // The front end stores its new session once it hears of the expiry.
  std::jthread frontend([&] {
    ASSERT_TRUE(test::eventually([&] { return expired_count() == 1; }));
    ASSERT_TRUE(secrets->set(kEmail, "tok-2"));
  });
  cycle();
  frontend.join();
  EXPECT_EQ(expired_count(), 1u);
  EXPECT_EQ(events_named("notes-sync-status").at(0)["status"], "synced");
  EXPECT_EQ(cloud.calls("GET", "/api/folders").back().token, "tok-2");
}

TEST_F(NotesWorker, NoNewTokenFailsAfterTwoSecondsWithTwoRequestsAndNoNotice) {
  set([](settings::AppSettings& s) { s.notes_post_save_sync_enabled = true; });
  cloud.revoke(kToken);
  cycle();
  EXPECT_EQ(expired_count(), 2u);
  EXPECT_EQ(events_named("notes-sync-status").at(0)["message"], "session_expired");
  EXPECT_TRUE(h().os_notifications().empty());
  EXPECT_EQ(secrets->read_fresh(kEmail), kToken);  // the secret stays
}

TEST_F(NotesWorker, ARefusedRetryDeletesTheSecretAndASpacesOnlyEmailIsNotRefreshed) {
  set([](settings::AppSettings& s) { s.notes_post_save_sync_enabled = true; });
  cloud.revoke(kToken);
  std::jthread frontend([&] {
    ASSERT_TRUE(test::eventually([&] { return expired_count() == 1; }));
    ASSERT_TRUE(secrets->set(kEmail, "tok-refused"));
  });
  cycle();
  frontend.join();
  EXPECT_EQ(expired_count(), 2u);
  EXPECT_FALSE(secrets->read_fresh(kEmail));

  clear();
  set([](settings::AppSettings& s) { s.cloud_user_email = "   "; });
  ASSERT_TRUE(secrets->set("   ", kToken));
  cycle();
  EXPECT_EQ(expired_count(), 1u);  // the failure path's only
  EXPECT_EQ(events_named("notes-sync-status").at(0)["message"], "session_expired");
}

}  // namespace
}  // namespace quelby::notes
