/*
 * Fingerprints pushed rows and keeps them by kind and id. A CloudVersions object collects changes
 * in an ordered map and writes them out as a sorted list; the free functions search such a list by
 * bisection, so its order is what ties the two halves together.
 */
#include "core/cloud_versions.h"

#include <algorithm>

#include "core/hash.h"

namespace quelby::core {

// Invalid UTF-8 is replaced rather than thrown on. The JSON type keeps object keys sorted, so the
// order in which members were added does not alter the hash.
std::string cloud_version_of(const nlohmann::json& push_row) {
  return core::sha256_hex(push_row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

CloudVersions::CloudVersions(const std::vector<CloudVersion>& list) {
  // If the list repeats a key, the last entry wins.
  for (const auto& v : list) map_[{v.kind, v.id}] = v.version;
}

namespace {
const CloudVersion* find_version(const std::vector<CloudVersion>& list, std::string_view kind, std::string_view id) {
  const auto key = [](const CloudVersion& v) { return std::pair<std::string_view, std::string_view>(v.kind, v.id); };
  auto it = std::lower_bound(list.begin(), list.end(), std::pair(kind, id),
                             [&](const CloudVersion& v, const auto& k) { return key(v) < k; });
  // The search stops at the first key not below the wanted one: with "a" and "c" listed, "b" lands
  // on "c", hence the equality test.
  return it != list.end() && key(*it) == std::pair(kind, id) ? &*it : nullptr;
}
}  // namespace

bool cloud_holds(const std::vector<CloudVersion>& list, std::string_view kind, std::string_view id,
                 const nlohmann::json& push_row) {
  const CloudVersion* held = find_version(list, kind, id);
  return held && held->version == cloud_version_of(push_row);
}

bool cloud_knows(const std::vector<CloudVersion>& list, std::string_view kind, std::string_view id) {
  return find_version(list, kind, id) != nullptr;
}

void CloudVersions::set(std::string_view kind, std::string_view id, std::string version) {
  map_[{std::string(kind), std::string(id)}] = std::move(version);
}

void CloudVersions::drop(std::string_view kind, std::string_view id) {
  map_.erase(std::pair<std::string, std::string>(kind, id));
}

// Rows without a text `client_id` are skipped.
void CloudVersions::set_pushed(std::string_view kind, const nlohmann::json& rows) {
  for (const auto& row : rows) {
    if (row.is_object() && row.contains("client_id") && row["client_id"].is_string()) {
      set(kind, row["client_id"].get<std::string>(), cloud_version_of(row));
    }
  }
}

std::vector<CloudVersion> CloudVersions::list() const {
  std::vector<CloudVersion> out;
  out.reserve(map_.size());
  for (const auto& [key, version] : map_) out.push_back(CloudVersion{key.first, key.second, version});
  return out;
}

}  // namespace quelby::core
