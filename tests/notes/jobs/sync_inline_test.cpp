// The sync commands that run their cycle while the caller waits, the status
// getters and the auto-sync switches, on the program's wiring with scripted
// engines for the meetings and the real ones for the kinds of this folder.
#include "notes/jobs/sync_inline.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "notes/jobs/initial_sync.h"
#include "notes/sync/transcriptions_cloud_sync.h"
#include "notifications/notifications_state.h"
#include "settings/history_store.h"
#include "sync_jobs_fixture.h"

namespace quelby::notes {
namespace {

using namespace testing;

// Runs the inline sync commands to their end and checks the returned JSON or error, the emitted
// events, the saved cursor and the running flag. Scripted engines give the meetings and dictionary
// cycles their outcomes, while the transcriptions cycle runs its real engine against a fake cloud.
// A test sets the switches, account and token first, then calls sync_kind_now, which blocks until
// the cycle is over; whatever must happen during a cycle therefore comes from a second thread.
std::string failure_of(const core::Result<std::string>& r) { return r ? "ok: " + *r : r.error().message; }

class SyncInline : public SyncJobsFixture {
protected:
  // Uses EXPECT because an ASSERT cannot return from a function with a value. On an error it
  // yields a null Json, and the caller's comparisons fail as well.
  Json answer(InlineKind kind) {
    auto r = sync_kind_now(ctx(), kind);
    EXPECT_TRUE(r) << r.error().message;
    return r ? Json::parse(*r) : Json();
  }
};

TEST_F(SyncInline, RefusalsAndAnswersBeforeAnyCycle) {
  set([](settings::AppSettings& s) {
    s.meeting_sync_enabled = false;
    s.meeting_auto_sync_enabled = true;
    s.meeting_last_sync_at = "m-0";
    s.dictionary_sync_enabled = false;
    s.transcription_sync_enabled = false;
  });
  // A switched-off meeting sync is a normal answer, not an error: it keeps the old cursor "m-0"
  // and reports zero counts. Dictionary answers in the same way, whereas transcriptions fail with
  // an error code.
  EXPECT_EQ(answer(InlineKind::Meetings),
            Json::parse(R"({"enabled":false,"signed_in":true,"status":"disabled","message":"Meeting sync is off",)"
                        R"("last_sync_at":"m-0","auto_sync_enabled":true,"pulled":0,"pushed":0,"deleted":0})"));
  EXPECT_EQ(answer(InlineKind::Dictionary)["message"], "Dictionary sync is off");
  EXPECT_EQ(failure_of(sync_kind_now(ctx(), InlineKind::Transcriptions)), "sync_disabled");

  set([](settings::AppSettings& s) {
    s.meeting_sync_enabled = true;
    s.transcription_sync_enabled = true;
    s.agent_conversations_sync_enabled = true;
  });
  // Taking the flag by hand stands for another cycle. Meetings again answer with a message and
  // transcriptions with an error, and neither may clear a flag it did not take.
  meetings_busy->store(true);  // an automatic cycle runs
  EXPECT_EQ(answer(InlineKind::Meetings)["message"], "Sync already in progress");
  EXPECT_TRUE(meetings_busy->load());  // still the other cycle's
  notes->transcriptions_sync_running = true;
  EXPECT_EQ(failure_of(sync_kind_now(ctx(), InlineKind::Transcriptions)), "sync_in_progress");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(meetings.tokens().empty());

  ASSERT_TRUE(keyring->erase(account::kCloudKeyringService, kEmail));
  // The token is also cached in secrets, so erasing it from the keyring alone would leave the
  // account signed in.
  secrets->cache_clear();
  // The meetings flag is still taken from above, yet the answer is "not_logged_in": the sign-in is
  // checked before the busy flag.
  for (auto kind : {InlineKind::Meetings, InlineKind::Conversations}) {
    EXPECT_EQ(failure_of(sync_kind_now(ctx(), kind)), "not_logged_in");
  }
  set([](settings::AppSettings& s) { s.cloud_user_email = ""; });
  // Dictionary sync is still off here, so a missing account is reported ahead of the switch as
  // well.
  EXPECT_EQ(failure_of(sync_kind_now(ctx(), InlineKind::Dictionary)), "not_logged_in");
}

TEST_F(SyncInline, AMeetingsCycleReportsItsCountsAndAnnouncesOnlyPulledOrDeletedRows) {
  set([](settings::AppSettings& s) {
    s.meeting_sync_enabled = true;
    s.meeting_auto_sync_enabled = false;
  });
  struct Case {
    SyncOutcome outcome;
    bool list_updated;
  };
  // The numbers after the cursor are pulled, pushed and deleted. "c-2" pushes 4 rows and changes
  // nothing in the local list, so no list event is due; "c-3" pulls 2 and "c-4" deletes 1, and
  // each announces the list once.
  const std::vector<Case> cases = {
      {{"c-1", 0, 0, 0}, false}, {{"c-2", 0, 4, 0}, false}, {{"c-3", 2, 0, 0}, true}, {{"c-4", 0, 0, 1}, true}};
  // The outcomes are queued first and used up in order, one for each cycle of the next loop.
  for (const auto& c : cases) meetings.answer(c.outcome);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome.cursor);
    clear();
    const Json reply = answer(InlineKind::Meetings);
    EXPECT_EQ(reply["status"], "synced");
    EXPECT_EQ(reply["last_sync_at"], c.outcome.cursor);
    EXPECT_EQ(reply["auto_sync_enabled"], false);
    EXPECT_EQ(reply["pushed"], c.outcome.pushed);
    const auto status = events_named("meeting-sync-status");
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0], Json::parse(R"({"status":"syncing"})"));
    // The closing event carries the same object as the command's reply, so a listener and the
    // caller cannot show different results.
    EXPECT_EQ(status[1], reply);
    EXPECT_EQ(events_named("meeting-list-updated").size(), c.list_updated ? 1u : 0u);
    EXPECT_EQ(saved().meeting_last_sync_at, c.outcome.cursor);
    EXPECT_FALSE(meetings_busy->load());
  }
}

TEST_F(SyncInline, AFailedCycleReportsTheErrorAndReleasesTheFlag) {
  set([](settings::AppSettings& s) {
    s.meeting_sync_enabled = true;
    s.meeting_last_sync_at = "m-0";
  });
  meetings.answer(core::Error(core::ErrorKind::Network, "pull meetings failed: 503"));
  EXPECT_EQ(failure_of(sync_kind_now(ctx(), InlineKind::Meetings)), "pull meetings failed: 503");
  const auto status = events_named("meeting-sync-status");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[1]["status"], "error");
  EXPECT_EQ(status[1]["message"], "pull meetings failed: 503");
  // A failure reports and keeps the previous cursor, so the next cycle asks again from "m-0" and
  // skips nothing.
  EXPECT_EQ(status[1]["last_sync_at"], "m-0");
  // The system notification is shown after the command may already have returned, hence the
  // polling.
  ASSERT_TRUE(test::eventually([&] { return h().os_notifications().size() == 1; }));
  EXPECT_FALSE(meetings_busy->load());
  EXPECT_EQ(saved().meeting_last_sync_at, "m-0");
}

TEST_F(SyncInline, ARefusedSessionIsRetriedWithTheTokenStoredWhileItWaits) {
  set([](settings::AppSettings& s) { s.dictionary_sync_enabled = true; });
  // The first cycle takes two of these answers, the refusal and then the success of its retry; the
  // last one is left for the second cycle.
  dictionary.answer(expired_error());
  dictionary.answer(SyncOutcome{"d-1", 1, 0, 0});
  dictionary.answer(expired_error());
  // The front end stores a new session once it hears of the expiry.
  std::thread front_end([this] {
    // sync_kind_now blocks the test's own thread, so the new token has to be stored from here,
    // once the expiry event shows that the cycle is waiting for it.
    if (test::eventually([&] { return expired_count() == 1; })) {
      (void)keyring->set(account::kCloudKeyringService, kEmail, "tok-2");
    }
  });
  const Json reply = answer(InlineKind::Dictionary);
  front_end.join();
  EXPECT_EQ(reply["status"], "synced");
  // The engine saw the old token and then the new one, so there was exactly one retry and it read
  // the token afresh.
  EXPECT_EQ(dictionary.tokens(), (std::vector<std::string>{kToken, "tok-2"}));
  EXPECT_EQ(events_named("settings-changed").size(), 1u);
  EXPECT_FALSE(notes->dictionary_sync_running.load());

  // Refused again with the new token: the secret goes, no notice is shown.
  clear();
  std::thread again([this] {
    // The events were cleared above, so a count of 1 means the expiry of this second cycle and not
    // the earlier one.
    if (test::eventually([&] { return expired_count() == 1; })) {
      (void)keyring->set(account::kCloudKeyringService, kEmail, "tok-3");
    }
  });
  EXPECT_EQ(failure_of(sync_kind_now(ctx(), InlineKind::Dictionary)), "session_expired");
  again.join();
  // After the second refusal even the newly stored "tok-3" is removed. The value_or turns a failed
  // read into "no secret", so both count as gone.
  EXPECT_FALSE(keyring->get(account::kCloudKeyringService, kEmail).value_or(std::nullopt));
  EXPECT_TRUE(h().os_notifications().empty());
  EXPECT_EQ(events_named("dictionary-sync-status").back()["status"], "error");
}

TEST_F(SyncInline, AWhiteSpaceAccountFailsARefusedSessionAtOnce) {
  set([](settings::AppSettings& s) {
    s.cloud_user_email = "  ";
    s.meeting_sync_enabled = true;
  });
  // The secret is stored under the same two blanks, so the cycle gets past the sign-in check and
  // reaches the engine, where it is refused.
  ASSERT_TRUE(secrets->set("  ", kToken));
  meetings.answer(expired_error());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(sync_kind_now(ctx(), InlineKind::Meetings)), "session_expired");
  // A cycle that waited for a new token would take longer; the bound, the missing expiry event and
  // the single engine call together show that neither wait nor retry took place.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  EXPECT_EQ(expired_count(), 0u);
  EXPECT_EQ(meetings.tokens().size(), 1u);
}

TEST_F(SyncInline, TheHistoryCycleAnswersItsCountsAndSharesItsFlagWithTheInitialSync) {
  set([](settings::AppSettings& s) { s.transcription_sync_enabled = true; });
  auto r = sync_kind_now(ctx(), InlineKind::Transcriptions);  // the real engine against the fake cloud
  ASSERT_TRUE(r) << r.error().message;
  const Json reply = Json::parse(*r);
  // Compares the raw text because the position of the first key is what matters, and a parsed
  // object would not show it.
  EXPECT_EQ(r->rfind(R"({"last_sync_at":)", 0), 0u) << *r;
  EXPECT_EQ(reply["pulled"], 0);
  EXPECT_EQ(reply["pushed"], 0);
  EXPECT_EQ(saved().transcriptions_last_sync_at, reply["last_sync_at"]);
  EXPECT_FALSE(notes->transcriptions_sync_running.load());

  // Queued for one request only, so the failure does not spill over into later calls.
  cloud.queue_reply("GET", "/api/transcriptions", test::FakeResponse::json(R"({"error":"boom"})", 500));
  EXPECT_NE(failure_of(sync_kind_now(ctx(), InlineKind::Transcriptions)).find("500"), std::string::npos);
  EXPECT_FALSE(notes->transcriptions_sync_running.load());  // released on the failure too
  // Neither the successful nor the failed history cycle emits an event; the caller learns the
  // result from the return value alone.
  EXPECT_TRUE(events().empty());

  notes->transcriptions_sync_running = true;  // a cycle of the command runs
  // Taken after the two cycles above, which made calls of their own, so an unchanged count means
  // that the initial sync left the history out while the flag was taken.
  const std::size_t before = cloud.calls("GET", "/api/transcriptions").size();
  initial_cloud_sync(ctx());
  EXPECT_EQ(cloud.calls("GET", "/api/transcriptions").size(), before);
}

// A history.json the sync cannot read: the inbox says so once, the file is
// left as it is, and once it reads again the other computer's entry comes.
TEST_F(SyncInline, AHistoryFileTheSyncCannotReadIsToldOnceAndLeftAlone) {
  // The cloud has to remember what the other computer pushes, or there would be nothing for this
  // one to pull.
  cloud.keep_records();
  set([](settings::AppSettings& s) { s.transcription_sync_enabled = true; });
  test::TempDir other;  // the other computer's configuration folder
  // The other computer dictates one entry per round.
  const auto other_dictates = [&](int round) {
    settings::HistoryEntry entry;
    entry.id = "b-" + std::to_string(round);
    entry.timestamp = "1700000000";
    entry.raw_text = "from the other computer";
    entry.processed_text = entry.raw_text;
    // Saving replaces the other computer's whole history with this round's entry, "b-1" and then
    // "b-2".
    ASSERT_TRUE(settings::history_store_save(other.path(), {entry}));
    ASSERT_TRUE(transcriptions_cloud_sync(other.path(), {*core::HttpClient::create(), cloud.base_url(), kToken}, ""));
  };

  const auto history = dir.path() / "history.json";
  // The entries array is never closed and holds a bare word, so the file cannot be parsed as JSON.
  const std::string damaged = R"({"version": 2, "entries": [ damaged)";
  const std::string title = "Dictation history could not be synced";
  const auto items = [&] {
    std::vector<notifications::Notification> out;
    for (const auto& n : notifications->inbox.load().items) {
      if (n.title == title) out.push_back(n);
    }
    return out;
  };
  // Each pass damages the file, fails twice, repairs it and syncs. The second pass shows that a
  // success in between makes the next damage worth telling again.
  for (int told = 1; told <= 2; ++told) {
    other_dictates(told);
    test::write_file(history, damaged);
    for (int round = 0; round < 2; ++round) EXPECT_FALSE(sync_kind_now(ctx(), InlineKind::Transcriptions));
    // A sync that wrote its own idea of the history here would destroy entries the user might
    // still recover by hand.
    EXPECT_EQ(test::read_file(history), damaged);
    ASSERT_EQ(items().size(), 1u);
    EXPECT_NE(items()[0].body.find("history.json"), std::string::npos) << items()[0].body;
    // Two failed syncs add a single event, so the total is 1 after the first pass and 2 after the
    // second, while the inbox still holds one item.
    EXPECT_EQ(events_named("notification-received").size(), static_cast<std::size_t>(told));
    // Readable again: the sync runs, and a later damage is told again.
    std::filesystem::remove(history);
    // A missing history.json is not a damaged one: the sync treats it as empty and pulls the other
    // computer's entry into a new file.
    ASSERT_TRUE(sync_kind_now(ctx(), InlineKind::Transcriptions));
    const auto entries = settings::history_store_load(dir.path());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, "b-" + std::to_string(told));
    EXPECT_EQ(entries[0].raw_text, "from the other computer");
  }
}

TEST_F(SyncInline, StatusGettersAndAutoSyncSwitches) {
  set([](settings::AppSettings& s) {
    s.cloud_user_email = "";
    s.meeting_sync_enabled = true;
    s.meeting_auto_sync_enabled = false;
    s.dictionary_sync_enabled = false;
    s.dictionary_auto_sync_enabled = true;
    s.notes_last_sync_at = "   ";
  });
  // Sync is switched on but there is no account, so the status is "signed_out" and not "idle".
  EXPECT_EQ(Json::parse(kind_sync_status(ctx(), InlineKind::Meetings)),
            Json::parse(R"({"enabled":true,"signed_in":false,"status":"signed_out","message":"","last_sync_at":"",)"
                        R"("auto_sync_enabled":false,"pulled":0,"pushed":0,"deleted":0})"));
  EXPECT_EQ(Json::parse(notes_sync_status_now(ctx()))["message"], "Sign in to enable sync");
  set([](settings::AppSettings& s) { s.cloud_user_email = kEmail; });
  const Json dictionary = Json::parse(kind_sync_status(ctx(), InlineKind::Dictionary));
  EXPECT_EQ(dictionary["status"], "disabled");
  // The automatic switch is reported as stored, even while the sync it belongs to is off.
  EXPECT_EQ(dictionary["auto_sync_enabled"], true);
  EXPECT_EQ(Json::parse(kind_sync_status(ctx(), InlineKind::Meetings))["status"], "idle");

  struct NotesCase {
    bool on;
    std::string cursor;
    std::string status, message;
  };
  // The switch outranks the cursor: "x" with sync off is still "disabled". With sync on, a cursor
  // of blanks counts as never synced and gives "idle", and a filled one gives "synced". In each
  // case last_sync_at returns the stored text untrimmed.
  for (const auto& c : std::vector<NotesCase>{{false, "x", "disabled", "Cloud sync is off"},
                                              {true, "   ", "idle", "Ready to sync notes and notebooks"},
                                              {true, "2026-01-01T00:00:00Z", "synced", "Notes and notebooks are up to date"}}) {
    set([&](settings::AppSettings& s) {
      s.notes_sync_enabled = c.on;
      s.notes_last_sync_at = c.cursor;
    });
    const Json got = Json::parse(notes_sync_status_now(ctx()));
    EXPECT_EQ(got["status"], c.status);
    EXPECT_EQ(got["message"], c.message);
    EXPECT_EQ(got["enabled"], c.on);
    EXPECT_EQ(got["last_sync_at"], c.cursor);
  }
  set([](settings::AppSettings& s) {
    s.notes_auto_sync_enabled = true;
    s.notes_auto_sync_interval_secs = 300;
  });
  // Compared as text, so the key order and the absence of spaces are fixed too.
  EXPECT_EQ(notes_auto_sync_state(ctx()), R"({"enabled":true,"interval_secs":300})");
}

}  // namespace
}  // namespace quelby::notes
