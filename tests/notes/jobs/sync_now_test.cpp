// The sync-now commands and the one-shot attachment sync: their checks in
// order, the answer and events, the flag held by the task on every path.
#include "notes/jobs/sync_now.h"

#include "core/flag_claim.h"
#include "notes/jobs/sync_jobs_fixture.h"
#include "notes/store/note_ops.h"

namespace quelby::notes {
namespace {

using testing::kEmail;
using test::FakeResponse;

std::string error_of(const core::Status& s) { return s ? "" : s.error().message; }
template <class T>
std::string error_of(const core::Result<T>& r) {
  return r ? "" : r.error().message;
}

// Starts each test with the attachment engine's gate closed, so a test can look at the state while
// a cycle is under way. A test that needs a cycle to end must call release() first; the gate then
// stays open for the rest of the test.
class SyncNow : public testing::SyncJobsFixture {
protected:
  // An attachment engine that waits inside its cycle until released.
  void SetUp() override {
    // The adjustment runs after start_jobs has installed the scripted attachment engine, so this
    // gated one replaces it and calls it from inside, through attachment_answer_.
    start_jobs([this](SyncServices& s) {
      s.attachments = {[this](const CloudSyncEndpoint& to, std::string_view cursor) {
                         std::unique_lock lock(mu_);
                         ++inside_;
                         cv_.notify_all();
                         // Waiting gives up mu_, which lets release() and wait_inside() take it.
                         // The scripted engine is asked only after the gate opens, so its tokens
                         // and cursors show nothing for a cycle still held here.
                         cv_.wait(lock, [&] { return !held_; });
                         return attachment_answer_(to, cursor);
                       },
                       nullptr};
    });
  }
  // A failed ASSERT leaves the test body early; opening the gate here lets a job still waiting in
  // the engine go on instead of blocking for ever.
  void TearDown() override { release(); }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // inside_ counts entries and never goes down, so n is the total since the test began, not the
  // number of cycles waiting now. Gives false when the limit passes first.
  bool wait_inside(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, test::kWaitLimit, [&] { return inside_ >= n; });
  }
  bool attachments_idle() {
    return test::eventually([&] { return !notes->attachments_sync_running.load(); });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = true;
  int inside_ = 0;
  SyncEngine attachment_answer_ = attachments.engine();
};

// With both the email empty and the switch off the answer is not_logged_in, which shows the email
// is looked at before the switch. The later refusals are reached by changing one condition at a
// time.
TEST_F(SyncNow, TheChecksComeInOrderAndARefusalLeavesNoTrace) {
  set([](settings::AppSettings& s) {
    s.cloud_user_email = "";
    s.notes_sync_enabled = false;
  });
  EXPECT_EQ(error_of(sync_notes_now(ctx())), "not_logged_in");
  set([](settings::AppSettings& s) { s.cloud_user_email = kEmail; });
  EXPECT_EQ(error_of(sync_notes_now(ctx())), "sync_disabled");
  set([](settings::AppSettings& s) { s.notes_sync_enabled = true; });
  ASSERT_TRUE(secrets->remove(kEmail));
  EXPECT_EQ(error_of(sync_notes_now(ctx())), "not_logged_in");
  EXPECT_EQ(error_of(sync_attachments_now(ctx())), "not_logged_in");
  ASSERT_TRUE(secrets->set(kEmail, testing::kToken));
  {
    auto claim = core::FlagClaim::take(core::flag_of(notes, &NotesState::notes_sync_running));
    ASSERT_TRUE(claim);
    EXPECT_EQ(error_of(sync_notes_now(ctx())), "sync_in_progress");
    EXPECT_TRUE(notes->notes_sync_running.load());  // still the other holder's
  }
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(cloud.calls("GET", "/api/notes").empty());
}

TEST_F(SyncNow, NotesAnswerTheLiveCountAndEndWithTheManualSummary) {
  ASSERT_TRUE(notes_create_note(notes_file(), "default", "one", "", NoteSource::Manual, {}));
  ASSERT_TRUE(notes_create_note(notes_file(), "default", "two", "", NoteSource::Manual, {}));
  set([](settings::AppSettings& s) { s.notes_last_sync_at = "2025-01-01T00:00:00Z"; });
  auto answer = sync_notes_now(ctx());
  ASSERT_TRUE(answer) << answer.error().message;
  const auto answered = Json::parse(*answer);
  EXPECT_EQ(answered["status"], "syncing");
  EXPECT_EQ(answered["local_note_count"], 2);
  EXPECT_EQ(answered["last_sync_at"], "2025-01-01T00:00:00Z");
  // Read without waiting: the first event is there by the time the command has answered. It
  // carries a count of 0 although the answer says 2; the closing event has the real count.
  const auto first = events_named("notes-sync-status").at(0);
  EXPECT_EQ(first["local_note_count"], 0);
  EXPECT_EQ(first["message"], "Syncing notes and notebooks...");

  ASSERT_TRUE(test::eventually([&] { return events_named("notes-sync-status").size() == 2; }));
  const auto done = events_named("notes-sync-status")[1];
  EXPECT_EQ(done["status"], "synced");
  EXPECT_EQ(done["local_note_count"], 2);
  EXPECT_EQ(done["message"].get<std::string>().rfind("Sync complete.", 0), 0u) << done["message"];
  ASSERT_TRUE(test::eventually([&] { return !notes->notes_sync_running.load(); }));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"notes-sync-status", "notes-sync-status"}));
}

TEST_F(SyncNow, AFailedManualSyncNotifiesAndCountsNoNotes) {
  ASSERT_TRUE(notes_create_note(notes_file(), "default", "one", "", NoteSource::Manual, {}));
  cloud.set_reply("GET", "/api/folders", FakeResponse::json("{}", 503));
  ASSERT_TRUE(sync_notes_now(ctx()));
  ASSERT_TRUE(test::eventually([&] { return events_named("notes-sync-status").size() == 2; }));
  const auto failed = events_named("notes-sync-status")[1];
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["local_note_count"], 0);
  ASSERT_TRUE(test::eventually([&] { return h().os_notifications().size() == 1; }));
  EXPECT_EQ(h().os_notifications()[0].body, "Notes sync failed: pull folders failed: 503 Service Unavailable");
}

TEST_F(SyncNow, ASecondAttachmentSyncWhileOneRunsIsRefusedAndNeverSyncDisabled) {
  set([](settings::AppSettings& s) {
    s.notes_sync_enabled = false;
    s.boards_sync_enabled = false;
    s.attachments_last_sync_at = "a-0";
  });
  ASSERT_TRUE(sync_attachments_now(ctx()));
  ASSERT_TRUE(wait_inside(1));
  EXPECT_EQ(error_of(sync_attachments_now(ctx())), "sync_in_progress");
  attachments_spawn_background_sync(ctx());  // busy: nothing
  release();
  ASSERT_TRUE(attachments_idle());
  const auto status = events_named("attachments-sync-status");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0], Json::parse(R"({"signed_in":true,"status":"syncing","last_sync_at":"a-0"})"));
  EXPECT_EQ(status[1]["status"], "synced");
  EXPECT_EQ(status[1]["clobber_guard_tripped"], false);
  // No answer was scripted, so the engine gives its default: the cycle was called with a-0 and
  // cursor-1 was saved. The single recorded cursor below also shows that neither of the calls made
  // while busy ran later.
  EXPECT_EQ(saved().attachments_last_sync_at, "cursor-1");
  EXPECT_EQ(attachments.cursors(), std::vector<std::string>{"a-0"});
}

TEST_F(SyncNow, TheBackgroundSyncReportsSuccessAndOnlyLogsAFailure) {
  release();
  attachments_spawn_background_sync(ctx());
  // The first event is already the synced one: unlike the manual command, the background sync
  // announces no start.
  ASSERT_TRUE(test::eventually([&] { return events_named("attachments-sync-status").size() == 1; }));
  const auto ok = events_named("attachments-sync-status")[0];
  EXPECT_EQ(ok["status"], "synced");
  EXPECT_FALSE(ok.contains("clobber_guard_tripped"));
  ASSERT_TRUE(attachments_idle());

  clear();
  attachments.answer(core::Error(core::ErrorKind::Unavailable, "network down"));
  attachments_spawn_background_sync(ctx());
  // A failure sends no event to wait for, so the engine's call count is the sign that the cycle
  // ran: 1 from the success above, 2 now.
  ASSERT_TRUE(test::eventually([&] { return attachments.tokens().size() == 2; }));
  ASSERT_TRUE(attachments_idle());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(h().os_notifications().empty());

  set([](settings::AppSettings& s) { s.cloud_user_email = ""; });
  attachments_spawn_background_sync(ctx());  // signed out: nothing starts
  EXPECT_FALSE(notes->attachments_sync_running.load());
  EXPECT_EQ(attachments.tokens().size(), 2u);
}

TEST_F(SyncNow, AThreadThatCannotStartReleasesTheFlag) {
  core::ThreadGroupOptions refusing;
  // Every start of a thread in this group fails, so no task exists that could lower the flag; the
  // spawning call has to see to it.
  refusing.spawner = [](std::string, std::size_t, core::ThreadBody) -> core::Result<core::StackThread> {
    return core::fail(core::Error(core::ErrorKind::Unavailable, "no threads left"));
  };
  notes->jobs = std::make_shared<core::ThreadGroup>(refusing);
  attachments_spawn_background_sync(ctx());
  EXPECT_FALSE(notes->attachments_sync_running.load());
  release();
  // The refusing group is still in place, so this checks only that the flag could be claimed
  // again; a flag left up would answer sync_in_progress.
  EXPECT_TRUE(sync_attachments_now(ctx()));  // the kind is not stuck
  ASSERT_TRUE(attachments_idle());
}

}  // namespace
}  // namespace quelby::notes
