#pragma once
// The record-sync protocol every synchronised kind shares with the cloud
// service: the cursor and its advance, pulls, JSON bodies (gzip from 512
// bytes with one plain retry), bulk and per-id deletes, and the
// clobber-storm guard. Everything blocks the calling thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http.h"
#include "core/record.h"
#include "core/result.h"

namespace quelby::notes {

// The error texts a cycle's callers compare with.
inline constexpr std::string_view kSessionExpired = "session_expired";
inline constexpr std::string_view kCloudUnreachable = "cloud_unreachable";
inline constexpr std::string_view kDecodeError = "error decoding response body";
// Bodies from this many bytes of JSON go gzip-compressed.
inline constexpr std::size_t kGzipFromBytes = 512;

// Who the requests of one cycle go to: the shared cloud client, the base
// URL (no trailing slash) and the session token.
struct CloudSyncEndpoint {
  core::HttpClient client;
  std::string base_url;
  std::string token;
};

// Compact JSON text of a body (keys of nlohmann::json objects come out in
// ascending byte order); ill-formed UTF-8 is replaced, never thrown.
std::string compact_json(const nlohmann::json& value);

// "1970-01-01T00:00:00Z" form, UTC.
std::string unix_secs_to_iso8601(std::uint64_t secs);

// Empty: the epoch; digits only: seconds in the cloud form (0 when they
// overflow); any other RFC 3339 text as it is ("+" offsets included). A
// text with other characters (which would change the query it goes into)
// is rewritten into the cloud form of its time.
std::string sync_cursor_normalize(std::string_view cursor);

// The candidate when its time is later than the current cursor's; equal
// times keep the current text. An empty candidate never wins.
std::string sync_cursor_later(std::string_view current, std::string_view candidate);

// The cursor candidate of a row: server_updated_at, else updated_at.
std::string_view row_cursor_candidate(std::string_view server_updated_at, std::string_view updated_at);

// GET <base>/api/<kind>?since=<cursor>. The answer must be a JSON array of
// objects (strict: no repeated keys, nothing after it). Errors carry the
// texts callers compare: "cloud_unreachable" (no answer, or none in the
// client's time, even when its head had come), "session_expired",
// "pull <kind> failed: <code> <reason>", or "error decoding response body";
// a body cut short after the answer's head fails with the HTTP client's own
// text.
core::Result<std::vector<nlohmann::json>> cloud_pull_rows(const CloudSyncEndpoint& to, std::string_view kind_path,
                                                          std::string_view cursor);
// The two halves of a pull, for kinds that treat a status on their own:
// the GET (a transport failure or a time-out gives "cloud_unreachable", a
// body cut short the client's text) and the reading
// of its answer (status mapping and decoding as above).
core::Result<core::HttpResponse> cloud_pull_request(const CloudSyncEndpoint& to, std::string_view kind_path,
                                                    std::string_view cursor);
// `rows_as_arrays`: a row may also be an array (of its values in order).
core::Result<std::vector<nlohmann::json>> cloud_pull_decode(const core::HttpResponse& answer,
                                                            std::string_view kind_path, bool rows_as_arrays = false);

// The pulled rows read as records; any fault fails them all with the
// decoding error.
template <core::Record Row>
core::Result<std::vector<Row>> cloud_rows_as(const std::vector<nlohmann::json>& raw);

// A POST of `body` (compact JSON), gzip-compressed from 512 bytes with the
// fixed header 1F 8B 08 00 00 00 00 00 04 FF.
core::HttpRequest cloud_gzip_json_request(std::string url, std::string_view token, std::string_view body);

// Sends the request above; after no answer or a 5xx answer, logs the retry
// warning and sends the body once more, plain. The answer of the last
// attempt, or the transport failure.
core::Result<core::HttpResponse> cloud_post_json(const CloudSyncEndpoint& to, std::string url, std::string body);

// POST <base>/api/<kind>/delete {"ids":[...]}, sent once; a 404 falls back
// to cloud_delete_each. Done on 200 or 204 (or the fallback's done).
bool cloud_bulk_delete(const CloudSyncEndpoint& to, std::string_view kind_path, const std::vector<std::string>& ids);
// DELETE <base>/api/<kind>/<percent-encoded id> for every id; done when
// every one was answered 200, 204 or 404.
bool cloud_delete_each(const CloudSyncEndpoint& to, std::string_view kind_path, const std::vector<std::string>& ids);
// The same for one id: whether the service confirmed it.
bool cloud_delete_one(const CloudSyncEndpoint& to, std::string_view kind_path, std::string_view id);

// A POST of `body` as plain JSON, sent once (for kinds whose pushes are
// never compressed).
core::Result<core::HttpResponse> cloud_post_plain_json(const CloudSyncEndpoint& to, std::string url, std::string body);

// Trips when at least 10 tombstones are pending and twice their number is
// at least the larger of the live rows and 1.
bool clobber_storm_guard(std::size_t tombstones, std::size_t live_rows);

// The failure of a push: "cloud_unreachable" (no answer), "session_expired"
// (401), else "push <kind> failed: <code> <reason>" for a status outside
// 200–299; success for a 2xx answer.
core::Status cloud_push_outcome(const core::Result<core::HttpResponse>& answer, std::string_view kind_path);

// The error text as an Error of the matching kind.
core::Error cloud_sync_error(std::string_view text);

// What the one-kind cycles (dictation history, assistant conversations)
// answer: the new cursor, the local records the pull created, changed or
// marked deleted, and the records of an accepted push.
struct SyncCycleResult {
  std::string cursor;
  std::uint64_t pulled = 0;
  std::uint64_t pushed = 0;
};

template <core::Record Row>
core::Result<std::vector<Row>> cloud_rows_as(const std::vector<nlohmann::json>& raw) {
  std::vector<Row> rows;
  rows.reserve(raw.size());
  for (const auto& value : raw) {
    auto row = core::read_record<Row>(value);
    if (!row) return std::unexpected(cloud_sync_error(kDecodeError));
    rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace quelby::notes
