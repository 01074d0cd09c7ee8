/*
 * Imitates presigned uploads and downloads over one in-memory object map. A test announces an
 * object with expect(), the client sends it to upload_url(), and put() stores the body once its
 * checks pass; get() then serves it, as it does objects placed by put_object(). Scripted answers
 * are queued separately for each direction and used up one per request. Handlers and accessors
 * take the same mutex, and the accessors return copies.
 */
#include "fakes/fake_storage.h"

#include <fmt/format.h>

#include "core/hash.h"
#include "core/http.h"

namespace quelby::test {

namespace {
constexpr std::string_view kUploadPrefix = "/upload/";
constexpr std::string_view kDownloadPrefix = "/download/";

// Derived from the name alone, so get() can recompute and compare it without remembering which
// addresses were handed out.
std::string signature_of(const std::string& object) { return core::sha256_hex(object).substr(0, 16); }

FakeResponse refuse(int status, const std::string& error) {
  // Doubled braces are literal ones to fmt. The error is inserted without JSON escaping, so it
  // must be a plain word such as size_mismatch.
  return FakeResponse::json(fmt::format(R"({{"error":"{}"}})", error), status);
}
}  // namespace

FakeStorage::FakeStorage() {
  // Takes every method, so that put() can answer 405 to a wrong one and still record it.
  server_.on_prefix("*", std::string(kUploadPrefix), Route::computed([this](const CapturedRequest& r) { return put(r); }));
  server_.on_prefix("GET", std::string(kDownloadPrefix),
                    Route::computed([this](const CapturedRequest& r) { return get(r); }));
}

std::string FakeStorage::upload_url(const std::string& object) const {
  return server_.url(std::string(kUploadPrefix) + object + "?sig=" + signature_of(object));
}

std::string FakeStorage::download_url(const std::string& object) const {
  return server_.url(std::string(kDownloadPrefix) + core::url_encode_component(object) + "?sig=" + signature_of(object));
}

void FakeStorage::put_object(const std::string& object, std::string bytes) {
  std::lock_guard lock(mu_);
  stored_[object] = std::move(bytes);
}

std::vector<std::string> FakeStorage::downloads() const {
  std::lock_guard lock(mu_);
  return downloads_;
}

void FakeStorage::queue_download(FakeResponse answer) {
  std::lock_guard lock(mu_);
  queued_downloads_.push_back(std::move(answer));
}

FakeResponse FakeStorage::get(const CapturedRequest& r) {
  const std::string object = r.path.substr(kDownloadPrefix.size());
  std::lock_guard lock(mu_);
  // Recorded before any check, so refused and scripted downloads are listed too.
  downloads_.push_back(object);
  // A queued answer goes out whatever the object or signature, and the stored object is left
  // untouched for the next request.
  if (!queued_downloads_.empty()) {
    FakeResponse next = std::move(queued_downloads_.front());
    queued_downloads_.erase(queued_downloads_.begin());
    return next;
  }
  auto it = stored_.find(object);
  auto sig = r.query.find("sig");
  if (it == stored_.end() || sig == r.query.end() || sig->second != signature_of(object)) {
    return refuse(404, "no_such_object");
  }
  if (!r.header("Authorization").empty()) return refuse(400, "authorization_not_allowed");
  FakeResponse answer;
  answer.headers["Content-Type"] = "application/octet-stream";
  answer.body = it->second;
  return answer;
}

void FakeStorage::expect(const std::string& object, std::string sha256_hex, std::size_t size, std::string content_type) {
  std::lock_guard lock(mu_);
  // Announcing an object again replaces its expectation. An accepted upload does not remove it, so
  // the same PUT may be repeated.
  expected_[object] = Expected{std::move(sha256_hex), size, std::move(content_type)};
}

std::vector<FakeStorage::Upload> FakeStorage::uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

std::optional<std::string> FakeStorage::stored(const std::string& object) const {
  std::lock_guard lock(mu_);
  auto it = stored_.find(object);
  if (it == stored_.end()) return std::nullopt;
  return it->second;
}

void FakeStorage::queue_status(int status) {
  std::lock_guard lock(mu_);
  queued_.push_back(status);
}

FakeResponse FakeStorage::put(const CapturedRequest& r) {
  const std::string object = r.path.substr(kUploadPrefix.size());
  std::lock_guard lock(mu_);
  // Every return below goes through this, which logs the request with the status it got. It relies
  // on the lock already held.
  auto answer = [&](FakeResponse response) {
    uploads_.push_back({object, r, response.status});
    return response;
  };
  if (r.method != "PUT") return answer(refuse(405, "method_not_allowed"));
  // Checked after the method, so only a PUT uses up a queued status. Nothing is stored, and a
  // retry once the queue is empty meets the normal checks.
  if (!queued_.empty()) {
    const int status = queued_.front();
    queued_.erase(queued_.begin());
    return answer(refuse(status, "scripted"));
  }
  auto it = expected_.find(object);
  if (it == expected_.end() || !r.query.contains("sig")) return answer(refuse(404, "no_such_upload"));
  if (!r.header("Authorization").empty()) return answer(refuse(400, "authorization_not_allowed"));
  if (r.header("Content-Type") != it->second.content_type) return answer(refuse(400, "content_type_mismatch"));
  // Size goes before the hash, so a cut-off body is reported as size_mismatch, and
  // checksum_mismatch means the right length with different bytes.
  if (r.body.size() != it->second.size) return answer(refuse(400, "size_mismatch"));
  if (core::sha256_hex(r.body) != it->second.sha256) return answer(refuse(400, "checksum_mismatch"));
  stored_[object] = r.body;
  return answer(FakeResponse::json("{}"));
}

}  // namespace quelby::test
