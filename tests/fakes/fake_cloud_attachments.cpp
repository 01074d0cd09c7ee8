/*
 * Answers the attachment endpoints of a FakeCloud from memory: upload, pull, push and delete. Each
 * route enters take() under a step name; answer() records the request and gives a queued reply or
 * runs that step's handler, then take() runs the step's hook before the answer goes out. An upload
 * passes through presign, a put to the storage and complete, which turns the pending entry into a
 * record that pull can deliver. Records are kept per account, and those under the empty account
 * are visible to every account. mu_ guards this state, and the handlers take it themselves.
 */
#include "fakes/fake_cloud_attachments.h"

#include <algorithm>
#include <chrono>

#include "core/time.h"

namespace quelby::test {

namespace {

constexpr std::string_view kAttachmentsPrefix = "/api/attachments/";

FakeResponse refused(const std::string& error, int status) {
  return FakeResponse::json(nlohmann::json{{"error", error}}.dump(), status);
}

// Uppercase digits are refused too. A missing key arrives here as JSON null and fails the string
// test.
bool lower_hex64(const nlohmann::json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The part of the path after /api/attachments/.
std::string tail_of(const CloudRequest& r) { return r.raw.path.substr(kAttachmentsPrefix.size()); }

}  // namespace

// The handlers capture this, so the object must stay in place for as long as the cloud serves
// requests. The step names given here are the keys for queue_reply(), calls() and on_answered().
// The trailing slash in the prefix keeps the two GET routes apart: /api/attachments is a pull,
// /api/attachments/att-1/url a download address.
FakeCloudAttachments::FakeCloudAttachments(FakeCloud& cloud, FakeStorage& storage) : storage_(storage) {
  cloud.route("POST", "/api/attachments/presign", [this](const CloudRequest& r) { return take("presign", r); });
  cloud.route("POST", "/api/attachments/complete", [this](const CloudRequest& r) { return take("complete", r); });
  cloud.route("GET", "/api/attachments", [this](const CloudRequest& r) { return take("pull", r); });
  cloud.route("POST", "/api/attachments", [this](const CloudRequest& r) { return take("push", r); });
  cloud.route("POST", "/api/attachments/delete", [this](const CloudRequest& r) { return take("delete", r); });
  cloud.route_prefix("GET", std::string(kAttachmentsPrefix), [this](const CloudRequest& r) { return take("url", r); });
  cloud.route_prefix("DELETE", std::string(kAttachmentsPrefix),
                     [this](const CloudRequest& r) { return take("delete_one", r); });
}

// Replies are used up in order, one per request of that step. A name that no route uses is stored
// but never answered.
void FakeCloudAttachments::queue_reply(const std::string& step, FakeResponse answer) {
  std::lock_guard lock(mu_);
  queued_[step].push_back(std::move(answer));
}

std::vector<CloudRequest> FakeCloudAttachments::calls(const std::string& step) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(step);
  return it == calls_.end() ? std::vector<CloudRequest>{} : it->second;
}

// While set, the bulk delete answers 404 and marks nothing, unless a reply is queued for it.
// Deleting one by one still works.
void FakeCloudAttachments::set_bulk_delete_missing(bool missing) {
  std::lock_guard lock(mu_);
  bulk_missing_ = missing;
}

// Puts a record in place without an upload. A server_updated_at given by the caller is kept, so a
// test can choose which cursors see it. A record with the same client_id in the same account is
// replaced; records without one all compare as the empty string.
void FakeCloudAttachments::put_record(nlohmann::json record, const std::string& account) {
  std::lock_guard lock(mu_);
  if (!record.contains("server_updated_at")) record["server_updated_at"] = next_server_time();
  const auto client_id = record.value("client_id", std::string());
  auto& records = records_of(account);
  auto it = std::find_if(records.begin(), records.end(),
                         [&](const nlohmann::json& r) { return r.value("client_id", std::string()) == client_id; });
  if (it != records.end()) {
    *it = std::move(record);
  } else {
    records.push_back(std::move(record));
  }
}

void FakeCloudAttachments::put_file(const std::string& attachment_id, std::string bytes) {
  storage_.put_object(attachment_id, std::move(bytes));
  std::lock_guard lock(mu_);
  // The entry is created if there was no presign, with an empty record. That is enough for url()
  // to answer, but no record appears in a pull; put_record() adds one.
  pending_[attachment_id].completed = true;
}

std::vector<nlohmann::json> FakeCloudAttachments::records() const {
  std::lock_guard lock(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& [account, records] : records_) out.insert(out.end(), records.begin(), records.end());
  return out;
}

std::vector<nlohmann::json> FakeCloudAttachments::records(const std::string& account) const {
  std::lock_guard lock(mu_);
  std::vector<nlohmann::json> out;
  for (const std::string& of : {std::string(), account}) {
    if (auto it = records_.find(of); it != records_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    // With an empty account both passes would name the same list, and its records would come out
    // twice.
    if (account.empty()) break;
  }
  return out;
}

std::vector<std::string> FakeCloudAttachments::deleted_ids() const {
  std::lock_guard lock(mu_);
  return deleted_;
}

// Call with mu_ held, as it advances clock_. Each call is one second later than the last, so no
// two stamps are equal even at whole seconds: the first is 00:00:01 on 1 January 2030, the second
// 00:00:02. A cursor taken from a real clock before 2030 lies before all of them.
std::string FakeCloudAttachments::next_server_time() {
  using namespace std::chrono;
  const sys_seconds base = sys_days(year(2030) / 1 / 1);
  return core::format_rfc3339_seconds(base + seconds(++clock_));
}

void FakeCloudAttachments::on_answered(const std::string& step, std::function<void(const CloudRequest&)> hook) {
  std::lock_guard lock(mu_);
  if (hook) {
    answered_hooks_[step] = std::move(hook);
  } else {
    answered_hooks_.erase(step);
  }
}

FakeResponse FakeCloudAttachments::take(const std::string& step, const CloudRequest& r) {
  FakeResponse out = answer(step, r);
  std::function<void(const CloudRequest&)> hook;
  {
    std::lock_guard lock(mu_);
    // The hook is copied out so that it runs with mu_ released and can call put_record() or other
    // methods that lock it. By then the handler's changes are stored and the answer is fixed, so
    // what the hook changes shows only in later requests.
    if (auto it = answered_hooks_.find(step); it != answered_hooks_.end()) hook = it->second;
  }
  if (hook) hook(r);
  return out;
}

FakeResponse FakeCloudAttachments::answer(const std::string& step, const CloudRequest& r) {
  {
    std::lock_guard lock(mu_);
    // Recorded before any check of the step's own, so calls() also lists requests that are then
    // refused.
    calls_[step].push_back(r);
    auto q = queued_.find(step);
    // A queued reply replaces the handler altogether: a queued 200 for a push stores no record.
    // The lock ends with this block because the handlers below lock mu_ again.
    if (q != queued_.end() && !q->second.empty()) {
      FakeResponse next = std::move(q->second.front());
      q->second.erase(q->second.begin());
      return next;
    }
  }
  if (step == "presign") return presign(r);
  if (step == "complete") return complete(r);
  if (step == "url") return url(r);
  if (step == "pull") return pull(r);
  if (step == "push") return push(r);
  if (step == "delete") return bulk_delete(r);
  return delete_one(r);
}

FakeResponse FakeCloudAttachments::presign(const CloudRequest& r) {
  if (r.gzipped) return refused("presign takes plain JSON", 400);
  // With exceptions off, unreadable text gives a discarded value, which is not an object and so
  // ends in the 400 below.
  const auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (!body.is_object()) return refused("expected a JSON object", 400);
  for (const char* key : {"client_id", "filename", "mime", "owner_client_id", "owner_type"}) {
    if (!body.contains(key) || !body[key].is_string()) return refused(std::string("missing ") + key, 400);
  }
  if (body["client_id"].get<std::string>().size() != 36) return refused("client_id", 400);
  // enc_nonce must be present and null; leaving the key out is refused as well.
  if (body.value("enc_algo", nlohmann::json()) != "none" || !body.contains("enc_nonce") || !body["enc_nonce"].is_null())
    return refused("encryption", 400);
  if (!lower_hex64(body.value("sha256", nlohmann::json()))) return refused("sha256", 400);
  // Takes integers from 0 up; -1 and 12.0 are both refused.
  if (!body.contains("size_bytes") || !body["size_bytes"].is_number_unsigned()) return refused("size_bytes", 400);
  std::lock_guard lock(mu_);
  // push() draws from the same counter, so ids never repeat between the two. A refused request
  // uses none.
  const std::string id = "att-" + std::to_string(++ids_);
  const std::string r2_key = "attachments/" + body["client_id"].get<std::string>();
  // The storage must know the id, hash, size and type before the client receives the address to
  // upload to.
  storage_.expect(id, body["sha256"], body["size_bytes"].get<std::size_t>(), body["mime"]);
  nlohmann::json record = body;
  record["id"] = id;
  record["r2_key"] = r2_key;
  pending_[id] = Pending{std::move(record), false};
  return FakeResponse::json(
      nlohmann::json{{"attachment_id", id}, {"upload_url", storage_.upload_url(id)}, {"r2_key", r2_key}}.dump());
}

FakeResponse FakeCloudAttachments::complete(const CloudRequest& r) {
  if (r.gzipped) return refused("complete takes plain JSON", 400);
  const auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("attachment_id") || !body["attachment_id"].is_string())
    return refused("missing attachment_id", 400);
  const std::string id = body["attachment_id"];
  std::lock_guard lock(mu_);
  // An unknown id is 404; a known one whose bytes have not reached the storage is 409, and the
  // client can complete it later.
  auto it = pending_.find(id);
  if (it == pending_.end()) return refused("not_found", 404);
  if (!storage_.stored(id)) return refused("upload_missing", 409);
  it->second.completed = true;
  // Copied, not moved: the pending entry stays, since url() looks ids up there.
  nlohmann::json record = it->second.record;
  record["status"] = "active";
  record["updated_at"] = core::format_rfc3339_seconds(std::chrono::system_clock::now());
  record["server_updated_at"] = next_server_time();
  record.erase("enc_nonce");
  records_of(r.account).push_back(std::move(record));
  return FakeResponse::json(R"({"ok":true})");
}

FakeResponse FakeCloudAttachments::url(const CloudRequest& r) {
  const std::string tail = tail_of(r);
  static constexpr std::string_view kUrlSuffix = "/url";
  if (!tail.ends_with(kUrlSuffix)) return refused("not_found", 404);
  // For /api/attachments/att-1/url the tail is "att-1/url" and the id "att-1".
  const std::string id = tail.substr(0, tail.size() - kUrlSuffix.size());
  std::lock_guard lock(mu_);
  // Only presign() and put_file() make entries here, so an id that push() handed out is 404 until
  // put_file() supplies its bytes.
  auto it = pending_.find(id);
  if (it == pending_.end()) return refused("not_found", 404);
  if (!it->second.completed) return refused("not_ready", 409);
  return FakeResponse::json(nlohmann::json{{"url", storage_.download_url(id)}}.dump());
}

FakeResponse FakeCloudAttachments::pull(const CloudRequest& r) {
  auto since_it = r.raw.query.find("since");
  if (since_it == r.raw.query.end()) return refused("since required", 400);
  auto since = core::parse_rfc3339(since_it->second);
  if (!since) return refused("bad since", 400);
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& of : {std::string(), r.account}) {
    for (const auto& rec : records_of(of)) {
      auto at = core::parse_rfc3339(rec.value("server_updated_at", std::string()));
      // Strictly later, so a client that sends back the newest stamp it saw does not get that row
      // again. Deleted rows are sent like others, with their deleted_at. A row whose stamp cannot
      // be read is sent every time.
      if (!at || *at > *since) out.push_back(rec);
    }
    if (r.account.empty()) break;
  }
  return FakeResponse::json(out.dump());
}

FakeResponse FakeCloudAttachments::push(const CloudRequest& r) {
  const auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("attachments") || !body["attachments"].is_array())
    return refused("expected {\"attachments\": [...]}", 400);
  std::lock_guard lock(mu_);
  // Items are stored as they are read: a bad one ends the push with 400, and those before it stay
  // stored.
  for (const auto& item : body["attachments"]) {
    if (!item.is_object() || !item.contains("client_id") || !item["client_id"].is_string())
      return refused("client_id", 400);
    // The pushed item replaces the stored row whole. Fields it leaves out are gone, deleted_at
    // among them, so pushing a deleted row without it brings the row back.
    nlohmann::json record = item;
    record.erase("enc_nonce");
    record["server_updated_at"] = next_server_time();
    // The account's own record, or one every account sees.
    std::vector<nlohmann::json>* where = &records_of(r.account);
    const auto same = [&](const nlohmann::json& rec) { return rec.value("client_id", std::string()) == item["client_id"]; };
    auto it = std::find_if(where->begin(), where->end(), same);
    // A row found under the empty account is updated there and stays visible to every account;
    // only an unknown client_id becomes a new row of the caller's own.
    if (it == where->end() && !r.account.empty()) {
      where = &records_of("");
      it = std::find_if(where->begin(), where->end(), same);
    }
    if (it != where->end()) {
      // Read from the old row before it is overwritten, so the id survives the push whatever the
      // client sent.
      record["id"] = it->value("id", std::string());
      *it = std::move(record);
    } else {
      record["id"] = "att-" + std::to_string(++ids_);
      records_of(r.account).push_back(std::move(record));
    }
  }
  return FakeResponse::json(R"({"ok":true})");
}

// Call with mu_ held. The id is noted even when no row matches, so deleted_ids() shows what was
// asked for, not what was found.
void FakeCloudAttachments::mark_deleted(const std::string& account, const std::string& client_id) {
  deleted_.push_back(client_id);
  for (auto& [of, records] : records_) {
    if (!of.empty() && of != account) continue;
    for (auto& rec : records) {
      if (rec.value("client_id", std::string()) == client_id) {
        // The row stays, and its new stamp puts it past existing cursors, which is how the next
        // pull tells other clients of the deletion.
        rec["server_updated_at"] = next_server_time();
        rec["deleted_at"] = rec["server_updated_at"];
      }
    }
  }
}

FakeResponse FakeCloudAttachments::bulk_delete(const CloudRequest& r) {
  std::lock_guard lock(mu_);
  if (bulk_missing_) return refused("not_found", 404);
  const auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("ids") || !body["ids"].is_array()) return refused("expected ids", 400);
  // All ids are checked before the first is marked, so a refused request deletes nothing.
  for (const auto& id : body["ids"]) {
    if (!id.is_string()) return refused("ids", 400);
  }
  for (const auto& id : body["ids"]) mark_deleted(r.account, id.get<std::string>());
  return FakeResponse::json(R"({"ok":true})");
}

FakeResponse FakeCloudAttachments::delete_one(const CloudRequest& r) {
  std::lock_guard lock(mu_);
  // The rest of the path is matched against client_id, not the "att-" id that url() takes. An
  // unknown one is also answered 200.
  mark_deleted(r.account, tail_of(r));
  return FakeResponse::json(R"({"ok":true})");
}

}  // namespace quelby::test
