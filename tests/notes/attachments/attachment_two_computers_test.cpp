// Two computers of one account (two attachments folders) on one fake cloud
// service that keeps the records: an attachment B's first cycle pulls while
// A deletes it is never pushed back by B, so A's deletion stands on both
// computers and in the cloud.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>

#include "attachments_fixture.h"
#include "notes/attachments/attachment_sync.h"

namespace quelby::notes {
namespace {

using Ids = std::set<std::string>;

class AttachmentsTwoComputers : public ::testing::Test {
protected:
  AttachmentsTwoComputers() { cloud.add_session("ada@example.com", "tok-1"); }

  AttachmentTransfer transfer(const AttachmentsFolder& folder) const {
    return AttachmentTransfer{CloudSyncEndpoint{*core::HttpClient::create(), cloud.base_url(), "tok-1"}, folder,
                              std::nullopt};
  }
  std::string upload(const AttachmentsFolder& folder, const std::string& name) {
    const auto path = dir.path() / name;
    EXPECT_TRUE(core::write_file_atomic(path, "the bytes of " + name));
    auto record = attachment_upload(transfer(folder), "note", "n1", path);
    EXPECT_TRUE(record) << record.error().message;
    return record ? record->client_id : std::string();
  }
  void sync(const AttachmentsFolder& folder, std::string& cursor) {
    auto out = attachments_cloud_sync(folder, transfer(folder).cloud, cursor);
    ASSERT_TRUE(out) << out.error().message;
    cursor = out->new_cursor;
  }
  static Ids live(const AttachmentsFolder& folder) {
    Ids out;
    auto lock = attachments_lock(folder);
    for (const auto& a : lock.attachments_store_load().attachments)
      if (a.live()) out.insert(a.client_id);
    return out;
  }
  Ids cloud_live() const {
    Ids out;
    for (const auto& r : service.records())
      if (!r.contains("deleted_at") || r["deleted_at"].is_null()) out.insert(r["client_id"].get<std::string>());
    return out;
  }

  test::TempDir dir;
  AttachmentsFolder a = attachments_folder(dir.path() / "a");
  AttachmentsFolder b = attachments_folder(dir.path() / "b");
  std::string a_cursor, b_cursor;
  test::FakeCloud cloud;
  test::FakeStorage storage;
  test::FakeCloudAttachments service{cloud, storage};
};

// B signs in and pulls everything; before its push goes out A deletes one
// attachment and the cloud confirms it.
TEST_F(AttachmentsTwoComputers, AnAttachmentPulledAroundItsDeletionIsNotPushedBack) {
  const std::string kept = upload(a, "kept.md");
  const std::string doomed = upload(a, "doomed.md");
  sync(a, a_cursor);
  std::atomic<bool> armed{true};
  service.on_answered("pull", [&](const test::CloudRequest&) {
    if (!armed.exchange(false)) return;
    ASSERT_TRUE(attachment_tombstone(a, doomed));
    sync(a, a_cursor);
    auto lock = attachments_lock(a);
    EXPECT_TRUE(lock.attachments_store_load().tombstones.empty()) << "the deletion was confirmed";
  });
  sync(b, b_cursor);
  service.on_answered("pull", {});
  for (int round = 0; round < 2; ++round) {
    sync(a, a_cursor);
    sync(b, b_cursor);
  }
  const Ids left = {kept};
  EXPECT_EQ(live(a), left);
  EXPECT_EQ(live(b), left);
  EXPECT_EQ(cloud_live(), left);
}

}  // namespace
}  // namespace quelby::notes
