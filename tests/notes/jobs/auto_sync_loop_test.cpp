// The auto-sync loop: its intervals and back-off, and one tick against the
// fake cloud service with scripted engines for the other kinds.
#include "notes/jobs/auto_sync_loop.h"

#include "core/flag_claim.h"
#include "notes/jobs/sync_jobs_fixture.h"

namespace quelby::notes {
namespace {

using testing::expired_error;
using testing::kToken;
using test::FakeResponse;

// Turns off the four kinds that the interval cases switch on one by one, so a case counts just the
// kinds it names. The auto-sync flag of each kind stays at its default, which is on: the cases
// below get an interval from a kind after setting only its sync switch.
settings::AppSettings all_off() {
  settings::AppSettings s;
  s.notes_sync_enabled = false;
  s.dictionary_sync_enabled = false;
  s.meeting_sync_enabled = false;
  s.boards_sync_enabled = false;
  return s;
}

TEST(AutoSyncIntervals, TheSmallestIntervalOfTheKindsThatAreOnWithinItsBounds) {
  struct Case {
    const char* what;
    std::function<void(settings::AppSettings&)> set;
    std::uint64_t base;
  };
  // Each case starts from a fresh all_off(), so no setting leaks into the next one. With no kind
  // on, the base is the fallback of 1800 seconds.
  const Case cases[] = {
      {"none on", [](settings::AppSettings&) {}, 1800},
      {"0 rises to 300",
       [](settings::AppSettings& s) {
         s.notes_sync_enabled = true;
         // Zero does not mean "no auto-sync" or a loop without pause; it is raised to the lower
         // bound like any other value that is too small.
         s.notes_auto_sync_interval_secs = 0;
       },
       300},
      {"120 rises to 300",
       [](settings::AppSettings& s) {
         s.boards_sync_enabled = true;
         s.boards_auto_sync_interval_secs = 120;
       },
       300},
      {"a day at most",
       [](settings::AppSettings& s) {
         s.meeting_sync_enabled = true;
         s.meeting_auto_sync_interval_secs = 100000;
       },
       86400},
      {"the smallest of two",
       [](settings::AppSettings& s) {
         s.notes_sync_enabled = true;
         s.notes_auto_sync_interval_secs = 4000;
         s.dictionary_sync_enabled = true;
         s.dictionary_auto_sync_interval_secs = 900;
       },
       900},
      {"auto-sync off does not count",
       [](settings::AppSettings& s) {
         // Notes syncs here, but not by itself. If its 300 were counted, the smallest interval
         // would be 300 and not the dictionary's 600.
         s.notes_sync_enabled = true;
         s.notes_auto_sync_enabled = false;
         s.notes_auto_sync_interval_secs = 300;
         s.dictionary_sync_enabled = true;
         s.dictionary_auto_sync_interval_secs = 600;
       },
       600},
  };
  for (const auto& c : cases) {
    auto s = all_off();
    c.set(s);
    EXPECT_EQ(auto_sync_base_secs(s), c.base) << c.what;
  }
}

TEST(AutoSyncIntervals, SpreadBackOffAndTheTwoHourCap) {
  // The spread comes from the account's email alone, so the same account gets the same offset each
  // time. The sums below rely on 66 for "abc".
  EXPECT_EQ(auto_sync_spread_secs("abc"), 66u);
  EXPECT_EQ(auto_sync_spread_secs(""), 0u);
  auto s = all_off();
  s.cloud_user_email = "abc";
  s.notes_sync_enabled = true;
  s.notes_auto_sync_interval_secs = 300;
  // The sleep is the base times two to the power of the failures, plus the spread: 300 * 1 + 66 =
  // 366 with no failure, 2466 after three and 4866 after four. The spread is added after the
  // doubling and is not multiplied.
  EXPECT_EQ(auto_sync_sleep_secs(s, 0), 366u);
  EXPECT_EQ(auto_sync_sleep_secs(s, 3), 300u * 8 + 66);
  EXPECT_EQ(auto_sync_sleep_secs(s, 4), 300u * 16 + 66);
  EXPECT_EQ(auto_sync_sleep_secs(s, 40), 300u * 16 + 66);  // the doubling stops at four
  s.notes_auto_sync_interval_secs = 100000;
  // The base is first cut to 86400, which is still over the cap on the sleep, so the cap decides
  // even with no failures.
  EXPECT_EQ(auto_sync_sleep_secs(s, 0), kAutoSyncMaxSleepSecs);
}

TEST(AutoSyncIntervals, OnlyATickThatRanAndFailedCounts) {
  // The pair is whether the tick ran and whether it failed. A failure adds one to the count of 2.
  EXPECT_EQ(auto_sync_failures_after(2, {true, true}), 3u);
  EXPECT_EQ(auto_sync_failures_after(2, {true, false}), 0u);
  // A tick that did not run, such as one without an account, resets the count just as a success
  // does.
  EXPECT_EQ(auto_sync_failures_after(2, {false, false}), 0u);
  // The count stays at its maximum. Wrapping round to 0 would drop the back-off after the longest
  // run of failures.
  EXPECT_EQ(auto_sync_failures_after(UINT32_MAX, {true, true}), UINT32_MAX);
}

// Runs single ticks on the test's own thread, with no loop or sleep, so the events and saved
// cursors can be read as soon as tick() returns. Settings sync is off to keep its traffic out of
// what the tests check.
class AutoSyncTick : public testing::SyncJobsFixture {
protected:
  void SetUp() override {
    SyncJobsFixture::SetUp();
    set([](settings::AppSettings& s) { s.settings_sync_enabled = false; });
  }
  TickResult tick() { return auto_sync_tick(ctx(), 0); }
};

TEST_F(AutoSyncTick, NothingWithoutAnAccountOrAToken) {
  set([](settings::AppSettings& s) { s.cloud_user_email = "  "; });
  // An email of blanks alone counts as no account, although it is not empty.
  EXPECT_FALSE(tick().ran);
  set([](settings::AppSettings& s) { s.cloud_user_email = testing::kEmail; });
  // The account is back, so only the token can stop this tick. An empty token is stored without
  // error but is treated as none.
  ASSERT_TRUE(secrets->set(testing::kEmail, ""));
  EXPECT_FALSE(tick().ran);
  // These checks cover both ticks: neither reached the cloud or an engine, and neither told the
  // front end anything.
  EXPECT_TRUE(cloud.calls("GET", "/api/notes").empty());
  EXPECT_TRUE(meetings.tokens().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(AutoSyncTick, EachKindThatIsOnRunsWithItsEventsAndCursor) {
  set([](settings::AppSettings& s) {
    s.boards_sync_enabled = true;
    s.meeting_last_sync_at = "m-0";
  });
  // The note's two times differ on purpose: the cursor must come from server_updated_at (January
  // 2), not from the note's own updated_at (January 1).
  cloud.set_reply("GET", "/api/notes",
                  FakeResponse::json(R"([{"client_id":"n1","title":"t","content":"c","updated_at":"2025-01-01T00:00:00Z",)"
                                     R"("server_updated_at":"2025-01-02T00:00:00Z"}])"));
  // The values are the cursor, the number pulled and the number pushed. Dictionary and boards pull
  // nothing, while meetings and attachments do, which decides below who sends an event to refresh
  // the front end.
  dictionary.answer(SyncOutcome{"d-1", 0, 5});
  meetings.answer(SyncOutcome{"m-1", 2, 0});
  boards.answer(SyncOutcome{"b-1", 0, 3});
  attachments.answer(SyncOutcome{"a-1", 1, 0});

  const auto result = tick();
  EXPECT_TRUE(result.ran);
  EXPECT_FALSE(result.failed);

  const auto notes_status = events_named("notes-sync-status").at(0);
  EXPECT_EQ(notes_status["message"], "Auto-synced (+1 notes, +0 folders)");
  EXPECT_EQ(notes_status["auto"], true);
  EXPECT_EQ(notes_status["last_sync_at"], "2025-01-02T00:00:00Z");

  // The dictionary only pushed: its status, no settings-changed.
  const auto dict = events_named("dictionary-sync-status").at(0);
  EXPECT_EQ(dict["pushed"], 5);
  EXPECT_EQ(dict["status"], "synced");
  EXPECT_TRUE(events_named("settings-changed").empty());
  EXPECT_EQ(saved().dictionary_last_sync_at, "d-1");

  // The engine is handed the cursor saved before the tick, m-0, and the one it returns, m-1, is
  // then saved in its place.
  EXPECT_EQ(meetings.cursors(), std::vector<std::string>{"m-0"});
  EXPECT_EQ(meetings.tokens(), std::vector<std::string>{kToken});
  EXPECT_EQ(events_named("meeting-list-updated").size(), 1u);
  EXPECT_EQ(saved().meeting_last_sync_at, "m-1");

  // Boards only pushed: no boards-updated.
  const auto board = events_named("boards-sync-status").at(0);
  EXPECT_EQ(board["auto"], true);
  EXPECT_EQ(board["message"], "");
  EXPECT_TRUE(events_named("boards-updated").empty());

  EXPECT_EQ(events_named("attachments-sync-status").at(0)["pulled"], 1);
  EXPECT_EQ(events_named("attachments-updated").size(), 1u);
  EXPECT_EQ(saved().attachments_last_sync_at, "a-1");
}

class AutoSyncGuardTick : public AutoSyncTick {
protected:
  // Does not call the parent's SetUp: start_jobs runs here with the notes engine replaced, so
  // switching settings sync off has to be repeated.
  void SetUp() override {
    start_jobs([](SyncServices& s) {
      s.notes = [](const CloudSyncEndpoint&, std::string_view) -> core::Result<SyncOutcome> {
        // Two notes and one folder pulled, with the guard flag set by the last value. The message
        // checked below shows both counts.
        return SyncOutcome{"c-1", 2, 0, 0, 1, 0, true};
      };
    });
    set([](settings::AppSettings& s) { s.settings_sync_enabled = false; });
  }
};

TEST_F(AutoSyncGuardTick, TheGuardAddsTheShortAdvisory) {
  tick();
  // The advisory is added after the usual counts and does not replace them. The escaped bytes are
  // a long dash in UTF-8.
  EXPECT_EQ(events_named("notes-sync-status").at(0)["message"],
            "Auto-synced (+2 notes, +1 folders) (Advisory: large local deletion detected \xE2\x80\x94 bulk delete "
            "skipped.)");
}

TEST_F(AutoSyncTick, AKindBusyElsewhereIsSkippedAndAFailureMarksTheTick) {
  set([](settings::AppSettings& s) { s.notes_sync_enabled = false; });
  // Holds the meetings flag until the test ends, as a sync started elsewhere would. The tick must
  // pass over meetings without waiting, or it would never return.
  auto claim = core::FlagClaim::take(meetings_busy);
  ASSERT_TRUE(claim);
  dictionary.answer(core::Error(core::ErrorKind::Unavailable, "dictionary pull failed"));
  const auto result = tick();
  EXPECT_TRUE(result.ran);
  // The failure comes from the dictionary alone; a skipped kind is not a failure.
  EXPECT_TRUE(result.failed);
  EXPECT_TRUE(meetings.tokens().empty());
  EXPECT_TRUE(*meetings_busy);  // still the other holder's
  EXPECT_TRUE(events_named("dictionary-sync-status").empty());
  // The flag is released on the failure path too; left set, it would make later dictionary syncs
  // look busy.
  EXPECT_FALSE(notes->dictionary_sync_running.load());
  EXPECT_TRUE(cloud.calls("GET", "/api/notes").empty());
}

TEST_F(AutoSyncTick, ARefusedSessionIsRefreshedForEveryKind) {
  set([](settings::AppSettings& s) { s.notes_sync_enabled = false; });
  // Answers are used in order: the first call is refused and the repeated call succeeds.
  dictionary.answer(expired_error());
  dictionary.answer(SyncOutcome{"d-2", 3, 0});
  // Plays the front end while tick() blocks this thread. It waits for the expiry event before
  // storing the new token, so the first call is sure to have used the old one.
  std::jthread frontend([&] {
    ASSERT_TRUE(test::eventually([&] { return expired_count() == 1; }));
    ASSERT_TRUE(secrets->set(testing::kEmail, "tok-2"));
  });
  const auto result = tick();
  frontend.join();
  // A refusal that the new token resolves does not count as a failure, so it causes no back-off.
  EXPECT_FALSE(result.failed);
  EXPECT_EQ(dictionary.tokens(), (std::vector<std::string>{kToken, "tok-2"}));
  EXPECT_EQ(events_named("settings-changed").size(), 1u);  // three pulled
  // The later kinds keep the token copied at the start of the tick.
  EXPECT_EQ(meetings.tokens(), std::vector<std::string>{kToken});
}

}  // namespace
}  // namespace quelby::notes
