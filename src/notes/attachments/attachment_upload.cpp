/*
 * Takes a local file through size and type checks, a hash, a presign request, a PUT to the storage
 * address, a complete request, the cache copy and the saved record, in that order. Each step needs
 * what the one before produced, and a failed check, read, request or save ends the run with an
 * error. The type comes from the file name's extension; the contents are not inspected. The whole
 * file stays in memory from the read to the cache copy. The attachments lock is taken after the
 * last request, so no network wait happens under it.
 */
#include "notes/attachments/attachment_upload.h"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>

#include "core/fs.h"
#include "core/hash.h"
#include "core/ids.h"
#include "core/json_strict.h"
#include "core/log.h"
#include "core/text.h"

namespace quelby::notes {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUploadLog = "quelby_lib::notes::attachments";

struct MimeRow {
  std::string_view extension;
  std::string_view mime;
};

// Both columns must stay lower case: the lookups lower only their input and then compare exactly.
// An extension search takes the first matching row, while several extensions may share one type,
// as jpg and jpeg do.
constexpr MimeRow kMimeTable[] = {
    {"md", "text/markdown"},
    {"markdown", "text/markdown"},
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"json", "application/json"},
    {"rtf", "application/rtf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"bmp", "image/bmp"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
};

struct PresignAnswer {
  std::string attachment_id;
  std::string upload_url;
  std::string r2_key;
};

// All three fields are required, so an answer lacking one is not read as a record and the upload
// ends with upload_failed before the file is sent.
inline auto record_fields(core::RecordTag<PresignAnswer>) {
  return core::record_table<PresignAnswer>("PresignResponse",
                                           core::field("attachment_id", &PresignAnswer::attachment_id).required(),
                                           core::field("upload_url", &PresignAnswer::upload_url).required(),
                                           core::field("r2_key", &PresignAnswer::r2_key).required());
}

core::Error upload_code(std::string_view code) { return attachment_error(code); }

core::HttpRequest cloud_json_post(const CloudSyncEndpoint& to, std::string_view path, const core::Json& body) {
  core::HttpRequest req;
  req.method = "POST";
  req.url = to.base_url + std::string(path);
  req.headers.set("Authorization", "Bearer " + to.token);
  req.headers.set("Content-Type", "application/json");
  // The replace handler puts U+FFFD where a string holds ill-formed UTF-8; the default strict
  // handler would throw from dump instead.
  req.body = body.dump(-1, ' ', false, core::Json::error_handler_t::replace);
  return req;
}

// A header value of tabs and visible ASCII only; anything else is empty.
std::string visible_header(std::optional<std::string_view> value) {
  if (!value) return {};
  // Bytes from 0x80 up fail whether char is signed (negative, so below 0x20) or unsigned (above
  // 0x7e). One refused character empties the whole value, which keeps line breaks out of the log
  // line that prints it.
  const bool clean = std::all_of(value->begin(), value->end(), [](char c) {
    return c == '\t' || (c >= 0x20 && c < 0x7f);
  });
  return clean ? std::string(*value) : std::string();
}

// Maps only the presign request's status. The service may refuse a file that passed the local
// checks, so 413 and 415 give the same codes as those checks; a status not listed, such as 500,
// becomes upload_failed.
core::Error presign_status_error(int status) {
  switch (status) {
    case 401: return cloud_sync_error(kSessionExpired);
    case 413: return upload_code(kFileTooLarge);
    case 415: return upload_code(kMimeNotAllowed);
    case 503: return upload_code(kStorageUnavailable);
    default: return upload_code(kUploadFailed);
  }
}

}  // namespace

std::optional<std::string_view> attachment_mime_for_extension(std::string_view extension) {
  if (extension.empty() || !core::text::is_valid_utf8(extension)) return std::nullopt;
  // "PDF" is lowered to "pdf" and finds application/pdf. The view returned points into the static
  // table, not into this local string, so it stays valid after the call.
  const std::string lower = core::text::ascii_lower(extension);
  for (const auto& row : kMimeTable) {
    if (row.extension == lower) return row.mime;
  }
  return std::nullopt;
}

bool attachment_mime_allowed(std::string_view mime) {
  const std::string lower = core::text::ascii_lower(mime);
  // The prefix admits text types that have no row, such as text/x-python. Anything else must equal
  // a row's type, so "Image/PNG" passes once lowered, but a type with parameters after it does
  // not.
  if (lower.starts_with("text/")) return true;
  return std::any_of(std::begin(kMimeTable), std::end(kMimeTable),
                     [&](const MimeRow& row) { return row.mime == lower; });
}

std::optional<std::string_view> attachment_file_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // ".env" has no extension, "a.tar.gz" gives "gz", and "name." gives an empty view, which the
  // MIME lookup then refuses. The result points into file_name and must not outlive its text.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

std::string attachment_upload_file_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !core::text::is_valid_utf8(name)) return "attachment";
  return name;
}

core::Result<core::HttpClient> attachment_storage_client(const AttachmentTransfer& transfer) {
  // A client that was handed in is copied out; otherwise each call creates a new one, which can
  // fail.
  if (transfer.storage) return *transfer.storage;
  return core::HttpClient::create();
}

core::Result<LocalAttachment> attachment_upload(const AttachmentTransfer& transfer, std::string_view owner_type,
                                                std::string_view owner_client_id, const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  core::log::debug(kUploadLog, "[upload] picked path: len={}, exists={}, is_file={}", path.native().size(),
                   !ec && fs::exists(status), !ec && fs::is_regular_file(status));
  // This call sets ec afresh, so the check below concerns the size query alone, not the status
  // query made for the log. The declared size serves only to refuse a large file before reading
  // it; the size sent and recorded is that of the bytes read.
  const auto declared = fs::file_size(path, ec);
  if (ec) {
    core::log::warn(kUploadLog, "[upload] file metadata query failed: {} — returning upload_failed", ec.message());
    return std::unexpected(upload_code(kUploadFailed));
  }
  if (declared > kAttachmentMaxBytes) return std::unexpected(upload_code(kFileTooLarge));
  const std::string file_name = attachment_upload_file_name(path);
  // Kept in a named string because extension is a view into it. It is the raw last component, so a
  // name that is not valid UTF-8 but ends in ".pdf" is still typed as a PDF, although it is
  // uploaded as "attachment".
  const std::string last_component = path.filename().string();
  const auto extension = attachment_file_extension(last_component);
  const auto mime_found = extension ? attachment_mime_for_extension(*extension) : std::nullopt;
  if (!mime_found || !attachment_mime_allowed(*mime_found)) return std::unexpected(upload_code(kMimeNotAllowed));
  const std::string mime(*mime_found);

  // Bounded: a file that grew past the limit since the size check stops here.
  auto read = core::read_file(path, kAttachmentMaxBytes);
  if (!read) {
    if (read.error().kind == core::ErrorKind::TooLarge) return std::unexpected(upload_code(kFileTooLarge));
    core::log::warn(kUploadLog, "[upload] reading the file failed: {} — returning upload_failed",
                    read.error().message);
    return std::unexpected(upload_code(kUploadFailed));
  }
  std::string bytes = std::move(*read);
  // Hashed from the same buffer that is sent and cached, so the presign request, the stored object
  // and the local record describe the same bytes even if the file changes on disk meanwhile.
  const std::string sha256 = core::sha256_hex(bytes);
  // One id made here ties together the presign request, the cache entry and the saved record.
  const std::string client_id = core::new_uuid_v4();

  const CloudSyncEndpoint& cloud = transfer.cloud;
  core::Json presign_body = {{"client_id", client_id},
                             {"enc_algo", "none"},
                             {"enc_nonce", nullptr},
                             {"filename", file_name},
                             {"mime", mime},
                             {"owner_client_id", owner_client_id},
                             {"owner_type", owner_type},
                             {"sha256", sha256},
                             {"size_bytes", bytes.size()}};
  auto presigned = cloud.client.send(cloud_json_post(cloud, "/api/attachments/presign", presign_body));
  // No answer at all is cloud_unreachable; an answer with an error status is mapped separately
  // below. The PUT and the complete request keep the same distinction, but turn any error status
  // into upload_failed.
  if (!presigned) return std::unexpected(cloud_sync_error(kCloudUnreachable));
  core::log::debug(kUploadLog, "[upload] presign status: {}", presigned->status);
  if (!presigned->success()) return std::unexpected(presign_status_error(presigned->status));
  auto presign_json = core::parse_strict(presigned->body);
  if (!presign_json) return std::unexpected(upload_code(kUploadFailed));
  auto presign = core::read_record<PresignAnswer>(*presign_json);
  if (!presign) return std::unexpected(upload_code(kUploadFailed));

  auto storage = attachment_storage_client(transfer);
  if (!storage) return std::unexpected(cloud_sync_error(kCloudUnreachable));
  core::HttpRequest put;
  put.method = "PUT";
  put.url = presign->upload_url;
  put.headers.set("Content-Type", mime);
  put.body = std::move(bytes);
  auto uploaded = storage->send(put);
  // The buffer is moved into the request and back, so this function makes no second copy of the
  // file. It has to come back before the lines below, which log its size, record it and write the
  // cache copy.
  bytes = std::move(put.body);
  if (!uploaded) return std::unexpected(cloud_sync_error(kCloudUnreachable));
  const std::string etag = visible_header(uploaded->headers.get("etag"));
  if (!uploaded->success()) {
    // The storage's body can quote the signed address: only its size is logged.
    core::log::warn(kUploadLog, "[upload] PUT FAILED status={} declared_size={} mime={} body_bytes={}",
                    uploaded->status, bytes.size(), mime, uploaded->body.size());
    return std::unexpected(upload_code(kUploadFailed));
  }
  core::log::warn(kUploadLog, "[upload] PUT ok status={} sent_bytes={} etag={}", uploaded->status, bytes.size(), etag);

  // Sent only once the storage has accepted the bytes. If it fails, the function returns before
  // anything local is written, so neither a record nor a cache copy is left behind.
  auto completed = cloud.client.send(
      cloud_json_post(cloud, "/api/attachments/complete", core::Json{{"attachment_id", presign->attachment_id}}));
  if (!completed) return std::unexpected(cloud_sync_error(kCloudUnreachable));
  if (!completed->success()) {
    core::log::warn(kUploadLog, "[upload] complete FAILED status={} declared_size={} mime={} body_bytes={}",
                    completed->status, bytes.size(), mime, completed->body.size());
    return std::unexpected(upload_code(kUploadFailed));
  }
  core::log::debug(kUploadLog, "[upload] complete ok status={}", completed->status);

  LocalAttachment record;
  record.client_id = client_id;
  record.owner_type = std::string(owner_type);
  record.owner_client_id = std::string(owner_client_id);
  record.filename = file_name;
  record.mime = mime;
  record.size_bytes = bytes.size();
  record.sha256 = sha256;
  record.status = "active";
  record.enc_algo = "none";
  record.attachment_id = presign->attachment_id;
  record.r2_key = presign->r2_key;
  const std::string cache_name = attachment_safe_file_name(file_name).value_or("attachment");
  // A failed cache write does not fail the upload: the record is saved without a local_cache_path.
  if (auto cached = attachment_cache_write(transfer.folder, client_id, cache_name, bytes)) {
    record.local_cache_path = core::path_text(*cached);
  }
  record.created_at = record.updated_at = attachment_time_now();

  // The store is loaded under the lock and saved before the lock is released, so records that
  // other holders of the lock saved during the requests are kept. Loading it before the requests
  // would write an old list over theirs.
  auto lock = attachments_lock(transfer.folder);
  AttachmentStore store = lock.attachments_store_load();
  store.attachments.push_back(record);
  if (auto st = lock.attachments_store_save(store); !st) return std::unexpected(st.error());
  return record;
}

}  // namespace quelby::notes
