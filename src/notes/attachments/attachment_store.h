#pragma once
// The attachments of notes and cards: their records in attachments.json
// (records and tombstones, read and written whole) and the local cache of
// their files, one folder per attachment under attachment-cache. Every
// load-change-save holds the attachments lock (one per attachments.json,
// process-wide).
//
// A file that cannot be used (invalid JSON, a repeated key, a record that
// lacks a required field) loads as an empty store and is moved aside as
// "attachments.json.corrupt-<UTC time>" (logged) before the next save
// writes in its place; one that could not be read at all is never written
// over. The store last read or saved is kept with the file's identity, so a
// load of the unchanged file parses nothing.
//
// Attachment ids come from the front end and the cloud: only a lower-case
// UUID names a cache folder, so no id reaches outside attachment-cache.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cloud_versions.h"
#include "core/json_io.h"
#include "core/record.h"
#include "core/result.h"

namespace quelby::notes {

// One attachment. Optional texts are written as null when absent, except
// deleted_at, whose key is left out.
struct LocalAttachment {
  std::string client_id;
  std::string owner_type;  // "note" or "card"
  std::string owner_client_id;
  std::string filename;
  std::string mime;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::string status;
  std::string enc_algo;
  std::optional<std::string> attachment_id;
  std::optional<std::string> r2_key;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
  std::optional<std::string> local_cache_path;

  bool live() const { return !deleted_at; }
};

// A local deletion the cloud has not been told of yet.
struct AttachmentTombstone {
  std::string client_id;
  std::string deleted_at;
  // Made by a removal of the user's here; the sync's guard never holds it.
  bool by_user = false;
};

struct AttachmentStore {
  std::vector<LocalAttachment> attachments;
  std::vector<AttachmentTombstone> tombstones;
  // What the cloud holds of the records (kind "attachment"; the sync keeps it).
  std::vector<core::CloudVersion> cloud_versions = {};
};

inline auto record_fields(core::RecordTag<LocalAttachment>) {
  using A = LocalAttachment;
  return core::record_table<A>(
      "LocalAttachment", core::field("client_id", &A::client_id).required(),
      core::field("owner_type", &A::owner_type).required(),
      core::field("owner_client_id", &A::owner_client_id).required(),
      core::field("filename", &A::filename).required(), core::field("mime", &A::mime).required(),
      core::field("size_bytes", &A::size_bytes).required(), core::field("sha256", &A::sha256).required(),
      core::field("status", &A::status).required(), core::field("enc_algo", &A::enc_algo).required(),
      core::field("attachment_id", &A::attachment_id), core::field("r2_key", &A::r2_key),
      core::field("created_at", &A::created_at).required(), core::field("updated_at", &A::updated_at).required(),
      core::field("deleted_at", &A::deleted_at).omit_empty(), core::field("local_cache_path", &A::local_cache_path));
}

inline auto record_fields(core::RecordTag<AttachmentTombstone>) {
  return core::record_table<AttachmentTombstone>(
      "AttachmentTombstone", core::field("client_id", &AttachmentTombstone::client_id).required(),
      core::field("deleted_at", &AttachmentTombstone::deleted_at).required(),
      core::field("by_user", &AttachmentTombstone::by_user).omit_empty());
}

inline auto record_fields(core::RecordTag<AttachmentStore>) {
  return core::record_table<AttachmentStore>("AttachmentStore",
                                             core::field("attachments", &AttachmentStore::attachments),
                                             core::field("tombstones", &AttachmentStore::tombstones),
                                             core::field("cloud_versions", &AttachmentStore::cloud_versions).omit_empty());
}

// The error codes of the attachment operations, each the whole error text.
inline constexpr std::string_view kAttachmentNotFound = "not_found";
inline constexpr std::string_view kAttachmentNotReady = "not_ready";
inline constexpr std::string_view kUploadFailed = "upload_failed";
inline constexpr std::string_view kDownloadFailed = "download_failed";
inline constexpr std::string_view kOpenFailed = "open_failed";
inline constexpr std::string_view kFileTooLarge = "file_too_large";
inline constexpr std::string_view kMimeNotAllowed = "mime_not_allowed";
inline constexpr std::string_view kStorageUnavailable = "storage_unavailable";

// The error of a code.
core::Error attachment_error(std::string_view code);

// QUELBY_ATTACHMENTS_DIR when set and not blank (used as it stands), else
// the configuration folder, else "."; decided anew on every call.
std::filesystem::path attachments_dir();

// Where one set of attachments lives.
struct AttachmentsFolder {
  std::filesystem::path dir;  // absolute

  std::filesystem::path store_path() const { return dir / "attachments.json"; }
  std::filesystem::path cache_root() const { return dir / "attachment-cache"; }
};

// attachments_dir(), made absolute.
AttachmentsFolder attachments_folder();
AttachmentsFolder attachments_folder(std::filesystem::path dir);

// The current UTC time, "%Y-%m-%dT%H:%M:%SZ".
std::string attachment_time_now();

struct AttachmentsSlot;

// The held attachments lock and the store's load and save. Hold it from
// before a load until after the save that follows; it is not re-entrant.
// Each attachments.json has its own process-wide lock.
class AttachmentsLock {
public:
  AttachmentsLock(AttachmentsLock&&) noexcept = default;
  AttachmentsLock& operator=(AttachmentsLock&&) noexcept = default;

  // Never fails: a missing or unusable file gives the empty store. The
  // first load of a folder in a process clears the cached files'
  // temporaries a killed run left.
  AttachmentStore attachments_store_load();
  // The same, failing with the file's error when it is there but could not
  // be read or used (a change must not act on the empty stand-in).
  core::Result<AttachmentStore> attachments_store_load_checked();
  // The same without a copy; valid until the next save or release.
  const AttachmentStore& attachments_store_view();
  // Creates the folder, writes attachments.json.tmp and renames it over
  // attachments.json; on failure the previous file stays.
  core::Status attachments_store_save(const AttachmentStore& store);

private:
  friend AttachmentsLock attachments_lock(const AttachmentsFolder& folder);
  AttachmentsLock(std::unique_lock<std::mutex> lock, AttachmentsFolder folder, AttachmentsSlot& slot)
      : lock_(std::move(lock)), folder_(std::move(folder)), slot_(&slot) {}
  std::unique_lock<std::mutex> lock_;
  AttachmentsFolder folder_;
  AttachmentsSlot* slot_;
};

// Waits for the folder's process-wide attachments lock.
AttachmentsLock attachments_lock(const AttachmentsFolder& folder);

// The live records of one owner (both fields compared exactly), newest
// created_at first (byte-wise, stable).
std::vector<LocalAttachment> attachments_list_for_owner(const AttachmentsFolder& folder, std::string_view owner_type,
                                                        std::string_view owner_client_id);

// Deletes one live attachment: deleted_at = updated_at = now, one tombstone,
// saved, then its cache folder removed. An id without a live record saves
// nothing; a deleted record's cache folder is still removed. A store file
// that cannot be read, and a failed save, are returned and the cache stays.
core::Status attachment_tombstone(const AttachmentsFolder& folder, std::string_view client_id);

// Deletes every live attachment of a deleted note ("note") or card
// ("card"); nothing is saved when there is none. Failures are dropped.
void attachments_delete_for_owner(const AttachmentsFolder& folder, std::string_view owner_type,
                                  std::string_view owner_client_id);

// A 36-character lower-case UUID: the only form that names a cache folder.
bool attachment_client_id_valid(std::string_view client_id);

// <folder>/attachment-cache/<client_id>; Invalid for any other id form.
core::Result<std::filesystem::path> attachment_cache_dir(const AttachmentsFolder& folder, std::string_view client_id);

// Writes `bytes` as `file_name` (one plain component) in the attachment's
// cache folder by way of "." + file_name + ".tmp"; the final path.
core::Result<std::filesystem::path> attachment_cache_write(const AttachmentsFolder& folder,
                                                           std::string_view client_id, std::string_view file_name,
                                                           std::string_view bytes);

// Removes the attachment's cache folder with its contents; ignores failures
// and ids of another form.
void attachment_cache_file_remove(const AttachmentsFolder& folder, std::string_view client_id);

// The part of `name` after its last "/" or "\", trimmed; none when that is
// empty, "." or "..", or when it holds ":" (an alternate data stream on
// Windows) or a NUL, or is a Windows device name (CON, NUL, COM1, ...,
// also with an extension).
std::optional<std::string> attachment_safe_file_name(std::string_view name);

// The record's local_cache_path when it names an existing file directly
// inside the attachment's own cache folder; none otherwise.
std::optional<std::filesystem::path> attachment_cached_file(const AttachmentsFolder& folder,
                                                            const LocalAttachment& record);

// One record as compact JSON, the keys in file order; a list as an array.
std::string attachments_to_json(const LocalAttachment& record);
std::string attachments_to_json(const std::vector<LocalAttachment>& records);

}  // namespace quelby::notes
