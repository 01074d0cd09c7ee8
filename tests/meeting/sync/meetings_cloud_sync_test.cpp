/*
 * Runs whole sync cycles between meeting folders in a temporary directory and a fake cloud server,
 * then compares the folders, the state file and the requests the cloud received. A cycle pulls
 * rows since a cursor and applies them, pushes meetings whose fingerprint differs from the one in
 * the state, and sends deletions for tombstones. A deletion is noticed only by comparing the
 * folders with the state, so many tests run a first cycle to fill the state before they change
 * anything. Replies are prepared before the cycle that should meet them. The last test lets two
 * stores share one cloud that keeps its rows.
 */
#include "meeting/sync/meetings_cloud_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/ids.h"
#include "fakes/fake_cloud.h"
#include "meeting/meeting_state.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_json.h"
#include "meeting/record/meeting_paths.h"
#include "support/test_support.h"

namespace quelby::meeting {
namespace {

using test::Behaviour;
using test::FakeCloud;
using test::FakeResponse;

// The same moment as kNowIso, in Unix seconds. Change both together, because pushes and state
// entries are compared with the text form.
constexpr std::uint64_t kNow = 1'800'000'000;
const std::string kNowIso = "2027-01-15T08:00:00Z";

// The meetings live under a temporary roaming folder, the state file in a
// temporary configuration folder.
class MeetingsSyncTest : public ::testing::Test {
protected:
  // dir_ is declared before the two variables, so its path exists when they are set, and both are
  // set before store is built from the environment.
  MeetingsSyncTest()
      : xdg_("XDG_CONFIG_HOME", (dir_ / "roaming").string()), config_("QUELBY_CONFIG_DIR", (dir_ / "config").string()) {
    cloud.add_session("ada@example.com", "tok-1");
    // A fixed clock makes the updated_at of a push predictable, so tests can place cloud rows a
    // second before it or at the same second.
    options.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
  }
  // The token has to be the one registered with add_session in the constructor.
  notes::CloudSyncEndpoint endpoint() const { return {*core::HttpClient::create(), cloud.base_url(), "tok-1"}; }
  // An empty cursor stands for a pull without an earlier position. Tests that check the returned
  // cursor mostly pass one of their own.
  core::Result<MeetingSyncOutcome> run(std::string_view cursor = "") {
    return meetings_cloud_sync(store, endpoint(), cursor, options);
  }
  std::filesystem::path state_path() const { return dir_ / "config" / "meeting_sync_state.json"; }
  // Read from disk on each call, so a test sees what the last cycle wrote and nothing held in
  // memory.
  MeetingSyncState state() const { return meeting_sync_state_load(state_path()); }

  // Saves under a new id and returns the same record for later comparison. It uses EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  Meeting saved(std::string title = "Standup") {
    Meeting m;
    m.id = new_meeting_id();
    m.title = std::move(title);
    m.started_at = "2027-01-01T10:00:00Z";
    EXPECT_TRUE(store.save(m));
    return m;
  }
  // Taken over the value that is synced, not over the stored file. That value leaves out the audio
  // paths, so changing them does not change the fingerprint.
  static std::uint64_t sig_of(const Meeting& m) { return meeting_sync_fingerprint(*meeting_to_sync_value(m)); }
  // A row as the cloud would return it, holding the full record. Tests add deleted_at or
  // server_updated_at where they need them.
  nlohmann::json cloud_row(const Meeting& m, const std::string& updated_at) {
    return {{"client_id", m.id}, {"record", nlohmann::json::parse(meeting_to_json(m, MeetingJsonLayout::Compact))},
            {"updated_at", updated_at}};
  }
  void pull_answers(const nlohmann::json& rows) { cloud.set_reply("GET", "/api/meetings", FakeResponse::json(rows.dump())); }
  // The paths in the order the cloud received them, over all cycles so far unless the requests
  // were cleared.
  std::vector<std::string> delete_targets() const {
    std::vector<std::string> out;
    for (const auto& c : cloud.calls("DELETE", "/api/meetings/")) out.push_back(c.raw.target);
    return out;
  }

  test::TempDir dir_;
  test::ScopedEnvVar xdg_;
  test::ScopedEnvVar config_;
  FakeCloud cloud;
  MeetingsSyncOptions options;
  // Has to stay below xdg_ and config_: members are initialized in order of declaration, and this
  // one reads the environment when it is made.
  const MeetingStore store = meeting_store_from_environment();
};

TEST_F(MeetingsSyncTest, FirstCyclePushesEveryMeetingThenNothingChanges) {
  Meeting a = saved("A");
  a.audio_mic_path = "/somewhere/mic.wav";
  // Makes the body large, so that the plain push checked below cannot be explained by a small
  // size.
  a.transcript_lines.assign(50, "a line long enough to pass the gzip threshold of the notes push");
  ASSERT_TRUE(store.save(a));
  const Meeting b = saved("B");

  auto out = run("0");
  ASSERT_TRUE(out) << out.error().message;
  // The cursor went in as Unix seconds and comes back in ISO form. No rows arrived, so it has not
  // moved.
  EXPECT_EQ(out->cursor, "1970-01-01T00:00:00Z");
  EXPECT_EQ(out->pushed, 2u);
  // The colons of the time are percent-encoded in the query.
  EXPECT_EQ(cloud.calls("GET", "/api/meetings").at(0).raw.target, "/api/meetings?since=1970-01-01T00%3A00%3A00Z");
  const auto push = cloud.calls("POST", "/api/meetings");
  ASSERT_EQ(push.size(), 1u);
  EXPECT_FALSE(push[0].gzipped);  // plain, whatever the size
  EXPECT_EQ(push[0].raw.header("Content-Type"), "application/json");
  const auto body = nlohmann::json::parse(push[0].body);
  ASSERT_EQ(body["meetings"].size(), 2u);
  for (const auto& item : body["meetings"]) {
    EXPECT_EQ(item["updated_at"], kNowIso);
    // The path set above is in the stored record but goes out as null.
    EXPECT_TRUE(item["record"]["audio_mic_path"].is_null());
    EXPECT_EQ(item["record"]["id"], item["client_id"]);
  }
  // Keys ascending at every level, as sent.
  EXPECT_EQ(push[0].body.find(R"({"meetings":[{"client_id":)"), 0u);

  const MeetingSyncState st = state();
  ASSERT_EQ(st.size(), 2u);
  // An entry after a push: the time of the push, no deletion, and the fingerprint of what was
  // sent.
  EXPECT_EQ(st.at(a.id), (MeetingEntryState{kNowIso, std::nullopt, sig_of(a), false, false}));
  EXPECT_EQ(st.at(b.id).sig, sig_of(b));
  // The signature is written as an exact integer.
  const std::string file = *core::read_file(state_path());
  // A 64-bit value above 2^53 would lose its last digits if it passed through a double, and the
  // meeting would then look changed in the next cycle.
  EXPECT_NE(file.find(std::to_string(sig_of(a))), std::string::npos);

  // Forgets the first cycle's requests, so the count below belongs to the second one alone.
  cloud.server().clear_requests();
  ASSERT_TRUE(run(out->cursor));
  EXPECT_EQ(cloud.server().request_count(), 1u);  // the pull only

  // A new title pushes once; new audio paths alone do not.
  a.title = "A renamed";
  ASSERT_TRUE(store.save(a));
  out = run();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->pushed, 1u);
  a.audio_system_path = "/elsewhere/system.wav";
  ASSERT_TRUE(store.save(a));
  out = run();
  ASSERT_TRUE(out);
  // The save changed the file, but the fingerprint is the same as in the state.
  EXPECT_EQ(out->pushed, 0u);
}

TEST_F(MeetingsSyncTest, Pull404EndsTheCycleAndWritesNothing) {
  saved();
  // For the pull, 404 is not an error: the cycle ends with success, but before the push, although
  // a meeting is waiting.
  cloud.set_reply("GET", "/api/meetings", FakeResponse::json("{}", 404));
  auto out = run("1700000000");
  ASSERT_TRUE(out) << out.error().message;
  // 1700000000 seconds in ISO form. The cursor is converted even when the cycle stops early.
  EXPECT_EQ(out->cursor, "2023-11-14T22:13:20Z");
  // The counts are unsigned, so the sum is zero only if each of them is.
  EXPECT_EQ(out->pulled + out->pushed + out->deleted, 0u);
  EXPECT_FALSE(std::filesystem::exists(state_path()));
  EXPECT_TRUE(cloud.calls("POST", "/api/meetings").empty());
}

TEST_F(MeetingsSyncTest, PulledRowsApplyByTheirTimes) {
  Meeting local = saved("local");
  ASSERT_TRUE(run());  // entry updated_at = now
  // Both copies keep the id of local, so their rows compete with its state entry. Only the title
  // differs.
  Meeting newer = local, older = local;
  newer.title = "from the cloud";
  older.title = "stale";
  Meeting fresh;
  fresh.id = new_meeting_id();
  fresh.title = "new from the cloud";
  fresh.started_at = "2027-01-02T10:00:00Z";

  pull_answers(nlohmann::json::array({cloud_row(older, "2027-01-15T07:59:59Z")}));  // older than the entry
  auto out = run();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->pulled, 0u);
  EXPECT_EQ(store.load(local.id)->title, "local");
  // The record as the entry holds it, pulled back in its own second (this
  // computer's push): nothing to take.
  pull_answers(nlohmann::json::array({cloud_row(local, kNowIso)}));
  out = run();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->pulled + out->pushed, 0u);

  // The edit time decides whether the row is applied, while server_updated_at moves the cursor.
  // They are five seconds apart here so the test can tell which was used.
  nlohmann::json later = cloud_row(newer, "2027-01-16T00:00:00Z");
  later["server_updated_at"] = "2027-01-16T00:00:05Z";
  // Dated 2020, long before now, but there is no entry for this id to compare with, so the row is
  // taken.
  nlohmann::json added = cloud_row(fresh, "2020-01-01T00:00:00Z");
  pull_answers(nlohmann::json::array({later, added}));
  out = run();
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->pulled, 2u);
  // The latest server time among the rows, not that of the last row, which is from 2020.
  EXPECT_EQ(out->cursor, "2027-01-16T00:00:05Z");
  EXPECT_EQ(store.load(local.id)->title, "from the cloud");
  EXPECT_EQ(store.load(fresh.id)->title, "new from the cloud");
  // The entry takes over the row's own time, and the fingerprint of the pulled record. That
  // fingerprint is why the push step of the same cycle finds nothing to send.
  EXPECT_EQ(state().at(fresh.id), (MeetingEntryState{"2020-01-01T00:00:00Z", std::nullopt, sig_of(fresh), false, false}));
  EXPECT_EQ(out->pushed, 0u);  // what was pulled is not pushed back
}

// A record here that cannot be read was told as kept unchanged: a pulled
// copy does not replace it.
TEST_F(MeetingsSyncTest, APulledRowLeavesARecordThatCannotBeReadAsItIs) {
  // A new id with no state entry: by its time the row would be applied, so only the damaged file
  // can hold it back.
  Meeting theirs;
  theirs.id = new_meeting_id();
  theirs.title = "from the cloud";
  theirs.started_at = "2027-01-02T10:00:00Z";
  const auto file = store.folder(theirs.id).value() / "meeting.json";
  std::filesystem::create_directories(file.parent_path());
  // Breaks off inside the segments list, so the id can still be seen in the text but the JSON does
  // not parse.
  const std::string damaged = "{\"id\":\"" + theirs.id + "\",\"segments\":[";
  test::write_file(file, damaged);
  pull_answers(nlohmann::json::array({cloud_row(theirs, "2027-01-16T00:00:00Z")}));
  auto out = run();
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->pulled, 0u);
  EXPECT_EQ(test::read_file(file), damaged);
}

TEST_F(MeetingsSyncTest, DeletionsBothWays) {
  const Meeting kept = saved("kept"), gone_here = saved("gone here"), gone_there = saved("gone there");
  // Puts all three into the state. Without an entry, a missing folder would not be seen as a
  // deletion.
  ASSERT_TRUE(run());
  // Removed behind the program's back: the next cycle finds an entry without a folder and turns it
  // into a tombstone.
  std::filesystem::remove_all(*store.folder(gone_here.id));
  nlohmann::json row = cloud_row(gone_there, "2027-01-16T00:00:00Z");
  row["deleted_at"] = "2027-01-16T00:00:00Z";
  // A deletion for a meeting this computer never had. It must not add to the pulled count, which
  // stays at 1 for gone_there.
  nlohmann::json unknown = row;
  unknown["client_id"] = new_meeting_id();
  unknown["record"]["id"] = unknown["client_id"];
  pull_answers(nlohmann::json::array({row, unknown}));
  // Fails one DELETE only. The next one gets the normal answer.
  cloud.queue_reply("DELETE", "/api/meetings/", FakeResponse::json("{}", 500));

  auto out = run();
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->pulled, 1u);
  EXPECT_FALSE(std::filesystem::exists(*store.folder(gone_there.id)));
  EXPECT_TRUE(std::filesystem::exists(*store.folder(kept.id)));
  // Ascending id order: the first (500) keeps its tombstone.
  const std::string first = std::min(gone_here.id, gone_there.id), second = std::max(gone_here.id, gone_there.id);
  // The ids are new in each run, so either meeting can come first, hence the min and max above. A
  // deletion that came from the cloud is sent as a DELETE as well.
  EXPECT_EQ(delete_targets(), (std::vector<std::string>{"/api/meetings/" + first, "/api/meetings/" + second}));
  EXPECT_EQ(out->deleted, 1u);
  const MeetingSyncState st = state();
  // A failed DELETE does not fail the cycle. The tombstone stays, with a fingerprint of 0, so that
  // the next cycle can try again, while the confirmed one is dropped from the state.
  ASSERT_TRUE(st.contains(first));
  EXPECT_TRUE(st.at(first).deleted_at);
  EXPECT_EQ(st.at(first).sig, 0u);
  EXPECT_FALSE(st.contains(second));

  // The tombstone beats a cloud row for it, and is sent again.
  pull_answers(nlohmann::json::array({cloud_row(first == gone_here.id ? gone_here : gone_there, "2030-01-01T00:00:00Z")}));
  // The row is dated 2030, later than the tombstone, and still does not bring the meeting back.
  out = run();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->pulled, 0u);
  EXPECT_FALSE(std::filesystem::exists(*store.folder(first)));
  EXPECT_EQ(out->deleted, 1u);
  // The second try was confirmed, so the last tombstone is gone and only the meeting that still
  // exists has an entry.
  EXPECT_TRUE(state().size() == 1u && state().contains(kept.id));
}

TEST_F(MeetingsSyncTest, RowsThatWouldReachOtherFoldersAreSkipped) {
  const Meeting live = saved("recording now");
  ASSERT_TRUE(run());
  auto meeting_state = std::make_shared<MeetingState>();
  // A start has to be claimed before an id can count as the running meeting.
  ASSERT_EQ(meeting_state->lifecycle.begin_start().outcome, MeetingStartClaim::Outcome::Won);
  meeting_state->lifecycle.set_meeting_id(live.id);
  // Only this one option is taken over. Assigning the whole result would replace the fixed clock
  // from the constructor.
  options.live_meeting_id = meetings_sync_options_from_state(meeting_state).live_meeting_id;
  Meeting other;
  other.id = new_meeting_id();
  other.title = "other";
  std::vector<nlohmann::json> rows;
  // The record's id is set to the same text, so a mismatch between the two cannot be the reason
  // for the skip: the form of the id has to be.
  for (const std::string id : {"..\\x", "../x", "/tmp/x", "not-a-meeting-id"}) {
    nlohmann::json row = cloud_row(other, "2030-01-01T00:00:00Z");
    row["client_id"] = id;
    row["record"]["id"] = id;
    rows.push_back(row);
  }
  // Here both ids are well formed but differ, so the row and its record name two meetings.
  nlohmann::json mismatch = cloud_row(other, "2030-01-01T00:00:00Z");
  mismatch["client_id"] = new_meeting_id();
  rows.push_back(mismatch);
  // An overwrite and, below, a deletion of the meeting being recorded. Both are dated 2030, later
  // than its entry, so their times would let them through.
  Meeting overwrite = live;
  overwrite.title = "overwritten";
  rows.push_back(cloud_row(overwrite, "2030-01-01T00:00:00Z"));
  nlohmann::json remove = cloud_row(live, "2030-01-01T00:00:00Z");
  remove["deleted_at"] = "2030-01-01T00:00:01Z";
  // The latest server time of all the rows, and it sits on a row that is skipped.
  remove["server_updated_at"] = "2030-01-02T00:00:00Z";
  rows.push_back(remove);
  pull_answers(rows);

  auto out = run();
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->pulled, 0u);
  EXPECT_EQ(out->cursor, "2030-01-02T00:00:00Z");  // skipped rows still advance it
  EXPECT_EQ(store.load(live.id)->title, "recording now");
  std::vector<std::string> folders;
  for (const auto& e : std::filesystem::directory_iterator(store.root())) folders.push_back(e.path().filename());
  // One folder in the root means that neither the bad ids nor the mismatched row created anything
  // there.
  EXPECT_EQ(folders, std::vector<std::string>{live.id});
  // Where "../x", joined to the meetings folder, would have ended up.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "roaming" / "quelby" / "x"));
}

TEST_F(MeetingsSyncTest, AFailedListingFailsTheCycleBeforeAnyDelete) {
  saved("a");
  saved("b");
  ASSERT_TRUE(run());
  const auto root = store.root();
  // A plain file in place of the folder makes the listing fail. If that were taken for an empty
  // list, both meetings would look deleted and the cloud would be told so.
  std::filesystem::rename(root, dir_ / "moved");
  { std::ofstream(root) << "not a folder"; }
  const std::string before = *core::read_file(state_path());
  auto out = run();
  ASSERT_FALSE(out);
  EXPECT_TRUE(delete_targets().empty());
  // No tombstones were written either, so a later cycle has nothing wrong to send.
  EXPECT_EQ(*core::read_file(state_path()), before);
  // A record that cannot be read is still there: not taken as deleted.
  std::filesystem::remove(root);
  std::filesystem::rename(dir_ / "moved", root);
  // Whichever folder comes first will do, since both meetings are in the state.
  const auto first = std::filesystem::directory_iterator(root)->path();
  { std::ofstream(first / "meeting.json") << "{broken"; }
  out = run();
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->deleted, 0u);
  EXPECT_TRUE(delete_targets().empty());
}

TEST_F(MeetingsSyncTest, PushOutcomes) {
  const Meeting m = saved();
  // A 500 on the push is not fatal: the cycle returns success with nothing pushed. The 401 and the
  // dropped connection further down do end it with an error.
  cloud.queue_reply("POST", "/api/meetings", FakeResponse::json("{}", 500));
  auto out = run();
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->pushed, 0u);
  EXPECT_FALSE(state().contains(m.id));  // not recorded as synced
  EXPECT_EQ(cloud.calls("POST", "/api/meetings").size(), 1u);  // no retry
  // Because the meeting was not entered in the state, the next cycle finds it unsynced and sends
  // it again.
  out = run();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->pushed, 1u);

  for (const auto& [answer, error] : std::vector<std::pair<FakeResponse, std::string>>{
           {FakeResponse::json("{}", 401), "session_expired"}, {FakeResponse::of(Behaviour::Drop), "cloud_unreachable"}}) {
    // The title has to change in each round, or the fingerprint would match the state and there
    // would be no push to fail.
    Meeting changed = *store.load(m.id);
    changed.title += "!";
    ASSERT_TRUE(store.save(changed));
    const std::string before = *core::read_file(state_path());
    cloud.queue_reply("POST", "/api/meetings", answer);
    // The HTTP client sends again once on a fresh connection when a reused
    // one closes unanswered; that one is dropped too.
    if (answer.behaviour == Behaviour::Drop) cloud.queue_reply("POST", "/api/meetings", answer);
    out = run();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, error);
    // With the state untouched the change still counts as unsent and is not lost.
    EXPECT_EQ(*core::read_file(state_path()), before);
  }
}

// The push and the deletion as the cloud receives them.
TEST_F(MeetingsSyncTest, ThePushAndTheDeletionOnTheWire) {
  const Meeting gone = saved("gone");
  Meeting kept = saved("Caf\xc3\xa9 \"sync\"");
  kept.started_at = "2027-01-03T10:00:00Z";  // listed, and so pushed, first
  ASSERT_TRUE(store.save(kept));
  auto out = run();
  ASSERT_TRUE(out) << out.error().message;
  // The first cycle has pushed both meetings, so removing this folder leaves an entry that the
  // second cycle has to delete in the cloud.
  std::filesystem::remove_all(*store.folder(gone.id));
  out = run();
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(out->deleted, 1u);

  const auto push = cloud.calls("POST", "/api/meetings");
  // One push over both cycles: the second one had only the deletion to send.
  ASSERT_EQ(push.size(), 1u);
  // Host is left out because it carries the fake server's own address. The other headers are
  // compared in full, so an added one fails the test.
  const auto headers_of = [](const test::CapturedRequest& r) {
    std::vector<std::string> out;
    for (const auto& [name, value] : r.headers)
      if (name != "Host") out.push_back(name + ": " + value);
    return out;
  };
  const auto& sent = push[0].raw;
  EXPECT_EQ(sent.target, "/api/meetings");
  // There is no Content-Encoding among them, which confirms on the wire that the body is not
  // compressed.
  EXPECT_EQ(headers_of(sent), (std::vector<std::string>{"Accept: */*", "Accept-Encoding: deflate, gzip, br, zstd",
                                                        "Authorization: Bearer tok-1",
                                                        "Content-Length: " + std::to_string(sent.body.size()),
                                                        "Content-Type: application/json"}));
  // The expected body is put together as text, since comparing parsed JSON would hide a change in
  // key order or spacing. The title goes through dump() because it holds quotes to escape; the id
  // and the times need none.
  const auto item = [&](const Meeting& m) {
    return R"({"client_id":")" + m.id + R"(","record":)" + meeting_to_sync_value(m)->dump() + R"(,"started_at":")" +
           m.started_at + R"(","title":)" + nlohmann::json(m.title).dump() + R"(,"updated_at":")" + kNowIso + R"("})";
  };
  EXPECT_EQ(sent.body, R"({"meetings":[)" + item(kept) + "," + item(gone) + "]}");

  const auto deletes = cloud.calls("DELETE", "/api/meetings/");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].raw.target, "/api/meetings/" + gone.id);
  // The DELETE has no body, and so neither Content-Length nor Content-Type.
  EXPECT_EQ(headers_of(deletes[0].raw), (std::vector<std::string>{"Accept: */*", "Accept-Encoding: deflate, gzip, br, zstd",
                                                                  "Authorization: Bearer tok-1"}));
  EXPECT_EQ(deletes[0].raw.body, "");
}

TEST_F(MeetingsSyncTest, BadPullAnswersFailTheCycle) {
  saved();
  // In order: not an array, a row that is null, a key given twice, a null time, a missing time,
  // and text after the end of the array. One bad row is enough to refuse the whole answer.
  for (const std::string body : {"{}", "[null]", R"([{"client_id":"a","client_id":"b","updated_at":"x"}])",
                                 R"([{"client_id":"a","updated_at":null}])", R"([{"client_id":"a"}])", "[] x"}) {
    cloud.queue_reply("GET", "/api/meetings", FakeResponse::json(body));
    auto out = run();
    ASSERT_FALSE(out) << body;
    EXPECT_EQ(out.error().message, "error decoding response body") << body;
  }
  cloud.queue_reply("GET", "/api/meetings", FakeResponse::json("{}", 502));
  auto out = run();
  ASSERT_FALSE(out);
  // An HTTP error is reported with its status, unlike a body that cannot be decoded.
  EXPECT_EQ(out.error().message, "pull meetings failed: 502 Bad Gateway");
  // A meeting was waiting, but a failed pull stops the cycle before the push, so no state was ever
  // written.
  EXPECT_FALSE(std::filesystem::exists(state_path()));
}

TEST_F(MeetingsSyncTest, AMassDeletionFromTheCloudRemovesNoFolder) {
  std::vector<Meeting> all;
  for (int i = 0; i < 12; ++i) all.push_back(saved("m" + std::to_string(i)));
  ASSERT_TRUE(run());
  nlohmann::json rows = nlohmann::json::array();
  // Ten of the twelve meetings arrive as deleted, which is enough to trip the guard.
  for (int i = 0; i < 10; ++i) {
    rows.push_back(cloud_row(all[static_cast<std::size_t>(i)], "2027-01-16T00:00:00Z"));
    rows.back()["deleted_at"] = "2027-01-16T00:00:00Z";
    // One second after the edit time. This would become the cursor if the rows were accepted.
    rows.back()["server_updated_at"] = "2027-01-16T00:00:01Z";
  }
  pull_answers(rows);
  auto out = run("2027-01-01T00:00:00Z");
  ASSERT_TRUE(out) << out.error().message;
  // Moving the cursor on would skip the held rows for good, so it stays where it was.
  EXPECT_EQ(out->cursor, "2027-01-01T00:00:00Z");  // asked for again
  // Ten deletions held back, against the twelve meetings present here.
  EXPECT_EQ(out->guard_trips, (std::vector<notes::GuardTrip>{{"meetings", notes::GuardSide::Pull, 10, 12}}));
  for (const auto& m : all) EXPECT_TRUE(std::filesystem::exists(*store.folder(m.id))) << m.title;
  EXPECT_TRUE(delete_targets().empty());
  // Nine go, folders and all.
  rows.erase(rows.begin());
  // The row of all[0] has been taken out, which leaves nine deletions, just under what tripped the
  // guard before.
  pull_answers(rows);
  out = run("2027-01-01T00:00:00Z");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->guard_trips.empty());
  EXPECT_EQ(out->cursor, "2027-01-16T00:00:01Z");
  EXPECT_FALSE(std::filesystem::exists(*store.folder(all[1].id)));
  // No row names this meeting any more, so it stays while the other nine go.
  EXPECT_TRUE(std::filesystem::exists(*store.folder(all[0].id)));
}

TEST_F(MeetingsSyncTest, VanishedFoldersAreHeldButTheUsersDeletionsGo) {
  std::vector<Meeting> all;
  for (int i = 0; i < 13; ++i) all.push_back(saved("m" + std::to_string(i)));
  ASSERT_TRUE(run());
  // Ten folders gone from under the program, one deleted by the user.
  for (int i = 0; i < 10; ++i) std::filesystem::remove_all(*store.folder(all[static_cast<std::size_t>(i)].id));
  // Noted while the folder is still there. The note is what sets this deletion apart from the ten
  // folders that merely vanished.
  ASSERT_TRUE(meeting_sync_note_user_deletion(all[10].id, options));
  std::filesystem::remove_all(*store.folder(all[10].id));
  auto out = run();
  ASSERT_TRUE(out) << out.error().message;
  // The user's deletion is not among the ten. Two is what is left on disk: 13 - 10 - 1.
  EXPECT_EQ(out->guard_trips, (std::vector<notes::GuardTrip>{{"meetings", notes::GuardSide::Push, 10, 2}}));
  // The guard holds back the vanished ones only; the noted deletion goes out in the same cycle.
  EXPECT_EQ(delete_targets(), std::vector<std::string>{"/api/meetings/" + all[10].id});
  EXPECT_EQ(state().size(), 12u);  // ten held tombstones and the two left
  // Back in place, they are meetings again and nothing of them is deleted.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(store.save(all[static_cast<std::size_t>(i)]));
  out = run();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->guard_trips.empty());
  // Counted over both cycles, so this is still the one from before.
  EXPECT_EQ(delete_targets().size(), 1u);
  for (int i = 0; i < 10; ++i) {
    const auto& id = all[static_cast<std::size_t>(i)].id;
    ASSERT_TRUE(state().contains(id));
    // The tombstones are cleared, so no later cycle can send these deletions.
    EXPECT_FALSE(state().at(id).deleted_at);
  }
}

// Two computers (two meetings folders and state files) on one fake cloud
// that keeps the rows: a meeting B's cycle pulls while A deletes it is not
// pushed back, because B's state holds the pulled record's signature.
TEST(MeetingsTwoComputers, AMeetingPulledAroundItsDeletionIsNotPushedBack) {
  // No fixture here: it gives one folder and one state file through the environment, and this test
  // needs two of each in one process.
  test::TempDir dir;
  FakeCloud cloud;
  cloud.add_session("ada@example.com", "tok-1");
  cloud.keep_records();
  struct Computer {
    MeetingStore store;
    MeetingsSyncOptions options;
    std::string cursor;
  };
  const auto computer = [&](const std::string& name) {
    Computer c{MeetingStore(dir.path() / name / "meetings"), {}, {}};
    // Set for each computer, so that neither falls back on a state file they would share.
    c.options.state_path = dir.path() / name / "meeting_sync_state.json";
    return c;
  };
  Computer a = computer("a"), b = computer("b");
  const auto sync = [&](Computer& c) {
    auto out = meetings_cloud_sync(c.store, {*core::HttpClient::create(), cloud.base_url(), "tok-1"}, c.cursor,
                                   c.options);
    ASSERT_TRUE(out) << out.error().message;
    // Carries the cursor from one cycle to the next, as a running program would.
    c.cursor = out->cursor;
  };
  const auto live = [](const Computer& c) {
    std::set<std::string> ids;
    const auto listing = c.store.list();
    EXPECT_TRUE(listing) << listing.error().message;
    if (listing)
      for (const auto& m : listing->meetings) ids.insert(m.id);
    return ids;
  };
  const auto meeting = [](const std::string& title) {
    Meeting m;
    m.id = new_meeting_id();
    m.title = title;
    m.started_at = "2027-01-01T10:00:00Z";
    // One segment with a wall clock and one without, and some non-ASCII text: the fingerprint B
    // takes from the pulled record has to match what it later works out from its own saved copy.
    m.segments = {{"Hello there", "speaker_0", 0, 1500, "mic", std::nullopt, "2027-01-01T10:00:01Z", 1},
                  {"Grüße", "speaker_1", 1500, 2600, "system", std::nullopt, std::nullopt, 2}};
    m.speaker_map = {{"speaker_0", "Ada"}};
    m.transcript_lines = transcript_lines_of(m.segments);
    return m;
  };
  const Meeting kept = meeting("kept"), doomed = meeting("doomed");
  ASSERT_TRUE(a.store.save(kept));
  ASSERT_TRUE(a.store.save(doomed));
  // Both meetings have to be in the cloud before B pulls for the first time.
  sync(a);
  std::atomic<bool> armed{true};
  cloud.on_answered("GET", "/api/meetings", [&](const test::CloudRequest&) {
    // The sync(a) below sends the same GET and so calls this hook again. Clearing the flag in the
    // same step as testing it keeps the hook from running into itself.
    if (!armed.exchange(false)) return;
    // The pull of B has been answered with the doomed meeting in it, and only now does A delete
    // it, before B's cycle goes on.
    ASSERT_TRUE(meeting_sync_note_user_deletion(doomed.id, a.options));
    ASSERT_TRUE(a.store.remove(doomed.id));
    sync(a);
    // An entry leaves the state once its DELETE has succeeded, so its absence shows that the cloud
    // knows of the deletion before B continues.
    EXPECT_FALSE(meeting_sync_state_load(*a.options.state_path).contains(doomed.id)) << "the deletion was confirmed";
  });
  sync(b);
  // The rounds that follow are ordinary cycles without interference.
  cloud.on_answered("GET", "/api/meetings", {});
  // B needs a further pull to learn of the deletion. The second round would show the meeting on A
  // again if B had pushed it back.
  for (int round = 0; round < 2; ++round) {
    sync(a);
    sync(b);
  }
  const std::set<std::string> left = {kept.id};
  EXPECT_EQ(live(a), left);
  EXPECT_EQ(live(b), left);
  std::set<std::string> in_cloud;
  for (const auto& text : cloud.kept_rows("ada@example.com", "meetings")) {
    const auto row = nlohmann::json::parse(text);
    // The cloud keeps the rows of deleted meetings with deleted_at set, so only rows without it
    // count as present.
    if (row["deleted_at"].is_null()) in_cloud.insert(row["client_id"].get<std::string>());
  }
  EXPECT_EQ(in_cloud, left);
}

}  // namespace
}  // namespace quelby::meeting
