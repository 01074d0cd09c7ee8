/*
 * Ties a temporary attachments folder to a fake cloud and storage, so that tests run real
 * transfers and then look at either side. The constructor registers the session whose token
 * transfer() sends by default, which is why a plain transfer is accepted. Seeding and loading take
 * the folder's lock, while disk() reads the store's raw text without it.
 */
#pragma once
// An attachments folder of its own, records made to order, and the fake
// cloud service with its object storage.
#include <gtest/gtest.h>

#include <string>

#include "core/fs.h"
#include "core/http.h"
#include "core/ids.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_cloud_attachments.h"
#include "fakes/fake_storage.h"
#include "notes/attachments/attachment_upload.h"
#include "support/store_reports.h"
#include "support/test_support.h"

namespace quelby::notes::testing {

// Builds an active record as if created and not changed since. The digest has a valid length but
// belongs to no real content, and the cloud's id and storage key are left unset.
inline LocalAttachment attachment_record(std::string client_id, std::string owner, std::string created_at) {
  LocalAttachment a;
  a.client_id = std::move(client_id);
  a.owner_type = "note";
  a.owner_client_id = std::move(owner);
  a.filename = "report.pdf";
  a.mime = "application/pdf";
  a.size_bytes = 5;
  a.sha256 = std::string(64, 'a');
  a.status = "active";
  a.enc_algo = "none";
  // Copied here and moved on the next line; in the other order created_at would be left with a
  // moved-from string.
  a.created_at = created_at;
  a.updated_at = std::move(created_at);
  return a;
}

class AttachmentsFixture : public ::testing::Test {
protected:
  AttachmentsFixture() { cloud.add_session("ada@example.com", "tok-1"); }

  void seed(const AttachmentStore& store) {
    auto lock = attachments_lock(folder);
    ASSERT_TRUE(lock.attachments_store_save(store));
  }
  AttachmentStore stored() {
    auto lock = attachments_lock(folder);
    return lock.attachments_store_load();
  }
  // Empty text can mean a missing or unreadable file as well as an empty one.
  std::string disk() const {
    auto text = core::read_file(folder.store_path());
    return text ? *text : std::string();
  }
  // Pass another token to act as a session that the constructor did not register.
  AttachmentTransfer transfer(std::string token = "tok-1") const {
    return AttachmentTransfer{CloudSyncEndpoint{*core::HttpClient::create(), cloud.base_url(), std::move(token)},
                              folder, std::nullopt};
  }
  // A cached copy of `client_id` named `name`, as a download leaves it.
  std::filesystem::path cache_file(const std::string& client_id, const std::string& name, const std::string& bytes) {
    auto path = attachment_cache_write(folder, client_id, name, bytes);
    EXPECT_TRUE(path) << path.error().message;
    return path ? *path : std::filesystem::path();
  }

  // Declaration order matters: the folder's path is made from dir, and the service is built on the
  // cloud and storage declared before it.
  test::TempDir dir;
  AttachmentsFolder folder = attachments_folder(dir.path() / "attachments");
  test::FakeCloud cloud;
  test::FakeStorage storage;
  test::FakeCloudAttachments service{cloud, storage};
};

}  // namespace quelby::notes::testing
