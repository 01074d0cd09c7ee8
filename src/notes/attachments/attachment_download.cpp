/*
 * Brings an attachment's bytes from the cloud into the cache, and from there to the program that
 * opens it or to a chosen folder. Both opening and copying start with
 * attachment_download_to_cache, which looks up the live record, returns the cached file if there
 * is one, and otherwise asks the cloud for an address, fetches the bytes and writes them to the
 * cache. The attachments lock is held for short reads and the final update, never across network
 * traffic, so the store is loaded again after a download.
 */
#include "notes/attachments/attachment_download.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "core/fs.h"
#include "core/json_strict.h"
#include "host/file_manager.h"

namespace quelby::notes {

namespace fs = std::filesystem;

namespace {

struct DownloadAddress {
  std::string url;
};

// `url` is required, so an answer without it fails to read as a record and ends as
// kDownloadFailed.
inline auto record_fields(core::RecordTag<DownloadAddress>) {
  return core::record_table<DownloadAddress>("UrlResponse", core::field("url", &DownloadAddress::url).required());
}

core::Error download_code(std::string_view code) { return attachment_error(code); }

// Returns a copy, which stays valid after the lock is released on return. A record that is no
// longer live counts as not found.
std::optional<LocalAttachment> live_record(const AttachmentsFolder& folder, std::string_view client_id) {
  auto lock = attachments_lock(folder);
  for (const auto& a : lock.attachments_store_view().attachments) {
    if (a.live() && a.client_id == client_id) return a;
  }
  return std::nullopt;
}

// Sorts the cloud's answers into the codes callers act on: no answer is kCloudUnreachable, 401 is
// kSessionExpired and 409 is kAttachmentNotReady. Any other unsuccessful status, such as 404 or
// 500, is kDownloadFailed, and so is a body that cannot be read.
core::Result<std::string> download_address(const CloudSyncEndpoint& cloud, std::string_view attachment_id) {
  core::HttpRequest req;
  req.url = cloud.base_url + "/api/attachments/" + core::url_encode_component(attachment_id) + "/url";
  req.headers.set("Authorization", "Bearer " + cloud.token);
  auto answer = cloud.client.send(req);
  if (!answer) return std::unexpected(cloud_sync_error(kCloudUnreachable));
  if (answer->status == 401) return std::unexpected(cloud_sync_error(kSessionExpired));
  if (answer->status == 409) return std::unexpected(download_code(kAttachmentNotReady));
  if (!answer->success()) return std::unexpected(download_code(kDownloadFailed));
  auto parsed = core::parse_strict(answer->body);
  if (!parsed) return std::unexpected(download_code(kDownloadFailed));
  auto address = core::read_record<DownloadAddress>(*parsed);
  if (!address) return std::unexpected(download_code(kDownloadFailed));
  return std::move(address->url);
}

core::Result<std::string> download_bytes(const AttachmentTransfer& transfer, const std::string& url,
                                         std::uint64_t size_bytes) {
  auto storage = attachment_storage_client(transfer);
  if (!storage) return std::unexpected(cloud_sync_error(kCloudUnreachable));
  core::HttpRequest req;
  // The address is used just as the cloud gave it, and the account's bearer token is not added to
  // this request.
  req.url = url;
  // Never more than the record announced.
  req.max_response_bytes = static_cast<std::size_t>(size_bytes);
  auto answer = storage->send(req);
  if (!answer) {
    // An oversized body means that the storage did answer, so it is reported as a failed download
    // and not as an unreachable cloud.
    if (answer.error().kind == core::ErrorKind::TooLarge) return std::unexpected(download_code(kDownloadFailed));
    return std::unexpected(cloud_sync_error(kCloudUnreachable));
  }
  if (!answer->success()) return std::unexpected(download_code(kDownloadFailed));
  return std::move(answer->body);
}

}  // namespace

core::Result<fs::path> attachment_download_to_cache(const AttachmentTransfer& transfer, std::string_view client_id) {
  auto record = live_record(transfer.folder, client_id);
  if (!record) return std::unexpected(download_code(kAttachmentNotFound));
  // A cached path counts only inside the attachment's own cache folder.
  if (auto cached = attachment_cached_file(transfer.folder, *record)) return *cached;
  // Checked after the cache, so a cached file is returned even when the record has no cloud id
  // yet. Without an id there is no address to ask for.
  if (!record->attachment_id) return std::unexpected(download_code(kAttachmentNotReady));
  auto url = download_address(transfer.cloud, *record->attachment_id);
  if (!url) return std::unexpected(url.error());
  auto bytes = download_bytes(transfer, *url, record->size_bytes);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string name = attachment_safe_file_name(record->filename).value_or("attachment");
  auto written = attachment_cache_write(transfer.folder, record->client_id, name, *bytes);
  if (!written) return std::unexpected(download_code(kDownloadFailed));

  // The first lookup's lock is long gone, and other changes may have been saved during the
  // download. Loading the store afresh and changing one field keeps them; saving an earlier copy
  // would undo them.
  auto lock = attachments_lock(transfer.folder);
  AttachmentStore store = lock.attachments_store_load();
  auto it = std::find_if(store.attachments.begin(), store.attachments.end(),
                         [&](const LocalAttachment& a) { return a.client_id == client_id; });
  // If the record has vanished meanwhile, nothing is saved and the path is still returned. If the
  // save fails, the call fails although the file has been written.
  if (it != store.attachments.end()) {
    it->local_cache_path = core::path_text(*written);
    if (auto st = lock.attachments_store_save(store); !st) return std::unexpected(st.error());
  }
  return *written;
}

core::Status attachment_open(const AttachmentTransfer& transfer, std::string_view client_id,
                             host::FileManager& files) {
  auto path = attachment_download_to_cache(transfer, client_id);
  if (!path) return std::unexpected(path.error());
  // Only the types an upload takes: never a program or a shortcut.
  const std::string name = path->filename().string();
  // The test looks at the name of the file about to be opened, not at the record's filename. A
  // name without an extension is refused as well.
  const auto extension = attachment_file_extension(name);
  if (!extension || !attachment_mime_for_extension(*extension)) return std::unexpected(download_code(kOpenFailed));
  if (auto st = files.open_file(*path); !st) return std::unexpected(download_code(kOpenFailed));
  return {};
}

core::Result<fs::path> attachment_download_to(const AttachmentTransfer& transfer, std::string_view client_id,
                                              const fs::path& dir) {
  auto cached = attachment_download_to_cache(transfer, client_id);
  if (!cached) return std::unexpected(cached.error());
  // The cache step returns just a path, so the record's filename is looked up again. It stays
  // unset when the record is gone, and the name is then taken from the cached path.
  std::optional<std::string> stored_name;
  {
    auto lock = attachments_lock(transfer.folder);
    for (const auto& a : lock.attachments_store_view().attachments) {
      if (a.client_id == client_id) {
        stored_name = a.filename;
        break;
      }
    }
  }
  const std::string name = stored_name.value_or(attachment_upload_file_name(*cached));
  const std::string target_name = attachment_safe_file_name(name).value_or("attachment");
  auto target = core::join_id(dir, target_name);
  if (!target) return std::unexpected(download_code(kDownloadFailed));
  std::error_code ec;
  // A file of that name already in `dir` is replaced. The folder itself must exist, since
  // copy_file creates none, and with `ec` a failure is reported there and not thrown as a
  // filesystem_error.
  fs::copy_file(*cached, *target, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(download_code(kDownloadFailed));
  return *target;
}

}  // namespace quelby::notes
