#pragma once
// What the cloud holds of each synchronised record, as this computer last
// exchanged it: a fingerprint of the record's pushed row, noted when a pull
// leaves the record as the cloud's row (taken, or the same) and when a push
// of it is accepted, dropped when the cloud or this computer deletes it or
// the cloud holds another version. A push leaves out a record whose row is
// the one the cloud holds: a row taken from the pull and not changed here
// since is never sent back, so it cannot undo a deletion another computer
// made meanwhile. Kept in the record's own store (notes.json, boards.json,
// history.json, agent_conversations.json, attachments.json), so it is
// written with the records it speaks of.
//
// A record is matched by its `id` member, or by `client_id` when it has no
// `id`; it has `live()`. A pulled row has `client_id` and `deleted_at`.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/record.h"

namespace quelby::core {

struct CloudVersion {
  std::string kind;  // the store's own kind word: "note", "notebook", "board", "card", ...
  std::string id;
  std::string version;  // cloud_version_of the pushed row

  bool operator==(const CloudVersion&) const = default;
};

inline auto record_fields(RecordTag<CloudVersion>) {
  return record_table<CloudVersion>("cloud version", field("kind", &CloudVersion::kind).required(),
                                    field("id", &CloudVersion::id).required(),
                                    field("version", &CloudVersion::version).required())
      .array_form();
}

// The fingerprint of a pushed row (its compact JSON, times included).
std::string cloud_version_of(const nlohmann::json& push_row);

// The id a record is matched by.
template <class Record>
const std::string& cloud_record_id(const Record& record) {
  if constexpr (requires { record.id; }) {
    return record.id;
  } else {
    return record.client_id;
  }
}

// True when `list` (as CloudVersions::list writes it, in order) says the
// cloud holds exactly this row of the record. A list out of order can only
// miss, and a missed row is pushed.
bool cloud_holds(const std::vector<CloudVersion>& list, std::string_view kind, std::string_view id,
                 const nlohmann::json& push_row);

// True when `list` says the cloud holds some live row of the record.
bool cloud_knows(const std::vector<CloudVersion>& list, std::string_view kind, std::string_view id);

// A store's list while a cycle works on it.
class CloudVersions {
public:
  explicit CloudVersions(const std::vector<CloudVersion>& list);

  void set(std::string_view kind, std::string_view id, std::string version);
  void drop(std::string_view kind, std::string_view id);
  // The rows of a push body the cloud accepted.
  void set_pushed(std::string_view kind, const nlohmann::json& rows);
  // After a merge of `rows` into `records`: a live record the merge left as
  // its row (`taken`, and not in `reassert`, the records whose version beat
  // the row) is held there as `push_row` gives it; a record the cloud holds
  // otherwise is not. A live record whose pulled deletion was held back
  // keeps its note: unchanged here, it is not pushed back.
  template <class Record, class Row, class PushRow>
  void note_pull(std::string_view kind, const std::vector<Record>& records, const std::vector<Row>& rows,
                 const std::set<std::string>& taken, const std::set<std::string>& reassert, PushRow push_row) {
    if (rows.empty()) return;
    std::unordered_map<std::string_view, const Record*> first;
    first.reserve(records.size());
    for (const auto& r : records) first.emplace(cloud_record_id(r), &r);
    for (const auto& row : rows) {
      auto it = first.find(row.client_id);
      if (it == first.end()) continue;
      const Record& record = *it->second;
      const std::string& id = cloud_record_id(record);
      if (record.live() && taken.contains(id) && !reassert.contains(id)) {
        set(kind, id, cloud_version_of(push_row(record)));
      } else if (!record.live() || !row.deleted_at) {
        drop(kind, id);
      }
    }
  }
  // Forgets the records of `kind` the store no longer has.
  template <class Record>
  void keep_only(std::string_view kind, const std::vector<Record>& records) {
    std::set<std::string_view> ids;
    for (const auto& r : records) ids.insert(cloud_record_id(r));
    std::erase_if(map_, [&](const auto& entry) { return entry.first.first == kind && !ids.contains(entry.first.second); });
  }
  // In a fixed order, so an unchanged list writes the same bytes.
  std::vector<CloudVersion> list() const;

private:
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> map_;
};

}  // namespace quelby::core
