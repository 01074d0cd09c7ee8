#pragma once
// An attachment's file on disk: fetched into the cache on demand (once
// cached, no request), then opened with its default application, named, or
// copied into a folder the user chose.
#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "notes/attachments/attachment_upload.h"

namespace quelby::host {
class FileManager;
}

namespace quelby::notes {

// The cached file of the live record `client_id`, fetched first when the
// cache holds none: "not_found", "not_ready", "session_expired",
// "cloud_unreachable", "download_failed", or the failed save's message. The
// download stops past the record's size_bytes.
core::Result<std::filesystem::path> attachment_download_to_cache(const AttachmentTransfer& transfer,
                                                                 std::string_view client_id);

// Hands the cached file to its default application: one path argument, no
// command interpreter. Only the attachable types open; anything else (an
// .exe, a .lnk) answers "open_failed", as does a refused start.
core::Status attachment_open(const AttachmentTransfer& transfer, std::string_view client_id,
                             host::FileManager& files);

// Copies the cached file into `dir` under the record's file name (its last
// component; "attachment" when that gives none), replacing a file of that
// name; the copy's path, or "download_failed".
core::Result<std::filesystem::path> attachment_download_to(const AttachmentTransfer& transfer,
                                                           std::string_view client_id,
                                                           const std::filesystem::path& dir);

}  // namespace quelby::notes
