#pragma once
// The cycle the dictation history and the assistant conversations share:
// one kind of record, matched by id, with the deletions made here that the
// cloud has not confirmed yet (the history's tombstones).
//
// It reads the local list (a file that cannot be used fails the cycle
// before any request), pulls, merges into that copy (a live row wins only
// when strictly newer than the record's own time, never over a pending
// deletion of its id; a deleted row marks a live record), sends one DELETE
// per pending deletion and per record marked deleted since the cursor,
// pushes the live records changed since the cursor whose row the cloud
// does not hold already (core/cloud_versions.h: a row taken from the pull
// is never sent back over a deletion made elsewhere meanwhile; any status
// but 2xx fails the cycle), and then, under the file's lock, replays the
// same merge on the list as it is now, drops the deletions the cloud
// confirmed, notes what the cloud holds and saves it: changes made while
// the requests ran are kept, and a failed cycle writes nothing. A DELETE of
// a marked record the service did not confirm (200, 204, 404) holds the
// returned cursor at its deletion time, so the next cycle sends it again;
// an unconfirmed pending deletion simply stays.
//
// A Kind names the record (`Local`, with `id`, `deleted_at` and `live()`),
// its pulled row (`Row`, with `client_id`, `updated_at`,
// `server_updated_at`, `deleted_at`), the path word, the push body key and
// the kind word its cloud versions are kept under (`kKind`), and supplies:
//   core::Result<Snapshot<Local>> load() const;      // missing: empty
//   core::Status update(const Change&) const;        // fresh snapshot, locked
//   static std::uint64_t local_secs(const Local&);   // its own time
//   static void apply(Local&, const Row&);           // a newer live row
//   static Local from_row(const Row&);               // a new live row
//   static nlohmann::json push_row(const Local&);
// A Kind with `tie_key(const Local&)` and `row_tie_key(const Row&)` settles
// rows of the same second by them (sync_guard.h) and learns which records
// beat a pulled row; without them a row of the record's own second is
// taken as the record when their push rows are the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cloud_versions.h"
#include "core/result.h"
#include "notes/store/notes_time.h"
#include "notes/sync/cloud_sync_protocol.h"
#include "notes/sync/sync_guard.h"

namespace quelby::notes::record_cycle {

template <class Local>
struct Snapshot {
  std::vector<Local> records;
  std::vector<std::string> pending;  // ids deleted here, not yet confirmed
  std::vector<core::CloudVersion> cloud_versions = {};  // what the cloud holds of the records
};

template <class Local>
using Change = std::function<core::Status(Snapshot<Local>&)>;

struct MergeRules {
  // Ids whose deletion here wins over a pulled live row.
  const std::set<std::string>* pending = nullptr;
  // False while the pull guard refuses this kind's deletions.
  bool apply_deletions = true;
  // A live row of a record deleted here whose deletion is not pending (it
  // was confirmed, or pulled) is applied whatever its time: the cloud took
  // a change after the deletion, so the record lives again.
  bool live_row_revives = false;
  // A deleted row leaves a record changed here after the deletion live (an
  // edit made after it stands) and names it in `reassert`.
  bool edit_after_deletion_stands = false;
  // What the cloud holds of the records as this computer last exchanged
  // them (a Kind with `kKind` and `push_row`): a pulled row that is this
  // computer's own version never wins over the record as it stands, and a
  // record unchanged since yields to a pulled deletion whatever its stamp.
  const std::vector<core::CloudVersion>* versions = nullptr;
};

struct MergeResult {
  std::uint64_t count = 0;          // records created, changed or marked
  std::set<std::string> reassert;   // ids whose version beat a pulled row
  std::set<std::string> taken;      // ids the merge left as their row (made, changed or the same)
};

// The cloud holds `record` as this computer last exchanged it.
template <class Kind, class Local>
bool unchanged_since_exchange(const std::vector<core::CloudVersion>* versions, const Local& record) {
  if constexpr (requires { Kind::kKind; Kind::push_row(record); }) {
    return versions && core::cloud_holds(*versions, Kind::kKind, record.id, Kind::push_row(record));
  } else {
    return false;
  }
}

// A record changed here after a deletion of it made elsewhere. One the
// cloud held as it is here was not: the deletion came after that version,
// whatever a clock ahead here stamped it with.
template <class Kind, class Local>
bool changed_after_deletion(const Local& record, const std::string& deleted_at,
                            const std::vector<core::CloudVersion>* versions = nullptr) {
  return Kind::local_secs(record) > parse_timestamp_secs(deleted_at) &&
         !unchanged_since_exchange<Kind>(versions, record);
}

// The deletions a pull's deleted rows would make: the live records they
// would mark (each id once), as the kind path `kind`. `spared`, when given,
// names the records a deletion leaves be (changed here after it).
template <class Local, class Row, class Spared = std::nullptr_t>
std::vector<HeldDeletion> deletions_pulled(std::string_view kind, const std::vector<Local>& list,
                                           const std::vector<Row>& rows, Spared spared = nullptr) {
  std::unordered_map<std::string, const Local*> first;  // id -> its first record
  for (const auto& record : list) first.emplace(record.id, &record);
  std::set<std::string> hit;
  std::vector<HeldDeletion> out;
  for (const auto& row : rows) {
    auto it = first.find(row.client_id);
    if (!row.deleted_at || it == first.end() || it->second->deleted_at) continue;
    if constexpr (!std::is_same_v<Spared, std::nullptr_t>) {
      if (spared(*it->second, *row.deleted_at)) continue;
    }
    if (hit.insert(row.client_id).second) out.push_back(HeldDeletion{std::string(kind), row.client_id, *row.deleted_at});
  }
  return out;
}

// What each record's version was when a cycle read its copy (id ->
// updated_at, the first record of an id).
using Versions = std::unordered_map<std::string, std::string>;

template <class Local>
Versions versions_of(const std::vector<Local>& list) {
  Versions out;
  out.reserve(list.size());
  for (const auto& record : list) out.emplace(record.id, record.updated_at);
  return out;
}

// The earliest time (`secs_of`), from `floor` on, of the live records in
// `now` that are new since `before` or carry another version: changes saved
// while the cycle's requests ran, which its push did not carry. (One older
// than the cursor would not have been pushed anyway.)
// `earliest`, when given, is an earlier kind's answer to fold in.
template <class Local, class Secs>
std::optional<std::uint64_t> earliest_change(const Versions& before, const std::vector<Local>& now,
                                             std::uint64_t floor, Secs secs_of,
                                             std::optional<std::uint64_t> earliest = std::nullopt) {
  for (const auto& record : now) {
    if (record.deleted_at) continue;
    auto it = before.find(record.id);
    if (it != before.end() && it->second == record.updated_at) continue;
    const std::uint64_t secs = secs_of(record);
    if (secs >= floor && (!earliest || secs < *earliest)) earliest = secs;
  }
  return earliest;
}

// The cycle's cursor held back to `secs` when that is earlier: the next
// cycle then starts no later than it.
inline void hold_cursor_at(std::string& cursor, std::uint64_t secs) {
  if (secs < parse_timestamp_secs(cursor)) cursor = unix_secs_to_iso8601(secs);
}

// Merges `rows` in answer order into `list`: a deleted row marks the first
// live record with its id; a live row is applied to the first record with
// its id when it wins over it, or appended as a new record, unless its id is
// pending.
template <class Kind>
MergeResult merge(Kind& kind, std::vector<typename Kind::Local>& list, const std::vector<typename Kind::Row>& rows,
                  const MergeRules& rules = {}) {
  std::unordered_map<std::string, std::size_t> first;  // id -> its first record
  first.reserve(list.size() + rows.size());
  for (std::size_t i = 0; i < list.size(); ++i) first.emplace(list[i].id, i);
  MergeResult result;
  for (const auto& row : rows) {
    auto it = first.find(row.client_id);
    if (row.deleted_at) {
      if (it == first.end() || list[it->second].deleted_at) continue;
      if (rules.edit_after_deletion_stands &&
          changed_after_deletion<Kind>(list[it->second], *row.deleted_at, rules.versions)) {
        result.reassert.insert(row.client_id);
        continue;
      }
      if (rules.apply_deletions) {
        list[it->second].deleted_at = *row.deleted_at;
        ++result.count;
      }
      continue;
    }
    if (rules.pending && rules.pending->contains(row.client_id)) continue;
    if (it == first.end()) {
      list.push_back(kind.from_row(row));
      first.emplace(row.client_id, list.size() - 1);
      ++result.count;
      result.taken.insert(row.client_id);
      continue;
    }
    auto& record = list[it->second];
    const std::uint64_t row_secs = parse_timestamp_secs(row.updated_at);
    if (rules.live_row_revives && record.deleted_at) {
      kind.apply(record, row);
      record.deleted_at.reset();
      ++result.count;
      result.taken.insert(record.id);
      continue;
    }
    if constexpr (requires { Kind::tie_key(record); Kind::row_tie_key(row); }) {
      const bool own = unchanged_since_exchange<Kind>(rules.versions, kind.from_row(row));
      switch (own_version_stands(own, version_winner({kind.local_secs(record), Kind::tie_key(record)},
                                                     {row_secs, Kind::row_tie_key(row)}))) {
        case VersionWinner::Same:
          result.taken.insert(record.id);
          continue;
        case VersionWinner::Local:
          if (!record.deleted_at) result.reassert.insert(record.id);
          continue;
        case VersionWinner::Pulled: break;
      }
    } else {
      const std::uint64_t local_secs = kind.local_secs(record);
      if (row_secs < local_secs) continue;
      if (row_secs == local_secs) {
        // A row of the record's own second that is the record as it stands.
        if (Kind::push_row(record) == Kind::push_row(kind.from_row(row))) result.taken.insert(record.id);
        continue;
      }
    }
    kind.apply(record, row);
    ++result.count;
    result.taken.insert(record.id);
  }
  return result;
}

// What a merge says the cloud holds of `records`, noted in `list`.
template <class Kind>
void note_pulled(std::vector<core::CloudVersion>& list, const std::vector<typename Kind::Local>& records,
                 const std::vector<typename Kind::Row>& rows, const MergeResult& merged) {
  if (rows.empty()) return;
  core::CloudVersions versions(list);
  versions.note_pull(Kind::kKind, records, rows, merged.taken, merged.reassert, &Kind::push_row);
  list = versions.list();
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
  // A cycle from the start (after a sign-in, maybe to another account) knows
  // nothing of what this cloud holds.
  const bool from_start = since_secs == 0;
  if (from_start) copy->cloud_versions.clear();
  auto raw = cloud_pull_rows(to, Kind::kPath, since);
  if (!raw) return std::unexpected(raw.error());
  auto rows = cloud_rows_as<Row>(*raw);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    result.cursor = sync_cursor_later(result.cursor, row_cursor_candidate(row.server_updated_at, row.updated_at));
  }
  const std::set<std::string> pending(copy->pending.begin(), copy->pending.end());
  const MergeResult merged = merge(kind, copy->records, *rows, MergeRules{&pending});
  note_pulled<Kind>(copy->cloud_versions, copy->records, *rows, merged);

  std::set<std::string> confirmed;
  for (const auto& id : pending) {
    if (cloud_delete_one(to, Kind::kPath, id)) confirmed.insert(id);
  }
  // The earliest deletion the service did not confirm.
  std::uint64_t unconfirmed = std::numeric_limits<std::uint64_t>::max();
  std::set<std::string> deleted_there;
  for (const Local& record : copy->records) {
    if (!record.deleted_at || pending.contains(record.id)) continue;
    const std::uint64_t secs = parse_timestamp_secs(*record.deleted_at);
    // One marked before the cursor went out before, unless the cloud still
    // holds it live (marked by a clock behind the cloud's).
    if (secs < since_secs && !core::cloud_knows(copy->cloud_versions, Kind::kKind, record.id)) continue;
    if (cloud_delete_one(to, Kind::kPath, record.id)) {
      deleted_there.insert(record.id);
    } else {
      unconfirmed = std::min(unconfirmed, secs);
    }
  }

  // What the cloud does not hold as it is here (changed here, whatever
  // this computer's clock stamped it with), without the rows it holds already.
  nlohmann::json selected = nlohmann::json::array();
  for (const Local& record : copy->records) {
    if (record.deleted_at || pending.contains(record.id)) continue;
    nlohmann::json row = Kind::push_row(record);
    if (!merged.reassert.contains(record.id) &&
        core::cloud_holds(copy->cloud_versions, Kind::kKind, record.id, row)) {
      continue;
    }
    selected.push_back(std::move(row));
  }
  if (!selected.empty()) {
    nlohmann::json body = nlohmann::json::object();
    body[std::string(Kind::kBodyKey)] = selected;
    auto answer = cloud_post_plain_json(to, to.base_url + "/api/" + std::string(Kind::kPath), compact_json(body));
    if (auto st = cloud_push_outcome(answer, Kind::kPath); !st) return std::unexpected(st.error());
    result.pushed = selected.size();
  }

  auto saved = kind.update([&](Snapshot<Local>& now) -> core::Status {
    if (from_start) now.cloud_versions.clear();
    const std::set<std::string> still(now.pending.begin(), now.pending.end());
    const MergeResult replayed = merge(kind, now.records, *rows, MergeRules{&still});
    result.pulled = replayed.count;
    note_pulled<Kind>(now.cloud_versions, now.records, *rows, replayed);
    std::erase_if(now.pending, [&](const std::string& id) { return confirmed.contains(id); });
    // What the cloud holds now: the confirmed deletions, then the push.
    core::CloudVersions versions(now.cloud_versions);
    for (const auto& id : confirmed) versions.drop(Kind::kKind, id);
    for (const auto& id : deleted_there) versions.drop(Kind::kKind, id);
    versions.set_pushed(Kind::kKind, selected);
    versions.keep_only(Kind::kKind, now.records);
    now.cloud_versions = versions.list();
    return {};
  });
  if (!saved) return std::unexpected(saved.error());
  hold_cursor_at(result.cursor, unconfirmed);
  return result;
}

}  // namespace quelby::notes::record_cycle
