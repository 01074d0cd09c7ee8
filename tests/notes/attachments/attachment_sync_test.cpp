// The attachment records' sync cycle against the fake cloud service: the
// cursor, the merge, deletions under the guard, the push and what a failed
// cycle leaves.
#include "notes/attachments/attachment_sync.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "attachments_fixture.h"
#include "support/log_capture.h"

namespace quelby::notes {
namespace {

namespace fs = std::filesystem;
using test::Behaviour;
using test::FakeResponse;
using testing::attachment_record;

// Runs attachments_cloud_sync against the fake service and checks its exchanges: pulling changes
// since a cursor, sending deletions for tombstones and pushing local records. Tests seed a store,
// queue replies for the step in question, then read the outcome, the recorded requests and the
// file. A queued reply is used up by one request; otherwise the fake answers from the records it
// holds, which carry over between runs in the same test. Generated ids end in their number, so a
// cloud row can be matched to its local record at sight.
std::string uuid_n(int n) {
  std::string tail = std::to_string(n);
  return "5f0c1d2e-3a4b-4c5d-9e8f-" + std::string(12 - tail.size(), '0') + tail;
}

// Builds a row as the cloud would list it, with an id from the last four characters of the client
// id: uuid_n(4) gives "cloud-0004". Its sha256 is all "b" where attachment_record uses "a", so a
// row counts as different bytes unless a test aligns the two. It has no created_at, deleted_at or
// server_updated_at; tests add the last two where they matter.
nlohmann::json cloud_row(const std::string& client_id, const std::string& updated_at) {
  return {{"id", "cloud-" + client_id.substr(client_id.size() - 4)},
          {"client_id", client_id},
          {"owner_type", "note"},
          {"owner_client_id", "n1"},
          {"r2_key", "attachments/" + client_id},
          {"filename", "from-cloud.pdf"},
          {"mime", "application/pdf"},
          {"size_bytes", 7},
          {"sha256", std::string(64, 'b')},
          {"enc_algo", ""},
          {"status", "active"},
          {"updated_at", updated_at}};
}

class AttachmentSyncTest : public testing::AttachmentsFixture {
protected:
  // The cursor is an argument and not part of the store, so a test can repeat a cycle from any
  // point in time.
  core::Result<AttachmentSyncOutcome> run(std::string_view cursor) {
    return attachments_cloud_sync(folder, transfer().cloud, cursor);
  }
  void pull_answers(const nlohmann::json& rows) { service.queue_reply("pull", FakeResponse::json(rows.dump())); }
  nlohmann::json pushed(std::size_t call = 0) const {
    auto calls = service.calls("push");
    // With fewer pushes than asked for, the result is a JSON null, so a comparison fails instead
    // of reading past the end of the list.
    if (calls.size() <= call) return nullptr;
    return nlohmann::json::parse(calls[call].body);
  }
  // Builds live records numbered from 0 and deleted ones from 100, each deleted one with its
  // tombstone. None has an r2_key, so nothing is pushed unless the test sets one. The ids stay
  // distinct only up to 100 live records.
  AttachmentStore with_live(int live, int tombstones) {
    AttachmentStore s;
    for (int i = 0; i < live; ++i) s.attachments.push_back(attachment_record(uuid_n(i), "n1", "2025-01-01T00:00:00Z"));
    for (int i = 0; i < tombstones; ++i) {
      s.attachments.push_back(attachment_record(uuid_n(100 + i), "n1", "2025-01-01T00:00:00Z"));
      s.attachments.back().deleted_at = "2025-01-02T00:00:00Z";
      s.tombstones.push_back({uuid_n(100 + i), "2025-01-02T00:00:00Z"});
    }
    return s;
  }
};

TEST_F(AttachmentSyncTest, CursorForms) {
  // An empty cursor means the start of 1970, and digits are seconds since then: 86400 is one day,
  // hence January 2nd. A timestamp is passed on as it stands, with its plus sign encoded as %2B.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "since=1970-01-01T00%3A00%3A00Z"},
      {"86400", "since=1970-01-02T00%3A00%3A00Z"},
      {"2025-03-01T10:00:00+02:00", "since=2025-03-01T10%3A00%3A00%2B02%3A00"},
  };
  for (const auto& [cursor, query] : cases) {
    SCOPED_TRACE(cursor);
    auto out = run(cursor);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(service.calls("pull").back().raw.target, "/api/attachments?" + query);
  }
  // The service read the offset: a cursor it takes as a space fails its parse.
  EXPECT_EQ(service.calls("pull").back().raw.query.at("since"), "2025-03-01T10:00:00+02:00");
}

TEST_F(AttachmentSyncTest, AnEmptyPullStillSavesAndPushesWhatTheCursorCovers) {
  AttachmentStore s;
  s.attachments = {attachment_record(uuid_n(1), "n1", "2025-01-01T00:00:00Z"),
                   attachment_record(uuid_n(2), "n1", "2025-01-01T00:00:00Z"),
                   attachment_record(uuid_n(3), "n1", "2025-01-01T00:00:00Z"),
                   attachment_record(uuid_n(4), "n1", "2025-01-01T00:00:00Z"),
                   attachment_record(uuid_n(5), "n1", "2024-06-01T00:00:00Z")};
  for (auto& a : s.attachments) a.r2_key = "attachments/" + a.client_id;
  s.attachments[1].r2_key.reset();          // never uploaded
  s.attachments[2].status = "Active";       // not exactly "active"
  s.attachments[3].deleted_at = "2025-01-02T00:00:00Z";
  // The same moment written with an offset; the pushed body below carries it with a "Z".
  s.attachments[0].updated_at = "2025-01-01T00:00:00+00:00";
  seed(s);
  fs::remove(folder.store_path());
  seed(s);
  auto out = run("2024-12-31T00:00:00Z");
  ASSERT_TRUE(out) << out.error().message;
  // No rows came, so there is no later time to move the cursor to.
  EXPECT_EQ(out->new_cursor, "2024-12-31T00:00:00Z");
  EXPECT_EQ(out->pulled, 0u);
  // Only the first of the five passes: the others lack a key, have another status, are deleted or
  // predate the cursor.
  EXPECT_EQ(out->pushed, 1u);
  EXPECT_FALSE(out->clobber_guard_tripped);
  EXPECT_EQ(pushed(), nlohmann::json::parse(
                          R"({"attachments":[{"client_id":")" + uuid_n(1) + R"(","owner_type":"note",)"
                          R"("owner_client_id":"n1","r2_key":"attachments/)" + uuid_n(1) + R"(",)"
                          R"("filename":"report.pdf","mime":"application/pdf","size_bytes":5,"sha256":")" +
                          std::string(64, 'a') +
                          R"(","enc_algo":"none","enc_nonce":null,"status":"active","updated_at":"2025-01-01T00:00:00Z"}]})"));
  // An empty cursor pushes the older one too; the one the cloud now holds
  // as it is (the first push, pulled back) is not sent again.
  auto all = run("");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->pushed, 1u);
  EXPECT_EQ(pushed(1)["attachments"][0]["client_id"], uuid_n(5));
}

TEST_F(AttachmentSyncTest, MergesPulledRecords) {
  const std::string same = uuid_n(1), newer = uuid_n(2), revived = uuid_n(3), dies = uuid_n(4), fresh = uuid_n(5),
                    ghost = uuid_n(6), changed_bytes = uuid_n(7), mine = uuid_n(8);
  AttachmentStore s;
  s.attachments = {attachment_record(same, "n1", "2025-01-01T00:00:00Z"),
                   attachment_record(newer, "n1", "2025-01-01T00:00:00Z"),
                   attachment_record(revived, "n1", "2025-01-01T00:00:00Z"),
                   attachment_record(dies, "n1", "2025-01-01T00:00:00Z"),
                   attachment_record(changed_bytes, "n1", "2025-01-01T00:00:00Z"),
                   attachment_record(mine, "n1", "2025-01-20T00:00:00Z")};
  s.attachments[5].r2_key = "attachments/" + mine;  // uploaded here since the cursor
  s.attachments[2].deleted_at = "2025-01-02T00:00:00Z";
  s.tombstones.push_back({revived, "2025-01-02T00:00:00Z"});
  // No local record has this id, yet the deletion is still owed to the cloud.
  s.tombstones.push_back({uuid_n(99), "2025-01-02T00:00:00Z"});
  s.attachments[1].sha256 = std::string(64, 'b');  // the same bytes as the cloud's
  s.attachments[1].local_cache_path = cache_file(newer, "report.pdf", "x").string();
  s.attachments[3].local_cache_path = cache_file(dies, "report.pdf", "x").string();
  // The local hash is all "a" and the row's all "b", so this cached copy no longer matches the
  // cloud's file.
  s.attachments[4].local_cache_path = cache_file(changed_bytes, "report.pdf", "old bytes").string();
  seed(s);

  nlohmann::json rows = nlohmann::json::array({
      cloud_row(same, "2025-01-01T00:00:00Z"),
      cloud_row(newer, "2025-02-01T00:00:00Z"),
      cloud_row(revived, "2025-02-01T00:00:00Z"),
      cloud_row(dies, "2024-01-01T00:00:00Z"),
      cloud_row(fresh, "2025-02-03T00:00:00Z"),
      cloud_row(ghost, "2025-02-03T00:00:00Z"),
      cloud_row(changed_bytes, "2025-02-01T00:00:00Z"),
  });
  // The row's updated_at is older than the local record's, so this also shows that a cloud
  // deletion applies without having to be newer.
  rows[3]["deleted_at"] = "2025-02-02T00:00:00Z";
  // The latest time in the whole pull, and it stands in server_updated_at only.
  rows[3]["server_updated_at"] = "2025-02-05T00:00:00Z";
  rows[4]["filename"] = "..\\..\\x.pdf";
  rows[4]["r2_key"] = nullptr;
  // A deleted row for a record this computer never had.
  rows[5]["deleted_at"] = "2025-02-04T00:00:00Z";
  rows[1]["filename"] = "..";
  pull_answers(rows);

  auto out = run("2025-01-15T00:00:00Z");
  ASSERT_TRUE(out) << out.error().message;
  // Taken from the server_updated_at of the deleted row; the other rows reach only the 3rd and 4th
  // of February.
  EXPECT_EQ(out->new_cursor, "2025-02-05T00:00:00Z");
  EXPECT_EQ(out->pulled, 5u);  // newer, revived, dies, fresh, changed_bytes
  AttachmentStore after = stored();
  // Six were seeded and one is new. Existing records keep their places and the new one is
  // appended, which the indexes below rely on.
  ASSERT_EQ(after.attachments.size(), 7u);  // the ghost is not created

  // Same time: kept, only the missing cloud ids filled in.
  EXPECT_EQ(after.attachments[0].filename, "report.pdf");
  EXPECT_EQ(after.attachments[0].attachment_id, "cloud-0001");
  EXPECT_EQ(after.attachments[0].r2_key, "attachments/" + same);
  // Newer: overwritten; same bytes keep their cached copy.
  EXPECT_EQ(after.attachments[1].filename, "cloud-0002");  // ".." gives the cloud's id
  EXPECT_EQ(after.attachments[1].enc_algo, "none");
  EXPECT_EQ(after.attachments[1].updated_at, "2025-02-01T00:00:00Z");
  // The time of creation stays the local one even when the rest is overwritten.
  EXPECT_EQ(after.attachments[1].created_at, "2025-01-01T00:00:00Z");
  EXPECT_TRUE(after.attachments[1].local_cache_path);
  EXPECT_TRUE(fs::exists(folder.cache_root() / newer));
  // Revived: live again and its tombstone gone, so it is not deleted in the cloud.
  EXPECT_TRUE(after.attachments[2].live());
  // The pull is merged before deletions are sent; the other way round, the revived record would
  // have been deleted in the cloud.
  EXPECT_EQ(service.deleted_ids(), std::vector<std::string>{uuid_n(99)});
  // One tombstone went with the revival, the other because the cloud accepted its deletion.
  EXPECT_TRUE(after.tombstones.empty());
  // Deleted in the cloud: marked with its time, cache removed, times otherwise kept.
  EXPECT_EQ(after.attachments[3].deleted_at, "2025-02-02T00:00:00Z");
  EXPECT_EQ(after.attachments[3].updated_at, "2025-01-01T00:00:00Z");
  EXPECT_FALSE(fs::exists(folder.cache_root() / dies));
  // Other bytes: the stale cached copy is dropped.
  EXPECT_FALSE(after.attachments[4].local_cache_path);
  EXPECT_FALSE(fs::exists(folder.cache_root() / changed_bytes));
  // New: its name's last part, no r2 key, no cache.
  const LocalAttachment& n = after.attachments[6];
  EXPECT_EQ(n.client_id, fresh);
  EXPECT_EQ(n.filename, "x.pdf");
  // The row gives no created_at, so its updated_at stands in.
  EXPECT_EQ(n.created_at, "2025-02-03T00:00:00Z");
  EXPECT_EQ(n.attachment_id, "cloud-0005");
  EXPECT_FALSE(n.r2_key);
  EXPECT_FALSE(n.local_cache_path);
  // The pushed ones: live, active, with an r2 key, changed since the cursor,
  // but not those the pull left as the cloud's records (newer, revived,
  // changed_bytes): what the cloud holds is never sent back.
  std::vector<std::string> ids;
  // Kept in a local because pushed() returns a temporary, and before C++23 a range-for over a part
  // of it would outlive the whole.
  const nlohmann::json items = pushed()["attachments"];
  for (const auto& item : items) ids.push_back(item["client_id"]);
  // Changed on the 20th, after the cursor of the 15th. The unchanged record gained an r2 key from
  // the pull, but its time is still before the cursor.
  EXPECT_EQ(ids, (std::vector<std::string>{mine}));
}

TEST_F(AttachmentSyncTest, TheClobberStormGuard) {
  struct Case {
    int tombstones;
    int live;
    bool trips;
  };
  // These pin both edges of the rule. Ten tombstones trip it against 20 live rows but not against
  // 21, so they must come to at least half the live count. Nine do not trip it even with no live
  // rows at all.
  for (const Case c : {Case{10, 20, true}, Case{10, 21, false}, Case{9, 0, false}, Case{10, 0, true}}) {
    SCOPED_TRACE(std::to_string(c.tombstones) + " vs " + std::to_string(c.live));
    fs::remove_all(folder.dir);
    seed(with_live(c.live, c.tombstones));
    // Made anew for each case, so the count below covers one run only.
    test::LogCapture log;
    auto out = run("2030-01-01T00:00:00Z");
    // A tripped guard does not fail the cycle; it shows in the outcome and the log.
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->clobber_guard_tripped, c.trips);
    // Either all tombstones stay pending or all are sent and cleared; the guard does not send a
    // part of them.
    EXPECT_EQ(stored().tombstones.size(), c.trips ? static_cast<std::size_t>(c.tombstones) : 0u);
    const std::string warning = "[attachments-sync] clobber-storm guard tripped: " + std::to_string(c.tombstones) +
                                " pending tombstones vs " + std::to_string(c.live) + " live rows";
    EXPECT_EQ(log.count(warning), c.trips ? 1u : 0u);
  }
}

TEST_F(AttachmentSyncTest, DeletionsFallBackToOneByOneAndKeepTombstonesOnAnyFailure) {
  seed(with_live(5, 3));
  // A server error is not a missing endpoint, so the cycle does not try the single deletions and
  // leaves the tombstones for later.
  service.queue_reply("delete", FakeResponse::json("{}", 500));
  ASSERT_TRUE(run(""));
  EXPECT_EQ(stored().tombstones.size(), 3u);
  EXPECT_TRUE(service.calls("delete_one").empty());

  // From here the bulk endpoint is absent, which is what leads to one request for each id.
  service.set_bulk_delete_missing(true);
  service.queue_reply("delete_one", FakeResponse::json("{}", 200));
  service.queue_reply("delete_one", FakeResponse::json("{}", 404));
  service.queue_reply("delete_one", FakeResponse::json("{}", 500));
  ASSERT_TRUE(run(""));
  // One failure in three keeps all the tombstones, including the two whose deletions were answered
  // with 200 and 404.
  EXPECT_EQ(stored().tombstones.size(), 3u);
  ASSERT_EQ(service.calls("delete_one").size(), 3u);
  // The path names the client id, the only id a tombstone carries.
  EXPECT_EQ(service.calls("delete_one")[0].raw.target, "/api/attachments/" + uuid_n(100));

  // A 404 means that the record is already gone, so it counts as deleted; the remaining requests
  // get the fake's normal answer.
  service.queue_reply("delete_one", FakeResponse::json("{}", 404));
  ASSERT_TRUE(run(""));
  EXPECT_TRUE(stored().tombstones.empty());
  // The bulk body names every tombstone, gzip or not.
  auto bulk = service.calls("delete");
  EXPECT_EQ(nlohmann::json::parse(bulk.back().body)["ids"],
            nlohmann::json({uuid_n(100), uuid_n(101), uuid_n(102)}));
}

TEST_F(AttachmentSyncTest, AFailedCycleLeavesTheFileAsItWas) {
  AttachmentStore s = with_live(2, 1);
  // Without an r2 key the live records would not be pushed, and the replies queued for the push
  // would never be used.
  for (auto& a : s.attachments) a.r2_key = "k";
  seed(s);
  const std::string before = disk();
  struct Case {
    std::string step;
    FakeResponse reply;
    std::string error;
  };
  // A 401 gives the same code in either step, while other statuses name the step and the status.
  // An incomplete record and a body that is not a list both count as undecodable.
  const std::vector<Case> cases = {
      {"pull", FakeResponse::json("{}", 401), "session_expired"},
      {"pull", FakeResponse::json("{}", 500), "pull attachments failed: 500 Internal Server Error"},
      {"pull", FakeResponse::of(Behaviour::Drop), "cloud_unreachable"},
      {"pull", FakeResponse::json(R"([{"id":"x"}])"), "error decoding response body"},
      {"pull", FakeResponse::json(R"({"not":"a list"})"), "error decoding response body"},
      {"push", FakeResponse::json("{}", 401), "session_expired"},
      {"push", FakeResponse::json("{}", 422), "push attachments failed: 422 Unprocessable Entity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The pull brings a change that a failed cycle must not keep.
    if (c.step == "push") pull_answers(nlohmann::json::array({cloud_row(uuid_n(50), "2025-02-01T00:00:00Z")}));
    service.queue_reply(c.step, c.reply);
    auto out = run("");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, c.error);
    // In the push cases a row was pulled and the deletion sent before the failure, and still none
    // of that may show in the file.
    EXPECT_EQ(disk(), before);
  }
  // The deletion the failed cycles sent stays pending: the next cycle sends it again.
  EXPECT_EQ(stored().tombstones.size(), 1u);
}

TEST_F(AttachmentSyncTest, UnreadableRecordsFailThePull) {
  // Each body has one fault: a negative size, a fractional size, a null size, a repeated "id" key,
  // and no updated_at. A single bad record fails the whole pull, so the cursor cannot move past a
  // record that was not read.
  const std::vector<std::string> bodies = {
      R"([{"id":"a","client_id":"c","owner_type":"note","owner_client_id":"n","filename":"f","mime":"m","updated_at":"t","size_bytes":-1}])",
      R"([{"id":"a","client_id":"c","owner_type":"note","owner_client_id":"n","filename":"f","mime":"m","updated_at":"t","size_bytes":1.5}])",
      R"([{"id":"a","client_id":"c","owner_type":"note","owner_client_id":"n","filename":"f","mime":"m","updated_at":"t","size_bytes":null}])",
      R"([{"id":"a","id":"b","client_id":"c","owner_type":"note","owner_client_id":"n","filename":"f","mime":"m","updated_at":"t"}])",
      R"([{"id":"a","client_id":"c","owner_type":"note","owner_client_id":"n","filename":"f","mime":"m"}])",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    service.queue_reply("pull", FakeResponse::json(body));
    auto out = run("");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "error decoding response body");
  }
}

TEST_F(AttachmentSyncTest, APushFailingOnceIsSentAgainPlain) {
  // Forty records make a body that goes out gzipped on the first attempt.
  AttachmentStore s = with_live(40, 0);
  for (auto& a : s.attachments) a.r2_key = "attachments/" + a.client_id;
  seed(s);
  // Only the first attempt meets this reply; the second gets the fake's normal answer.
  service.queue_reply("push", FakeResponse::json("{}", 503));
  auto out = run("");
  ASSERT_TRUE(out) << out.error().message;
  // The records are counted once, not once for each attempt.
  EXPECT_EQ(out->pushed, 40u);
  auto calls = service.calls("push");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].gzipped);
  EXPECT_FALSE(calls[1].gzipped);
  EXPECT_EQ(service.records().size(), 40u);
}

TEST_F(AttachmentSyncTest, TwoComputersSeeTheSameAttachments) {
  // One uploads; the other pulls the record and downloads the file.
  const test::TempDir other_dir;
  // A second store and cache in a folder of its own; the two computers share nothing but the cloud
  // service.
  const AttachmentsFolder other = attachments_folder(other_dir.path() / "attachments");
  const fs::path picked = dir.path() / "plan.md";
  ASSERT_TRUE(core::write_file_atomic(picked, "# plan"));
  auto uploaded = attachment_upload(transfer(), "note", "n1", picked);
  ASSERT_TRUE(uploaded) << uploaded.error().message;
  // The uploader's cycle comes first, so that anything it has to push is in the cloud before the
  // other computer pulls.
  auto first = attachments_cloud_sync(folder, transfer().cloud, "");
  ASSERT_TRUE(first) << first.error().message;
  // The empty cursor asks for everything since 1970, as on a computer that has never synced.
  auto second = attachments_cloud_sync(other, transfer().cloud, "");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_GE(second->pulled, 1u);
  auto listed = attachments_list_for_owner(other, "note", "n1");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].client_id, uploaded->client_id);
  // The other computer needs the cloud's id as well, since downloads are requested by it.
  EXPECT_EQ(listed[0].attachment_id, uploaded->attachment_id);
}

}  // namespace
}  // namespace quelby::notes
