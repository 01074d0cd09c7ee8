#pragma once
// The cycle the dictation history and the assistant conversations share:
// one kind of record, matched by id, without a guard or state of its own.
//
// It reads the local list (a file that cannot be used fails the cycle
// before any request), pulls, merges into that copy (a live row wins only
// when strictly newer than the record's own time; a deleted row marks a
// live record), sends one DELETE per record marked deleted since the
// cursor, pushes the live records changed since the cursor (any status but
// 2xx fails the cycle), and then, under the file's lock, replays the same
// merge on the list as it is now and saves it: changes made while the
// requests ran are kept, and a failed cycle writes nothing. A DELETE the
// service did not confirm (200, 204, 404) holds the returned cursor at its
// deletion time, so the next cycle sends it again.
//
// A Kind names the record (`Local`, with `id` and `deleted_at`), its pulled
// row (`Row`, with `client_id`, `updated_at`, `server_updated_at`,
// `deleted_at`), the path word and the push body key, and supplies:
//   core::Result<std::vector<Local>> load() const;   // missing: empty
//   core::Status update(const Change&) const;        // fresh list, locked
//   static std::uint64_t local_secs(const Local&);   // its own time
//   static void apply(Local&, const Row&);           // a newer live row
//   static Local from_row(const Row&);               // a new live row
//   static nlohmann::json push_row(const Local&);
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "notes/store/notes_time.h"
#include "notes/sync/cloud_sync_protocol.h"

namespace quelby::notes::record_cycle {

template <class Local>
using Change = std::function<core::Status(std::vector<Local>&)>;

// Merges `rows` in answer order into `list`: a deleted row marks the first
// live record with its id; a live row is applied to the first record with
// its id when strictly newer than it, or appended as a new record. Answers
// the records created, changed or marked. A Kind that has
// `revived(const std::string& id)` learns of every live row applied to a
// record that was marked deleted, or made into a new one.
template <class Kind>
std::uint64_t merge(Kind& kind, std::vector<typename Kind::Local>& list, const std::vector<typename Kind::Row>& rows) {
  std::unordered_map<std::string, std::size_t> first;  // id -> its first record
  first.reserve(list.size() + rows.size());
  for (std::size_t i = 0; i < list.size(); ++i) first.emplace(list[i].id, i);
  std::uint64_t count = 0;
  for (const auto& row : rows) {
    auto it = first.find(row.client_id);
    if (row.deleted_at) {
      if (it != first.end() && !list[it->second].deleted_at) {
        list[it->second].deleted_at = *row.deleted_at;
        ++count;
      }
      continue;
    }
    bool revived = true;
    if (it == first.end()) {
      list.push_back(kind.from_row(row));
      first.emplace(row.client_id, list.size() - 1);
    } else {
      auto& record = list[it->second];
      if (parse_timestamp_secs(row.updated_at) <= kind.local_secs(record)) continue;
      revived = record.deleted_at.has_value();
      kind.apply(record, row);
    }
    ++count;
    if constexpr (requires { kind.revived(row.client_id); }) {
      if (revived) kind.revived(row.client_id);
    }
  }
  return count;
}

template <class Kind>
core::Result<SyncCycleResult> run(Kind kind, const CloudSyncEndpoint& to, std::string_view stored_cursor) {
  using Local = typename Kind::Local;
  using Row = typename Kind::Row;
  const std::string since = sync_cursor_normalize(stored_cursor);
  const std::uint64_t since_secs = parse_timestamp_secs(since);
  SyncCycleResult result;
  result.cursor = since;

  auto copy = kind.load();
  if (!copy) return std::unexpected(copy.error());
  auto raw = cloud_pull_rows(to, Kind::kPath, since);
  if (!raw) return std::unexpected(raw.error());
  auto rows = cloud_rows_as<Row>(*raw);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    result.cursor = sync_cursor_later(result.cursor, row_cursor_candidate(row.server_updated_at, row.updated_at));
  }
  merge(kind, *copy, *rows);

  // The earliest deletion the service did not confirm.
  std::uint64_t unconfirmed = std::numeric_limits<std::uint64_t>::max();
  for (const Local& record : *copy) {
    if (!record.deleted_at) continue;
    const std::uint64_t secs = parse_timestamp_secs(*record.deleted_at);
    if (secs < since_secs) continue;
    if (!cloud_delete_one(to, Kind::kPath, record.id)) unconfirmed = std::min(unconfirmed, secs);
  }

  nlohmann::json selected = nlohmann::json::array();
  for (const Local& record : *copy) {
    if (!record.deleted_at && Kind::local_secs(record) >= since_secs) selected.push_back(Kind::push_row(record));
  }
  if (!selected.empty()) {
    const std::size_t count = selected.size();
    nlohmann::json body = nlohmann::json::object();
    body[std::string(Kind::kBodyKey)] = std::move(selected);
    auto answer = cloud_post_plain_json(to, to.base_url + "/api/" + std::string(Kind::kPath), compact_json(body));
    if (auto st = cloud_push_outcome(answer, Kind::kPath); !st) return std::unexpected(st.error());
    result.pushed = count;
  }

  auto saved = kind.update([&](std::vector<Local>& list) -> core::Status {
    result.pulled = merge(kind, list, *rows);
    return {};
  });
  if (!saved) return std::unexpected(saved.error());
  if (unconfirmed < parse_timestamp_secs(result.cursor)) result.cursor = unix_secs_to_iso8601(unconfirmed);
  return result;
}

}  // namespace quelby::notes::record_cycle
