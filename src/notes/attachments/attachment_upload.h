#pragma once
// Attaching a local file to a note or card: size and type checks, presign
// with the cloud service, PUT to the object storage address it hands out
// (a separate client, no Authorization), complete, a copy in the cache and
// the new record in attachments.json. Nothing is retried or undone.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/result.h"
#include "notes/attachments/attachment_store.h"
#include "notes/sync/cloud_sync_protocol.h"

namespace quelby::notes {

// Decimal: 5,000,000 bytes is taken, one more is "file_too_large".
inline constexpr std::size_t kAttachmentMaxBytes = 5'000'000;

// The MIME type of an extension (ASCII case ignored) from the fixed table
// of attachable types; none for any other, empty or ill-formed one.
std::optional<std::string_view> attachment_mime_for_extension(std::string_view extension);
// Types of the table, and any "text/" type.
bool attachment_mime_allowed(std::string_view mime);
// The text after the last "." of a file name, unless that dot is its first
// character; none without one.
std::optional<std::string_view> attachment_file_extension(std::string_view file_name);

// The path's last component when it is valid UTF-8 and not empty, else
// "attachment".
std::string attachment_upload_file_name(const std::filesystem::path& path);

// What the file requests of one attachment operation go through.
struct AttachmentTransfer {
  CloudSyncEndpoint cloud;  // presign, complete, download addresses
  AttachmentsFolder folder;
  // For the object storage addresses; unset: a fresh client with default
  // settings (30 s per request).
  std::optional<core::HttpClient> storage;
};

// The storage client of `transfer`.
core::Result<core::HttpClient> attachment_storage_client(const AttachmentTransfer& transfer);

// The new record, or a code ("upload_failed", "file_too_large",
// "mime_not_allowed", "cloud_unreachable", "session_expired",
// "storage_unavailable") or the failed save's message.
core::Result<LocalAttachment> attachment_upload(const AttachmentTransfer& transfer, std::string_view owner_type,
                                                std::string_view owner_client_id, const std::filesystem::path& path);

}  // namespace quelby::notes
