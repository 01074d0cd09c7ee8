// The dictation history cycle against the fake cloud service, over a real
// history.json in a temporary folder.
#include "notes/sync/transcriptions_cloud_sync.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.h"
#include "settings/history_store.h"
#include "support/test_support.h"

namespace quelby::notes {
namespace {

using settings::HistoryEntry;
using test::Behaviour;
using test::FakeResponse;

// A row's stamps and an entry's deleted_at are ISO text, while an entry's timestamp is seconds in
// decimal: 1700000000 becomes 2023-11-14T22:13:20Z.
std::string history_iso(std::uint64_t secs) { return unix_secs_to_iso8601(secs); }

// Both texts carry the id, so a check can tell a text that stayed ("raw a") from one the pull
// brought ("cloud raw"). deleted_at stays unset, which makes the entry live.
HistoryEntry dictation(std::string id, std::uint64_t secs) {
  HistoryEntry e;
  e.id = std::move(id);
  e.timestamp = std::to_string(secs);
  e.raw_text = "raw " + e.id;
  e.processed_text = "done " + e.id;
  e.mode = "dictation";
  e.model_name = "whisper";
  e.language = "en";
  return e;
}

// The texts, language, model and llm_used differ from those of dictation(), so a field copied by
// the merge shows. With no deleted_at the row is live; tests add deleted_at and server_updated_at
// to the finished row where they need them.
nlohmann::json transcription_row(std::string id, std::uint64_t updated, std::string raw = "cloud raw") {
  return {{"client_id", id},           {"raw_text", raw},    {"processed_text", "cloud done"},
          {"mode", "dictation"},       {"model_name", "m"},  {"language", "de"},
          {"source_app", nullptr},     {"llm_used", true},   {"timestamp", std::to_string(updated)},
          {"updated_at", history_iso(updated)}};
}

// Each test has its own folder and its own fake cloud. It seeds history.json, sets the replies,
// runs whole cycles, and then compares the file and the requests the cloud recorded.
class TranscriptionsSyncTest : public ::testing::Test {
protected:
  TranscriptionsSyncTest() { cloud.add_session("ada@example.com", "tok-1"); }
  // The token must be the one the constructor gave its session.
  CloudSyncEndpoint endpoint() const { return {*core::HttpClient::create(), cloud.base_url(), "tok-1"}; }
  // Returned unchecked, because some tests expect the cycle to fail and read its error.
  core::Result<SyncCycleResult> run(std::string_view cursor) {
    return transcriptions_cloud_sync(dir.path(), endpoint(), cursor);
  }
  // A failed ASSERT leaves only this helper, not the test that called it.
  void seed(const std::vector<HistoryEntry>& entries) { ASSERT_TRUE(settings::history_store_save(dir.path(), entries)); }
  std::vector<HistoryEntry> stored() const { return settings::history_store_load(dir.path()); }
  std::string disk() const { return test::read_file(settings::history_file_path(dir.path())); }
  // The cloud's record grows over the whole test, so call counts from the test's first push. A
  // push that never happened gives null.
  nlohmann::json pushed(std::size_t call = 0) const {
    auto calls = cloud.calls("POST", "/api/transcriptions");
    if (calls.size() <= call) return nullptr;
    return nlohmann::json::parse(calls[call].body);
  }
  // A standing answer: later cycles of the same test get the same rows again, unlike one given
  // with queue_reply.
  void reply(const nlohmann::json& rows) { cloud.set_reply("GET", "/api/transcriptions", FakeResponse::json(rows.dump())); }

  test::TempDir dir;
  test::FakeCloud cloud;
};

TEST_F(TranscriptionsSyncTest, FirstCyclePushesEveryLiveEntry) {
  // The base text must stay on this computer; the comparison of the whole body below would show
  // it.
  auto a = dictation("a", 1'700'000'000);
  a.source_app = "Editor";
  a.base_text = "never sent";
  // A timestamp that is no number goes out as it stands, and updated_at falls back to
  // 1970-01-01T00:00:00Z.
  auto odd = dictation("odd", 0);
  odd.timestamp = "yesterday";
  auto gone = dictation("gone", 5);
  gone.deleted_at = history_iso(5);
  seed({a, odd, gone});

  auto out = run("");
  ASSERT_TRUE(out) << out.error().message;
  // Nothing was pulled, so the cursor stays where the pull began.
  EXPECT_EQ(out->cursor, "1970-01-01T00:00:00Z");
  EXPECT_EQ(out->pushed, 2u);
  EXPECT_EQ(out->pulled, 0u);
  EXPECT_EQ(cloud.calls("GET", "/api/transcriptions").at(0).raw.target,
            "/api/transcriptions?since=1970-01-01T00%3A00%3A00Z");
  const auto post = cloud.calls("POST", "/api/transcriptions").at(0);
  EXPECT_FALSE(post.gzipped);
  // Compared as text, which fixes the key order, the null for a missing source_app and the order
  // of the entries as well as the values.
  EXPECT_EQ(post.body,
            R"({"transcriptions":[{"client_id":"a","language":"en","llm_used":false,"mode":"dictation",)"
            R"("model_name":"whisper","processed_text":"done a","raw_text":"raw a","source_app":"Editor",)"
            R"("timestamp":"1700000000","updated_at":"2023-11-14T22:13:20Z"},)"
            R"({"client_id":"odd","language":"en","llm_used":false,"mode":"dictation","model_name":"whisper",)"
            R"("processed_text":"done odd","raw_text":"raw odd","source_app":null,"timestamp":"yesterday",)"
            R"("updated_at":"1970-01-01T00:00:00Z"}]})");
  // The deleted entry's mark is older than nothing: its DELETE goes out.
  ASSERT_EQ(cloud.calls("DELETE", "/api/transcriptions/").size(), 1u);
  EXPECT_EQ(cloud.calls("DELETE", "/api/transcriptions/")[0].raw.target, "/api/transcriptions/gone");
  // The entries stay as they were; the file notes the two rows the cloud
  // now holds, and the next cycle from a cursor sends neither again.
  auto file = history_file_for_sync(dir.path());
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->entries, (std::vector<HistoryEntry>{a, odd, gone}));
  std::vector<std::string> held;
  for (const auto& v : file->cloud_versions) held.push_back(v.kind + ":" + v.id);
  EXPECT_EQ(held, (std::vector<std::string>{"transcription:a", "transcription:odd"}));
  // The time of "a" lies far past this cursor and would not hold it back; the versions noted in
  // the file do.
  ASSERT_TRUE(run("1"));
  EXPECT_EQ(cloud.calls("POST", "/api/transcriptions").size(), 1u);
}

TEST_F(TranscriptionsSyncTest, MergesPulledRows) {
  const std::uint64_t C = 1'700'000'000;  // the cursor
  auto marked = dictation("marked", C + 5);
  marked.deleted_at = history_iso(C + 6);
  auto kept = dictation("older-there", C + 50);
  kept.base_text = "base";
  kept.source_app = "Mail";
  // The checks below go by index, so this order counts: newer-there is 0, older-there 1,
  // same-second 2, dies 3, marked 4, old 5 and same-as-here 6.
  seed({dictation("newer-there", C + 10), kept, dictation("same-second", C + 20), dictation("dies", C + 30), marked,
        dictation("old", C - 100), dictation("same-as-here", C + 25)});
  // The later stamp wins and a tie keeps the local texts: C+11 replaces C+10, C+49 loses to C+50,
  // and C+20 against C+20 changes nothing. The unknown ids are taken whatever their stamp,
  // brand-new-old at C-500 included.
  nlohmann::json rows = nlohmann::json::array({
      transcription_push_row(dictation("same-as-here", C + 25)),
      transcription_row("newer-there", C + 11),
      transcription_row("older-there", C + 49),
      transcription_row("same-second", C + 20),
      transcription_row("marked", C + 100, "texts for a deleted one"),
      transcription_row("brand-new", C + 40),
      transcription_row("brand-new-old", C - 500),
  });
  // Its updated_at, C+1, is older than the local C+30; it is the deletion at C+31 that takes
  // effect.
  rows.push_back(transcription_row("dies", C + 1));
  rows.back()["deleted_at"] = history_iso(C + 31);
  rows.back()["server_updated_at"] = history_iso(C + 900);
  // A second row for the same id. The entry already has its own mark at C+6, so the later one at
  // C+7 neither replaces it nor counts as pulled.
  rows.push_back(transcription_row("marked", C + 1));
  rows.back()["deleted_at"] = history_iso(C + 7);
  // Deletions of entries that are not here add nothing to the list.
  rows.push_back(transcription_row("ghost", C + 1));
  rows.back()["deleted_at"] = history_iso(C + 2);
  rows.push_back(transcription_row("late-stamp", C + 2));
  rows.back()["deleted_at"] = history_iso(C + 2);
  rows.back()["server_updated_at"] = "";
  reply(rows);

  auto out = run(std::to_string(C));
  ASSERT_TRUE(out) << out.error().message;
  // The highest stamp comes from server_updated_at of the "dies" row; the live rows reach only
  // C+100.
  EXPECT_EQ(out->cursor, history_iso(C + 900));
  // newer-there, marked (texts), brand-new, brand-new-old, dies.
  EXPECT_EQ(out->pulled, 5u);

  const auto list = stored();
  // Seven seeded entries and the two new ones, which are appended in the order of their rows.
  ASSERT_EQ(list.size(), 9u);
  EXPECT_EQ(list[0].raw_text, "cloud raw");
  EXPECT_EQ(list[0].processed_text, "cloud done");
  EXPECT_EQ(list[0].language, "en");  // only the two texts change
  EXPECT_EQ(list[0].timestamp, std::to_string(C + 10));
  // Compared whole, so the base text and the source app are shown to survive an older row.
  EXPECT_EQ(list[1], kept);
  EXPECT_EQ(list[2].raw_text, "raw same-second");
  EXPECT_EQ(list[3].deleted_at, history_iso(C + 31));
  EXPECT_EQ(list[4].raw_text, "texts for a deleted one");
  EXPECT_EQ(list[4].deleted_at, history_iso(C + 6));  // its own mark stays
  EXPECT_EQ(list[7].id, "brand-new");
  EXPECT_EQ(list[7].language, "de");
  EXPECT_TRUE(list[7].llm_used);
  EXPECT_FALSE(list[7].source_app);
  EXPECT_FALSE(list[7].base_text);
  EXPECT_EQ(list[8].id, "brand-new-old");

  // Pushed: live entries the cloud is not known to hold as they are here,
  // whatever their time says ("old" is stamped before the cursor, as a clock
  // behind the cloud's stamps), but not those the pull left as the cloud's
  // rows (taken, or the same): what the cloud holds is never sent back.
  std::vector<std::string> ids;
  // Held in a local because the loop walks a reference into it; a temporary could be gone before
  // the first row is read.
  const auto body = pushed();
  for (const auto& e : body["transcriptions"]) ids.push_back(e["client_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"older-there", "same-second", "old"}));
  // Marked since the cursor: deleted on the service, the one the pull
  // marked included.
  std::vector<std::string> deleted;
  for (const auto& c : cloud.calls("DELETE", "/api/transcriptions/")) deleted.push_back(c.raw.target);
  EXPECT_EQ(deleted, (std::vector<std::string>{"/api/transcriptions/dies", "/api/transcriptions/marked"}));
}

TEST_F(TranscriptionsSyncTest, AnUnconfirmedDeleteHoldsTheCursorAtItsMark) {
  const std::uint64_t C = 1'700'000'000;
  auto gone = dictation("gone", C);
  gone.deleted_at = history_iso(C + 10);
  seed({gone});
  // Without the refused delete this row would move the cursor to C+500.
  reply(nlohmann::json::array({transcription_row("x", C + 500)}));
  // Queued for one request only, so the second cycle's DELETE is confirmed.
  cloud.queue_reply("DELETE", "/api/transcriptions/", FakeResponse::json("{}", 500));
  auto out = run(std::to_string(C));
  ASSERT_TRUE(out) << out.error().message;
  // Moving on to C+500 would leave the mark at C+10 behind the cursor. Held there, the mark is in
  // the cursor's own second, and the next cycle still counts it as due.
  EXPECT_EQ(out->cursor, history_iso(C + 10));
  // The next cycle sends it again; confirmed, the cursor moves on.
  auto next = run(out->cursor);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(cloud.calls("DELETE", "/api/transcriptions/").size(), 2u);
  EXPECT_EQ(next->cursor, history_iso(C + 500));
}

// The file is written only after both requests succeeded. In the POST cases the pull has already
// brought "new", and still nothing of it may reach the disk.
TEST_F(TranscriptionsSyncTest, FailuresWriteNothing) {
  seed({dictation("a", 1'700'000'000)});
  const std::string before = disk();
  struct Case {
    std::string method;
    FakeResponse answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"GET", FakeResponse::json("[]", 404), "pull transcriptions failed: 404 Not Found"},
      {"GET", FakeResponse::json(R"({"error":"session_expired"})", 401), "session_expired"},
      {"GET", FakeResponse::of(Behaviour::Drop), "cloud_unreachable"},
      {"GET", FakeResponse::json(R"([{"client_id":"a"}])"), "error decoding response body"},
      {"GET", FakeResponse::json(R"([{"client_id":"a","client_id":"b"}])"), "error decoding response body"},
      {"POST", FakeResponse::json("{}", 500), "push transcriptions failed: 500 Internal Server Error"},
      {"POST", FakeResponse::json(R"({"error":"session_expired"})", 401), "session_expired"},
      {"POST", FakeResponse::of(Behaviour::Drop), "cloud_unreachable"},
  };
  // The cloud is shared by all cases, so both replies are first set to good ones and then the one
  // under test replaces its own. Otherwise a refused GET would also fail the POST cases that
  // follow.
  for (const auto& c : cases) {
    cloud.set_reply("GET", "/api/transcriptions", FakeResponse::json(
        nlohmann::json::array({transcription_row("new", 1'700'000'100)}).dump()));
    cloud.set_reply("POST", "/api/transcriptions", FakeResponse::json("{}"));
    cloud.set_reply(c.method, "/api/transcriptions", c.answer);
    auto out = run("");
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error().message, c.error);
    EXPECT_EQ(disk(), before) << c.error;
  }
}

// The id is a number, which no entry may have. The cycle stops before the pull and leaves the file
// as it is, where starting from an empty list would lose the history.
TEST_F(TranscriptionsSyncTest, AnUnusableHistoryFailsBeforeAnyRequest) {
  test::write_file(settings::history_file_path(dir.path()), R"({"version":2,"entries":[{"id":7}]})");
  auto out = run("");
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message.find("history.json"), std::string::npos) << out.error().message;
  EXPECT_TRUE(cloud.calls("GET", "/api/transcriptions").empty());
  EXPECT_EQ(disk(), R"({"version":2,"entries":[{"id":7}]})");
}

TEST_F(TranscriptionsSyncTest, EntriesDictatedDuringTheRequestsAreKept) {
  seed({dictation("a", 1'700'000'000)});
  // This runs while the cycle waits for its pull, so the file changes under it. The merge has to
  // start from the file as it is after the requests; a list read before them would drop
  // "meanwhile".
  cloud.route("GET", "/api/transcriptions", [this](const test::CloudRequest&) {
    // EXPECT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(settings::history_store_update(dir.path(), [](std::vector<HistoryEntry>& list) -> core::Status {
      list.push_back(dictation("meanwhile", 1'700'000'050));
      return {};
    }));
    return FakeResponse::json(nlohmann::json::array({transcription_row("pulled", 1'700'000'060)}).dump());
  });
  auto out = run("");
  ASSERT_TRUE(out) << out.error().message;
  std::vector<std::string> ids;
  for (const auto& e : stored()) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "meanwhile", "pulled"}));
}

// Nothing is seeded: a missing file counts as an empty history, unlike one that cannot be read.
TEST_F(TranscriptionsSyncTest, AMissingHistoryTakesThePulledRows) {
  reply(nlohmann::json::array({transcription_row("pulled", 1'700'000'060)}));
  auto out = run("");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->pulled, 1u);
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].id, "pulled");
}

TEST_F(TranscriptionsSyncTest, ADeletedEntryIsNotTakenBackAndItsDeletionIsSentUntilConfirmed) {
  const std::uint64_t C = 1'700'000'000;
  seed({dictation("kept", C + 1), dictation("gone", C + 2)});
  // Takes the entry out of the list and leaves a tombstone in the file, unlike the deleted_at mark
  // of other tests, which keeps the entry.
  auto removed = settings::history_remove_entries(dir.path(), [](const HistoryEntry& e) { return e.id == "gone"; });
  ASSERT_TRUE(removed);
  ASSERT_EQ(*removed, 1u);
  // Another computer still has it, newer.
  reply(nlohmann::json::array({transcription_row("gone", C + 50), transcription_row("kept", C + 1)}));
  cloud.queue_reply("DELETE", "/api/transcriptions/", FakeResponse::json("{}", 500));
  // Both cycles start from the same cursor and pull the same rows. In the second the DELETE is
  // confirmed, yet the row for "gone" comes once more, so the tombstone must still hold it off in
  // the cycle that drops it.
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    auto out = run(std::to_string(C));
    ASSERT_TRUE(out) << out.error().message;
    std::vector<std::string> ids;
    for (const auto& e : stored()) ids.push_back(e.id);
    EXPECT_EQ(ids, std::vector<std::string>{"kept"});
    // There is one push in each cycle: "kept" has the same second as its row but other texts, so
    // it goes out both times.
    const auto body = pushed(static_cast<std::size_t>(cycle));
    for (const auto& row : body["transcriptions"]) EXPECT_NE(row["client_id"], "gone");
    ASSERT_EQ(cloud.calls("DELETE", "/api/transcriptions/").size(), static_cast<std::size_t>(cycle + 1));
    EXPECT_EQ(cloud.calls("DELETE", "/api/transcriptions/").back().raw.target, "/api/transcriptions/gone");
    auto file = settings::history_file_from_text(disk());
    ASSERT_TRUE(file);
    // Kept while the cloud has not confirmed it, dropped once it has.
    EXPECT_EQ(file->tombstones.size(), cycle == 0 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace quelby::notes
