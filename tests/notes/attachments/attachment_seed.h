#pragma once
// A live attachment record put straight into attachments.json, for tests of
// what removes an owner's attachments.
#include <gtest/gtest.h>

#include <string>

#include "notes/attachments/attachment_store.h"

namespace quelby::test {

// `client_id` must be a lower-case UUID (the only form that names a cache
// folder).
inline void seed_attachment(const notes::AttachmentsFolder& folder, const std::string& client_id,
                            const std::string& owner_type, const std::string& owner_id) {
  auto lock = notes::attachments_lock(folder);
  auto store = lock.attachments_store_load();
  notes::LocalAttachment a;
  a.client_id = client_id;
  a.owner_type = owner_type;
  a.owner_client_id = owner_id;
  a.filename = "a.txt";
  a.status = "active";
  a.created_at = a.updated_at = "2026-01-01T00:00:00Z";
  store.attachments.push_back(a);
  ASSERT_TRUE(lock.attachments_store_save(store));
}

}  // namespace quelby::test
