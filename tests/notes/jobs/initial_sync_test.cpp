// The first cloud sync after sign-in against the fake cloud service.
#include "notes/jobs/initial_sync.h"

#include "core/flag_claim.h"
#include "notes/jobs/sync_jobs_fixture.h"

namespace quelby::notes {
namespace {

using test::FakeResponse;

// Runs the whole first sync on the test's own thread, so events, calls and cursors are final when
// run() returns. Unlike the auto-sync fixture it leaves settings sync on, so a test that does not
// want the settings exchange has to switch it off.
class InitialSync : public testing::SyncJobsFixture {
protected:
  void run() { initial_cloud_sync(ctx()); }
  // One settings exchange: its push (which reads the document first and once after).
  std::size_t settings_pushes() { return cloud.calls("PUT", "/api/me/settings").size(); }
};

TEST_F(InitialSync, NothingWithoutAnAccountOrAToken) {
  set([](settings::AppSettings& s) { s.cloud_user_email = ""; });
  // The token is still stored at this point, so the empty email alone must stop the run.
  run();
  set([](settings::AppSettings& s) { s.cloud_user_email = testing::kEmail; });
  // Now the account is set but its token is gone. The checks after the second run cover both.
  ASSERT_TRUE(secrets->remove(testing::kEmail));
  run();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(settings_pushes(), 0u);
  EXPECT_TRUE(meetings.tokens().empty());
}

TEST_F(InitialSync, EveryKindOffRunsOnlySettingsAndInsights) {
  set([](settings::AppSettings& s) {
    // Boards is not listed because it is already off in the fixture's settings; the check on its
    // tokens below depends on that.
    s.notes_sync_enabled = false;
    s.dictionary_sync_enabled = false;
    s.meeting_sync_enabled = false;
  });
  run();
  EXPECT_TRUE(cloud.calls("GET", "/api/notes").empty());
  EXPECT_TRUE(dictionary.tokens().empty());
  EXPECT_TRUE(meetings.tokens().empty());
  EXPECT_TRUE(boards.tokens().empty());
  // Settings and insights do not hang on the switches of the kinds above, so each is still
  // exchanged once.
  EXPECT_EQ(settings_pushes(), 1u);
  EXPECT_EQ(cloud.calls("GET", "/api/me/insights").size(), 1u);
}

// The fake cloud gets no notes to hand out and none are created here, so the notes engine moves
// nothing in either direction.
TEST_F(InitialSync, NotesWithNothingMovedAndADictionaryThatPulled) {
  set([](settings::AppSettings& s) { s.meeting_sync_enabled = false; });
  dictionary.answer(SyncOutcome{"d-1", 3, 0});
  run();
  const auto notes_events = events_named("notes-sync-status");
  ASSERT_EQ(notes_events.size(), 2u);
  EXPECT_EQ(notes_events[0]["status"], "syncing");
  EXPECT_EQ(notes_events[1]["status"], "synced");
  // A run that moved nothing has its own sentence instead of counts of zero. The missing "auto"
  // key tells this status from one sent by the auto-sync loop.
  EXPECT_EQ(notes_events[1]["message"], "Already synced. No note or notebook changes.");
  EXPECT_FALSE(notes_events[1].contains("auto"));

  const auto names = event_names();
  const auto dict = std::find(names.begin(), names.end(), "dictionary-sync-status");
  ASSERT_NE(dict, names.end());
  ASSERT_NE(dict + 1, names.end());
  // The first dictionary status is followed directly by settings-changed, because three entries
  // were pulled. It also shows that the dictionary, unlike notes, sends no "syncing" status first.
  EXPECT_EQ(*(dict + 1), "settings-changed");
  EXPECT_EQ(saved().dictionary_last_sync_at, "d-1");
}

TEST_F(InitialSync, ARefusedSessionIsAnErrorStatusWithoutANotice) {
  set([](settings::AppSettings& s) {
    s.dictionary_sync_enabled = false;
    s.meeting_sync_enabled = false;
    s.settings_sync_enabled = false;  // its own refusal would be announced too
  });
  // Nobody stores a new token in this test, so the session stays refused to the end of the run.
  cloud.revoke(testing::kToken);
  run();
  EXPECT_EQ(expired_count(), 2u);
  EXPECT_TRUE(h().os_notifications().empty());
  // The last status is the one to check, since "syncing" goes out before the refusal is known. Its
  // message is the bare error code, not a sentence for the user.
  const auto last = events_named("notes-sync-status").back();
  EXPECT_EQ(last["status"], "error");
  EXPECT_EQ(last["message"], "session_expired");
}

TEST_F(InitialSync, BoardsKeepAnEmptyMessageWhenTheGuardTrippedAndABusyKindIsSkipped) {
  set([](settings::AppSettings& s) {
    s.notes_sync_enabled = false;
    s.dictionary_sync_enabled = false;
    s.boards_sync_enabled = true;
  });
  // One board change is pulled and the guard is tripped as well, so the run must both report the
  // guard and refresh the boards.
  SyncOutcome guarded{"b-1", 1};
  guarded.clobber_guard_tripped = true;
  boards.answer(guarded);
  // Meetings stays switched on, so only this claim, held until the test ends, can keep its engine
  // from being called.
  auto claim = core::FlagClaim::take(meetings_busy);
  ASSERT_TRUE(claim);
  run();
  EXPECT_TRUE(meetings.tokens().empty());
  const auto board = events_named("boards-sync-status");
  ASSERT_EQ(board.size(), 2u);
  EXPECT_EQ(board[0]["status"], "syncing");
  EXPECT_EQ(board[1]["clobber_guard_tripped"], true);
  // The guard shows only in its flag. Boards gets no advisory text, unlike the notes status of an
  // automatic tick.
  EXPECT_EQ(board[1]["message"], "");
  EXPECT_FALSE(board[1].contains("auto"));
  EXPECT_EQ(events_named("boards-updated").size(), 1u);
  // The boards flag is free again after the run, so a later sync can take it.
  EXPECT_FALSE(*boards_busy);
}

TEST_F(InitialSync, AFailedKindIsLoggedAndTheRestStillRun) {
  set([](settings::AppSettings& s) {
    s.notes_sync_enabled = false;
    s.boards_sync_enabled = true;
  });
  dictionary.answer(core::Error(core::ErrorKind::Unavailable, "dictionary pull failed"));
  run();
  // The failure sends no status to the front end. The counts below show that it does not end the
  // run either: meetings, boards and settings each still had their turn.
  EXPECT_TRUE(events_named("dictionary-sync-status").empty());
  EXPECT_EQ(meetings.tokens().size(), 1u);
  EXPECT_EQ(boards.tokens().size(), 1u);
  EXPECT_EQ(settings_pushes(), 1u);
}

TEST_F(InitialSync, HistoryAndConversationsRunOnTheirOwnEnginesWhenSwitchedOn) {
  set([](settings::AppSettings& s) {
    // The kinds that are on by default are switched off, leaving history and conversations as the
    // ones under test.
    s.notes_sync_enabled = false;
    s.dictionary_sync_enabled = false;
    s.meeting_sync_enabled = false;
    s.transcription_sync_enabled = true;
    s.agent_conversations_sync_enabled = true;
  });
  // The row's updated_at is January 1 and its server_updated_at January 3. The saved cursor must
  // be the later, server-side time.
  cloud.set_reply("GET", "/api/transcriptions", FakeResponse::json(R"([{"client_id":"h1","raw_text":"hi",)"
                                                                     R"("processed_text":"Hi.","mode":"dictation",)"
                                                                     R"("model_name":"base","language":"en",)"
                                                                     R"("llm_used":false,"timestamp":"1735689600",)"
                                                                     R"("updated_at":"2025-01-01T00:00:00Z",)"
                                                                     R"("server_updated_at":"2025-01-03T00:00:00Z"}])"));
  run();
  EXPECT_EQ(cloud.calls("GET", "/api/transcriptions").size(), 1u);
  // Conversations has no scripted reply, so the test checks only that its list was asked for once.
  EXPECT_EQ(cloud.calls("GET", "/api/conversations").size(), 1u);
  EXPECT_EQ(saved().transcriptions_last_sync_at, "2025-01-03T00:00:00Z");
}

}  // namespace
}  // namespace quelby::notes
