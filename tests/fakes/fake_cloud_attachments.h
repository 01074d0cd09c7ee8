#pragma once
// The cloud service's attachment endpoints, added to a FakeCloud, with the
// object storage behind them in a FakeStorage:
//
// - POST /api/attachments/presign: a plain JSON body (a gzip one is 400)
//   with client_id (36 characters), enc_algo "none", enc_nonce null,
//   filename, mime, owner_client_id, owner_type, sha256 (64 lower-case hex
//   digits) and size_bytes; answers {attachment_id, upload_url, r2_key}
//   with an upload address in the storage for that size, digest and type.
// - POST /api/attachments/complete {"attachment_id"}: 200 once the storage
//   holds the upload (the service then holds the record, status "active"),
//   409 before, 404 for an unknown id.
// - GET /api/attachments/<attachment_id>/url: {"url": download address}
//   for a completed upload, 409 before, 404 for an unknown id.
// - GET /api/attachments?since=<RFC 3339>: the records changed after it
//   (server_updated_at later than since), each with id, client_id, ...;
//   400 for a since it cannot read.
// - POST /api/attachments {"attachments": [...]}: the push (stored).
// - POST /api/attachments/delete {"ids": [...]} and DELETE
//   /api/attachments/<client_id>: deletions; the bulk one can be missing
//   (404, as on an older service).
//
// Records are kept per account (the session's), as the service keeps them;
// one put_record() gives without an account is seen by every account.
//
// Every call is recorded under its step's name: "presign", "complete",
// "url", "pull", "push", "delete", "delete_one". queue_reply() answers the
// next call of a step with a scripted reply instead (FakeResponse::of(Drop)
// for none).
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.h"
#include "fakes/fake_storage.h"

namespace quelby::test {

class FakeCloudAttachments {
public:
  FakeCloudAttachments(FakeCloud& cloud, FakeStorage& storage);
  FakeCloudAttachments(const FakeCloudAttachments&) = delete;
  FakeCloudAttachments& operator=(const FakeCloudAttachments&) = delete;

  void queue_reply(const std::string& step, FakeResponse answer);
  // Runs `hook` after each call of `step` was handled and before its answer
  // goes out, outside the fake's lock: a slow answer, which a test holds
  // back while another computer works. An empty hook removes it.
  void on_answered(const std::string& step, std::function<void(const CloudRequest&)> hook);
  std::vector<CloudRequest> calls(const std::string& step) const;
  // The bulk delete answers 404 while set.
  void set_bulk_delete_missing(bool missing);

  // A record the service holds, as it would send it (keys of ApiAttachment;
  // server_updated_at is set when absent). An uploaded file for it goes in
  // with put_file.
  void put_record(nlohmann::json record, const std::string& account = {});
  void put_file(const std::string& attachment_id, std::string bytes);
  // The records held, in the order first stored: of every account, or of
  // one (with those every account sees).
  std::vector<nlohmann::json> records() const;
  std::vector<nlohmann::json> records(const std::string& account) const;
  // The ids the deletions named, in order.
  std::vector<std::string> deleted_ids() const;

private:
  FakeResponse take(const std::string& step, const CloudRequest& r);
  FakeResponse answer(const std::string& step, const CloudRequest& r);
  FakeResponse presign(const CloudRequest& r);
  FakeResponse complete(const CloudRequest& r);
  FakeResponse url(const CloudRequest& r);
  FakeResponse pull(const CloudRequest& r);
  FakeResponse push(const CloudRequest& r);
  FakeResponse bulk_delete(const CloudRequest& r);
  FakeResponse delete_one(const CloudRequest& r);
  std::string next_server_time();
  void mark_deleted(const std::string& account, const std::string& client_id);
  // mu_ held.
  std::vector<nlohmann::json>& records_of(const std::string& account) { return records_[account]; }

  struct Pending {
    nlohmann::json record;  // the presign's announcement
    bool completed = false;
  };

  FakeStorage& storage_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<FakeResponse>> queued_;
  std::map<std::string, std::vector<CloudRequest>> calls_;
  std::map<std::string, std::function<void(const CloudRequest&)>> answered_hooks_;
  std::map<std::string, Pending> pending_;  // by attachment_id
  std::map<std::string, std::vector<nlohmann::json>> records_;  // by account; "": seen by all
  std::vector<std::string> deleted_;
  bool bulk_missing_ = false;
  int ids_ = 0;
  int clock_ = 0;
};

}  // namespace quelby::test
