/*
 * Builds, sends and interprets the HTTP requests that the sync cycles share. A pull goes from
 * cloud_pull_request to cloud_pull_decode, and a push from cloud_post_json to cloud_push_outcome;
 * both ends turn failures into the fixed texts that callers compare, by way of cloud_sync_error.
 * Deletes report a plain bool instead, which tells the caller whether its tombstones may be
 * dropped. No state is kept here: the endpoint and the cursor come in with each call, and storing
 * an advanced cursor is left to the caller.
 */
#include "notes/sync/cloud_sync_protocol.h"

#include <algorithm>

#include "core/compress.h"
#include "core/fs.h"
#include "core/http_status.h"
#include "core/json_strict.h"
#include "core/log.h"
#include "core/url.h"
#include "notes/store/notes_time.h"

namespace quelby::notes {

namespace {

constexpr std::string_view kSyncProtocolLog = "quelby_lib::notes::sync";
// The operating system byte of a gzip header; 255 means unknown in that format.
constexpr std::uint8_t kGzipOsUnknown = 0xFF;

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The characters an RFC 3339 date-time is made of; none of them changes
// the meaning of a query it stands in.
bool rfc3339_chars(std::string_view text) {
  // Checks the alphabet and not the shape. Empty text and bare digits pass as well, which is why
  // sync_cursor_normalize handles those two first.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '.' || c == '+' || c == 'T' || c == 'Z' ||
           c == 't' || c == 'z';
  });
}

core::HttpRequest authorised(std::string method, std::string url, std::string_view token) {
  core::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.set("Authorization", "Bearer " + std::string(token));
  return req;
}

// The pieces are joined as they are: rest brings its own leading "/" or "?", and whatever in it
// needs percent-encoding must be encoded already.
std::string api_url(const CloudSyncEndpoint& to, std::string_view kind_path, std::string_view rest) {
  std::string url = to.base_url;
  url += "/api/";
  url += kind_path;
  url += rest;
  return url;
}

}  // namespace

core::Error cloud_sync_error(std::string_view text) {
  // Http is the kind for the remaining texts, session_expired and the "pull ... failed" and "push
  // ... failed" ones included.
  core::ErrorKind kind = core::ErrorKind::Http;
  if (text == kCloudUnreachable) kind = core::ErrorKind::Network;
  if (text == kDecodeError) kind = core::ErrorKind::Parse;
  return core::Error(kind, std::string(text));
}

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string unix_secs_to_iso8601(std::uint64_t secs) { return format_unix_secs_iso8601(secs); }

std::string sync_cursor_normalize(std::string_view cursor) {
  if (cursor.empty()) return unix_secs_to_iso8601(0);
  // For example, "86400" becomes "1970-01-02T00:00:00Z". Left to the checks below, it would go out
  // as bare digits.
  if (all_digits(cursor)) return unix_secs_to_iso8601(parse_timestamp_secs(cursor));
  if (!rfc3339_chars(cursor)) return unix_secs_to_iso8601(parse_timestamp_secs(cursor));
  return std::string(cursor);
}

std::string sync_cursor_later(std::string_view current, std::string_view candidate) {
  // The comparison is in whole seconds and strict, so rows that share the cursor's second do not
  // move it. The winning text is kept as received, not reformatted.
  if (!candidate.empty() && parse_timestamp_secs(current) < parse_timestamp_secs(candidate)) {
    return std::string(candidate);
  }
  return std::string(current);
}

std::string_view row_cursor_candidate(std::string_view server_updated_at, std::string_view updated_at) {
  return server_updated_at.empty() ? updated_at : server_updated_at;
}

core::Result<core::HttpResponse> cloud_pull_request(const CloudSyncEndpoint& to, std::string_view kind_path,
                                                    std::string_view cursor) {
  // Encoded: a "+hh:mm" offset would otherwise reach the server as a space.
  core::HttpRequest request =
      authorised("GET", api_url(to, kind_path, "?since=" + core::url_encode_component(cursor)), to.token);
  // The rows go into a store: as much as a store holds is read (and parsed,
  // by the same limit), or a large answer would fail every cycle.
  request.max_response_bytes = core::store_max_bytes();
  auto answer = to.client.send(request);
  if (!answer) {
    // The cloud answered but its body could not be read (cut short, not
    // decodable): the client's own text. A time-out is no answer, whether
    // the head had come or not.
    if (core::failed_after_head(answer.error()) && answer.error().kind != core::ErrorKind::Timeout) {
      return std::unexpected(core::Error(core::ErrorKind::Network, answer.error().message));
    }
    return std::unexpected(cloud_sync_error(kCloudUnreachable));
  }
  return answer;
}

core::Result<std::vector<nlohmann::json>> cloud_pull_decode(const core::HttpResponse& answer,
                                                            std::string_view kind_path, bool rows_as_arrays) {
  // Tested ahead of the general failure, because callers recognise an ended session by this exact
  // text.
  if (answer.status == 401) return std::unexpected(cloud_sync_error(kSessionExpired));
  if (!answer.success()) {
    return std::unexpected(
        cloud_sync_error("pull " + std::string(kind_path) + " failed: " + core::http_status_text(answer.status)));
  }
  auto parsed = core::parse_strict_plain(answer.body);
  if (!parsed || !parsed->is_array()) return std::unexpected(cloud_sync_error(kDecodeError));
  std::vector<nlohmann::json> rows;
  rows.reserve(parsed->size());
  for (auto& row : *parsed) {
    // One unfit row fails the whole pull. Skipping it would let the cursor advance past a row that
    // was never merged.
    if (!row.is_object() && !(rows_as_arrays && row.is_array())) return std::unexpected(cloud_sync_error(kDecodeError));
    rows.push_back(std::move(row));
  }
  return rows;
}

core::Result<std::vector<nlohmann::json>> cloud_pull_rows(const CloudSyncEndpoint& to, std::string_view kind_path,
                                                          std::string_view cursor) {
  auto answer = cloud_pull_request(to, kind_path, cursor);
  if (!answer) return std::unexpected(answer.error());
  return cloud_pull_decode(*answer, kind_path);
}

core::HttpRequest cloud_gzip_json_request(std::string url, std::string_view token, std::string_view body) {
  core::HttpRequest req = authorised("POST", std::move(url), token);
  req.headers.set("Content-Type", "application/json");
  // 511 bytes go plain, 512 are compressed. The encoding header is set only once compression has
  // succeeded; otherwise the body falls through to the plain form below.
  if (body.size() >= kGzipFromBytes) {
    if (auto packed = core::gzip_compress(body, 1, kGzipOsUnknown)) {
      req.headers.set("Content-Encoding", "gzip");
      req.body = std::move(*packed);
      return req;
    }
  }
  req.body = std::string(body);
  return req;
}

core::Result<core::HttpResponse> cloud_post_json(const CloudSyncEndpoint& to, std::string url, std::string body) {
  // url and body are copied here, since the retry may still need them.
  core::HttpRequest first = cloud_gzip_json_request(url, to.token, body);
  auto answer = to.client.send(first);
  // Anything but a 5xx is final, so a 401 or 404 reaches the caller without a second request. A
  // 503 or a transport failure leads to the retry, which means the service may receive the same
  // rows twice.
  if (answer && (answer->status < 500 || answer->status > 599)) return answer;
  const std::string status = answer ? "Some(" + std::to_string(answer->status) + ")" : "None";
  core::log::warn(kSyncProtocolLog, "[push] gzip leg failed (status={}) — retrying once as plain JSON", status);
  return cloud_post_plain_json(to, std::move(url), std::move(body));
}

bool cloud_delete_one(const CloudSyncEndpoint& to, std::string_view kind_path, std::string_view id) {
  // Encoded, so "/", "?", "#" or ".." in an id cannot send the token to
  // another resource.
  auto answer = to.client.send(authorised("DELETE", api_url(to, kind_path, "/" + core::url_encode_component(id)), to.token));
  // 404 counts as done: the record is already gone, and treating it as a failure would keep its
  // tombstone pending for good.
  return answer && (answer->status == 200 || answer->status == 204 || answer->status == 404);
}

bool cloud_delete_each(const CloudSyncEndpoint& to, std::string_view kind_path, const std::vector<std::string>& ids) {
  bool done = true;
  // The call stands left of &&, so one failure does not stop the remaining ids from being tried.
  // An empty list answers true.
  for (const auto& id : ids) done = cloud_delete_one(to, kind_path, id) && done;
  return done;
}

core::Result<core::HttpResponse> cloud_post_plain_json(const CloudSyncEndpoint& to, std::string url, std::string body) {
  core::HttpRequest req = authorised("POST", std::move(url), to.token);
  req.headers.set("Content-Type", "application/json");
  req.body = std::move(body);
  return to.client.send(req);
}

bool cloud_bulk_delete(const CloudSyncEndpoint& to, std::string_view kind_path, const std::vector<std::string>& ids) {
  const nlohmann::json body = {{"ids", ids}};
  // An empty list would still be sent; the notes cycle checks for that before calling.
  auto answer = to.client.send(cloud_gzip_json_request(api_url(to, kind_path, "/delete"), to.token, compact_json(body)));
  if (!answer) return false;
  if (answer->status == 200 || answer->status == 204) return true;
  // A 404 here concerns the bulk path itself, not an id, so each id gets its own DELETE. Other
  // failures return false and the caller keeps its tombstones for a later cycle.
  if (answer->status == 404) return cloud_delete_each(to, kind_path, ids);
  return false;
}

bool clobber_storm_guard(std::size_t tombstones, std::size_t live_rows) {
  // With 10 tombstones the guard trips at 20 live rows (20 >= 20) but not at 21; with 9 it does
  // not trip, however few rows are live.
  return tombstones >= 10 && 2 * tombstones >= std::max<std::size_t>(live_rows, 1);
}

core::Status cloud_push_outcome(const core::Result<core::HttpResponse>& answer, std::string_view kind_path) {
  // Every transport failure becomes the same text here, whereas a pull keeps the client's own
  // message for a body cut short.
  if (!answer) return std::unexpected(cloud_sync_error(kCloudUnreachable));
  if (answer->status == 401) return std::unexpected(cloud_sync_error(kSessionExpired));
  if (!answer->success()) {
    return std::unexpected(
        cloud_sync_error("push " + std::string(kind_path) + " failed: " + core::http_status_text(answer->status)));
  }
  return {};
}

}  // namespace quelby::notes
