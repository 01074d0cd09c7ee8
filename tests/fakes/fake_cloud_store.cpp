// The record resources of FakeCloud as a service that keeps them
// (keep_records): rows per account and kind, stamped by the fake's clock.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "core/time.h"
#include "fakes/fake_cloud.h"

namespace quelby::test {

namespace {

const std::set<std::string, std::less<>> kKeptKinds = {"folders", "notes", "meetings", "boards", "cards",
                                                       "transcriptions", "conversations", "vocabulary"};

// The member of a push body that holds its rows.
std::string rows_member(const std::string& kind) { return kind == "vocabulary" ? "entries" : kind; }

std::int64_t micros_of(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

std::string stamp_text(std::int64_t us) {
  return core::format_rfc3339_micros(std::chrono::system_clock::time_point(std::chrono::microseconds(us)));
}

FakeResponse json_answer(const nlohmann::json& value, int status = 200) {
  return FakeResponse::json(value.dump(), status);
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

void FakeCloud::keep_records(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard lock(mu_);
  keeping_records_ = true;
  record_clock_ = std::move(clock);
}

std::optional<std::string> FakeCloud::kept_settings(const std::string& account) const {
  std::lock_guard lock(mu_);
  auto it = kept_settings_.find(account);
  if (it == kept_settings_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeCloud::kept_rows(const std::string& account, const std::string& kind) const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::int64_t, std::string>> rows;
  auto a = kept_.find(account);
  if (a == kept_.end()) return {};
  auto k = a->second.find(kind);
  if (k == a->second.end()) return {};
  for (const auto& [id, kept] : k->second) {
    auto row = nlohmann::json::parse(kept.row);
    row["server_updated_at"] = stamp_text(kept.stamp_us);
    row["deleted_at"] = kept.deleted_at ? nlohmann::json(*kept.deleted_at) : nlohmann::json(nullptr);
    rows.emplace_back(kept.stamp_us, row.dump());
  }
  std::sort(rows.begin(), rows.end());
  std::vector<std::string> out;
  for (auto& [stamp, text] : rows) out.push_back(std::move(text));
  return out;
}

std::optional<FakeResponse> FakeCloud::kept_reply_locked(const std::string& method, const std::string& path,
                                                         const CloudRequest& r) {
  // The path as sent: a per-id DELETE is routed by its prefix.
  const std::string& sent = r.raw.path;
  if (!keeping_records_ || !path.starts_with("/api/") || !sent.starts_with("/api/")) return std::nullopt;
  if (sent == "/api/me/settings") {
    // One document per account, stored as it was put.
    if (method == "GET") {
      auto it = kept_settings_.find(r.account);
      return FakeResponse::json(it == kept_settings_.end() ? "null" : it->second);
    }
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("settings") || !body["settings"].is_object() ||
        !body.contains("updated_at") || !body["updated_at"].is_number_unsigned()) {
      return json_answer({{"error", "bad_request"}}, 400);
    }
    kept_settings_[r.account] = body.dump();
    return json_answer({{"ok", true}});
  }
  std::string_view rest = std::string_view(sent).substr(5);
  const std::string kind(rest.substr(0, rest.find('/')));
  if (!kKeptKinds.contains(kind)) return std::nullopt;
  rest.remove_prefix(kind.size());
  const auto now = record_clock_ ? record_clock_() : std::chrono::system_clock::now();
  const auto stamp = [&] { return last_stamp_us_ = std::max(micros_of(now), last_stamp_us_ + 1); };
  auto& rows = kept_[r.account][kind];
  const auto mark_deleted = [&](const std::string& id) {
    auto it = rows.find(id);
    if (it == rows.end()) return false;
    it->second.stamp_us = stamp();
    it->second.deleted_at = core::format_rfc3339_seconds(now);
    return true;
  };

  if (method == "GET" && rest.empty()) {
    std::int64_t since = 0;
    if (auto q = r.raw.query.find("since"); q != r.raw.query.end()) {
      auto parsed = core::parse_rfc3339(q->second);
      if (!parsed) return json_answer({{"error", "bad_cursor"}}, 400);
      since = micros_of(*parsed);
    }
    std::vector<std::pair<std::int64_t, nlohmann::json>> found;
    for (const auto& [id, kept] : rows) {
      if (kept.stamp_us <= since) continue;
      auto row = nlohmann::json::parse(kept.row);
      row["server_updated_at"] = stamp_text(kept.stamp_us);
      row["deleted_at"] = kept.deleted_at ? nlohmann::json(*kept.deleted_at) : nlohmann::json(nullptr);
      found.emplace_back(kept.stamp_us, std::move(row));
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    nlohmann::json out = nlohmann::json::array();
    for (auto& [s, row] : found) out.push_back(std::move(row));
    return json_answer(out);
  }
  if (method == "POST" && rest.empty()) {
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    const std::string member = rows_member(kind);
    if (!body.is_object() || !body.contains(member) || !body[member].is_array()) {
      return json_answer({{"error", "bad_request"}}, 400);
    }
    for (const auto& row : body[member]) {
      if (!row.is_object() || !row.contains("client_id") || !row["client_id"].is_string()) {
        return json_answer({{"error", "bad_request"}}, 400);
      }
    }
    for (auto row : body[member]) {
      const std::string id = row["client_id"];
      row.erase("server_updated_at");
      row.erase("deleted_at");
      rows[id] = KeptRow{row.dump(), stamp(), std::nullopt};
    }
    return json_answer({{"ok", true}});
  }
  if (method == "POST" && rest == "/delete") {
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("ids") || !body["ids"].is_array()) {
      return json_answer({{"error", "bad_request"}}, 400);
    }
    for (const auto& id : body["ids"]) {
      if (id.is_string()) mark_deleted(id.get<std::string>());
    }
    return json_answer({{"ok", true}});
  }
  if (method == "DELETE" && rest.size() > 1) {
    // The id as sent, percent-encoded by the client.
    const std::string target = r.raw.target.substr(0, r.raw.target.find('?'));
    const std::string id = percent_decoded(target.substr(target.rfind('/') + 1));
    if (!mark_deleted(id)) return json_answer({{"error", "not_found"}}, 404);
    return json_answer({{"ok", true}});
  }
  return std::nullopt;
}

}  // namespace quelby::test
