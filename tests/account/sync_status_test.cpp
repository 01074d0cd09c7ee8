// The sync status records, their sentences and the session refresh every
// cloud caller shares.
#include "account/sync_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>

#include "account/session_refresh.h"
#include "support/log_capture.h"

namespace quelby::account {
namespace {

using namespace std::chrono_literals;

// Rows give notes and notebooks downloaded, then notes and notebooks uploaded. A zero count drops
// its phrase, and a direction with two zeros drops its whole sentence, so {2, 0, 0, 2} names notes
// in one sentence and notebooks in the other. With four zeros the manual form opens with "Already
// synced.", while the automatic one keeps "Auto-sync complete."
TEST(NotesSyncSummary, CountsPhrasesAndBothForms) {
  const struct {
    std::uint64_t nd, bd, nu, bu;
    bool automatic;
    std::string_view sentence;
  } cases[] = {
      {3, 1, 0, 0, false, "Sync complete. Downloaded 3 notes and 1 notebook."},
      {0, 0, 1, 0, true, "Auto-sync complete. Uploaded 1 note."},
      {2, 0, 0, 2, false, "Sync complete. Downloaded 2 notes. Uploaded 2 notebooks."},
      {0, 1, 0, 0, false, "Sync complete. Downloaded 1 notebook."},
      {1, 0, 1, 1, true, "Auto-sync complete. Downloaded 1 note. Uploaded 1 note and 1 notebook."},
      {0, 0, 0, 0, false, "Already synced. No note or notebook changes."},
      {0, 0, 0, 0, true, "Auto-sync complete. No note or notebook changes."},
  };
  for (const auto& c : cases) EXPECT_EQ(notes_sync_summary(c.nd, c.bd, c.nu, c.bu, c.automatic), c.sentence);
}

// Two items take a bare "and"; the comma before it starts with the third item. An empty list gives
// an empty string.
TEST(JoinEnglishList, KeepsTheCommaBeforeAndFromThreeOn) {
  EXPECT_EQ(join_english_list({}), "");
  EXPECT_EQ(join_english_list({"a"}), "a");
  EXPECT_EQ(join_english_list({"a", "b"}), "a and b");
  EXPECT_EQ(join_english_list({"a", "b", "c"}), "a, b, and c");
  EXPECT_EQ(join_english_list({"a", "b", "c", "d"}), "a, b, c, and d");
}

TEST(SyncAdvisories, TheirBytesAndTheAutoSyncMessage) {
  // Sizes are counted in bytes, not characters: the dash in the automatic advisory takes three
  // bytes in UTF-8. Its 67 bytes match the whole tail checked below, from the leading space to the
  // closing bracket.
  EXPECT_EQ(kSyncAdvisory.size(), 120u);
  EXPECT_EQ(kAutoSyncAdvisory.size(), 67u);
  // This short form does not bend its nouns to the count, so one notebook still reads "+1
  // folders", unlike the summary sentences above.
  EXPECT_EQ(notes_auto_sync_message(2, 1, false), "Auto-synced (+2 notes, +1 folders)");
  EXPECT_EQ(notes_auto_sync_message(2, 1, true),
            "Auto-synced (+2 notes, +1 folders) (Advisory: large local deletion detected \xE2\x80\x94 bulk delete "
            "skipped.)");
}

TEST(SyncStatusJson, KeysInOrderAndLeftOutOnlyWhereTheFormHasNone) {
  // Empty texts are written as "" and keep their keys; "auto" is missing because auto_sync is
  // still false.
  auto notes = notes_sync_status_of("syncing", "Syncing notes and notebooks...", "", 3);
  EXPECT_EQ(notes_sync_status_to_json(notes),
            R"({"enabled":true,"signed_in":true,"status":"syncing","message":"Syncing notes and notebooks...",)"
            R"("last_sync_at":"","markdown_mirror_dir":"","local_note_count":3,"cloud_transport_ready":true})");
  notes.auto_sync = true;
  // The closing brace in the searched text pins "auto" as the last key.
  EXPECT_NE(notes_sync_status_to_json(notes).find(R"("cloud_transport_ready":true,"auto":true})"), std::string::npos);

  // Zero counts and an empty message still appear in this form, so a reader can count on those
  // keys being there.
  SyncStatus status;
  status.status = "synced";
  status.pulled = 1;
  EXPECT_EQ(sync_status_to_json(status),
            R"({"enabled":false,"signed_in":false,"status":"synced","message":"","last_sync_at":"",)"
            R"("auto_sync_enabled":false,"pulled":1,"pushed":0,"deleted":0})");

  // This event has no message or count keys at all, and signed_in is true although the test never
  // sets it.
  KindSyncEvent attachments;
  attachments.status = "syncing";
  attachments.last_sync_at = "c1";
  EXPECT_EQ(kind_sync_event_to_json(attachments), R"({"signed_in":true,"status":"syncing","last_sync_at":"c1"})");
}

// A token source whose fresh reads answer a script, one per read, then the
// last answer for ever; the fake clock moves by each pause.
struct ScriptedSource {
  std::deque<std::optional<std::string>> answers;
  int reads = 0;
  int removals = 0;
  // What a removal returns; a test sets a failure here to see how the refresh copes with it.
  core::Status removal = core::ok();
  SessionTokenSource source() {
    SessionTokenSource s;
    // The callbacks hold a pointer to this object, so it must outlive the source made from it.
    s.read_fresh = [this]() -> std::optional<std::string> {
      ++reads;
      // The last answer is read without being popped, so a one-entry script answers the same on
      // every read, and an empty script answers nullopt.
      if (answers.size() > 1) {
        auto a = answers.front();
        answers.pop_front();
        return a;
      }
      return answers.empty() ? std::nullopt : answers.front();
    };
    s.remove = [this] {
      ++removals;
      return removal;
    };
    return s;
  }
};

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  SessionRefreshOptions options() {
    SessionRefreshOptions o;
    o.now = [this] { return now; };
    // A pause moves the time forward and returns at once, so a wait of two seconds costs the test
    // no real time.
    o.sleep = [this](std::chrono::milliseconds d) {
      now += d;
      return true;
    };
    return o;
  }
};

TEST(SessionRefresh, RetriesOnceWithTheFirstDifferentTokenThatIsNotBlank) {
  FakeClock clock;
  ScriptedSource store;
  // The first three reads are passed over: the refused token itself, a blank one and none. The
  // fourth differs from "old" and has text, which gives the four reads expected below.
  store.answers = {std::string("old"), std::string("  "), std::nullopt, std::string("new")};
  int announced = 0;
  std::vector<std::string> tried;
  auto call = [&](const std::string& token) -> core::Result<int> {
    tried.push_back(token);
    if (token == "old") return core::fail(core::ErrorKind::Unavailable, "session_expired");
    return 7;
  };
  test::LogCapture log;
  // The first attempt runs here as an argument, before the refresh starts, so "old" in the list of
  // tried tokens comes from the caller and "new" from the single retry.
  auto r = session_refresh(call("old"), clock.options(), store.source(), [&] { ++announced; }, "old", call);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(tried, (std::vector<std::string>{"old", "new"}));
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(store.reads, 4);
  EXPECT_EQ(store.removals, 0);
  EXPECT_EQ(log.count("[notes-sync] session expired \xE2\x80\x94 requesting fresh JWT from frontend and retrying"), 1u);
}

TEST(SessionRefresh, NoNewTokenWithinTwoSecondsKeepsTheFirstErrorAndTheSecret) {
  FakeClock clock;
  ScriptedSource store;
  // A script of one answer keeps returning the refused token, so the refresh never finds a
  // different one and runs to its time limit.
  store.answers = {std::string("old")};
  int retries = 0;
  auto r = session_refresh(core::Result<int>(core::fail(core::ErrorKind::Unavailable, "session_expired")),
                           clock.options(), store.source(), {}, "old", [&](const std::string&) -> core::Result<int> {
                             ++retries;
                             return 1;
                           });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "session_expired");
  EXPECT_EQ(retries, 0);
  // The secret is deleted after a refused retry, not merely because no newer token turned up in
  // time.
  EXPECT_EQ(store.removals, 0);
  // One read at once, then one every 50 ms until 2 s have passed.
  EXPECT_EQ(store.reads, 41);
}

TEST(SessionRefresh, ARefusedRetryDeletesTheSecretAndOtherErrorsAreLeftAlone) {
  FakeClock clock;
  ScriptedSource store;
  // The first read already differs from "old", so the retry happens without a pause and is refused
  // with the same error.
  store.answers = {std::string("new")};
  store.removal = core::fail(core::ErrorKind::Unavailable, "keyring locked");
  auto expired = [](const std::string&) -> core::Result<int> {
    return core::fail(core::ErrorKind::Unavailable, "session_expired");
  };
  test::LogCapture log;
  auto r = session_refresh(expired("old"), clock.options(), store.source(), {}, "old", expired);
  ASSERT_FALSE(r);
  EXPECT_EQ(store.removals, 1);
  // A removal that fails is logged and goes no further; the caller still gets an error result.
  EXPECT_EQ(log.count("[notes-sync] keyring clear failed: keyring locked"), 1u) << log.text();

  // A fresh source shows that an error other than the expired session comes back unchanged without
  // a single token read.
  ScriptedSource untouched;
  auto other = session_refresh(core::Result<int>(core::fail(core::ErrorKind::Network, "cloud_unreachable")),
                               clock.options(), untouched.source(), {}, "old", expired);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "cloud_unreachable");
  EXPECT_EQ(untouched.reads, 0);
}

}  // namespace
}  // namespace quelby::account
