#pragma once
// One cloud sync cycle of the attachment records (the files move through
// the upload and the download): pull since the cursor, merge, deletions
// under the clobber-storm guard (bulk, then one by one when the bulk
// endpoint is missing), push of the active records changed since the
// cursor that the cloud does not hold as they are (the store's
// cloud_versions: a record taken from a pull is never sent back), save. The attachments lock is held for the whole cycle, its
// requests included; a failed cycle saves nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/record.h"
#include "core/result.h"
#include "notes/attachments/attachment_store.h"
#include "notes/sync/cloud_sync_protocol.h"
#include "notes/sync/sync_guard.h"

namespace quelby::notes {

// A pulled attachment record.
struct ApiAttachment {
  std::string id;
  std::string client_id;
  std::string owner_type;
  std::string owner_client_id;
  std::optional<std::string> r2_key;
  std::string filename;
  std::string mime;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::string enc_algo;
  std::string status;
  std::string updated_at;
  std::string server_updated_at;
  std::optional<std::string> deleted_at;
};

inline auto record_fields(core::RecordTag<ApiAttachment>) {
  using A = ApiAttachment;
  return core::record_table<A>(
      "ApiAttachment", core::field("id", &A::id).required(), core::field("client_id", &A::client_id).required(),
      core::field("owner_type", &A::owner_type).required(),
      core::field("owner_client_id", &A::owner_client_id).required(), core::field("r2_key", &A::r2_key),
      core::field("filename", &A::filename).required(), core::field("mime", &A::mime).required(),
      core::field("size_bytes", &A::size_bytes), core::field("sha256", &A::sha256),
      core::field("enc_algo", &A::enc_algo), core::field("status", &A::status),
      core::field("updated_at", &A::updated_at).required(), core::field("server_updated_at", &A::server_updated_at),
      core::field("deleted_at", &A::deleted_at));
}

struct AttachmentSyncOutcome {
  std::string new_cursor;
  std::uint64_t pulled = 0;
  std::uint64_t pushed = 0;
  bool clobber_guard_tripped = false;
  // Every guard that held deletions back this cycle, push and pull.
  std::vector<GuardTrip> guard_trips = {};
};

// The object pushed for one local record.
nlohmann::json attachment_push_item(const LocalAttachment& record);

// Merges pulled records into `store`, in order; answers how many records
// were inserted, overwritten or marked deleted, and notes in the store's
// cloud_versions the records left as their row. A changed sha256 drops the
// record's cached copy, a record that comes back loses its tombstones, and
// a remote deletion removes the cached copy (none is applied without
// `apply_deletions`, while the pull guard refuses them).
std::uint64_t attachments_merge_pulled(const AttachmentsFolder& folder, AttachmentStore& store,
                                       const std::vector<ApiAttachment>& rows, bool apply_deletions = true);

// One cycle against `to` with the stored attachments_last_sync_at; on
// success the caller stores new_cursor. Errors: "cloud_unreachable",
// "session_expired", "pull attachments failed: <status>", "push attachments
// failed: <status>", the body's decoding error, or the failed save's.
core::Result<AttachmentSyncOutcome> attachments_cloud_sync(const AttachmentsFolder& folder,
                                                           const CloudSyncEndpoint& to, std::string_view cursor);

}  // namespace quelby::notes
