#pragma once
// A storage server behind presigned upload addresses, faked on 127.0.0.1:
// PUT <base>/upload/<object>?sig=... is taken only for an object announced
// with expect(), without an Authorization header, with the expected
// Content-Type, and with a body whose size and SHA-256 match (400 with
// {"error": ...} otherwise, 404 for an unknown object). Every PUT is
// recorded. queue_status() answers the next PUTs with a status instead.
// Downloads: GET <base>/download/<object>?sig=... answers an object
// uploaded or put there (404 otherwise); queue_download() scripts the next.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/http_fake.h"

namespace quelby::test {

class FakeStorage {
public:
  FakeStorage();
  FakeStorage(const FakeStorage&) = delete;
  FakeStorage& operator=(const FakeStorage&) = delete;

  // The presigned address of `object` (http://127.0.0.1:PORT/upload/<object>?sig=<n>).
  std::string upload_url(const std::string& object) const;
  void expect(const std::string& object, std::string sha256_hex, std::size_t size, std::string content_type);

  struct Upload {
    std::string object;
    CapturedRequest request;
    int status = 0;  // what was answered
  };
  std::vector<Upload> uploads() const;
  // The body of an accepted upload of `object`.
  std::optional<std::string> stored(const std::string& object) const;
  void queue_status(int status);

  // The download address of `object`, and an object placed there directly
  // (uploaded elsewhere).
  std::string download_url(const std::string& object) const;
  void put_object(const std::string& object, std::string bytes);
  // The objects downloaded so far, in order.
  std::vector<std::string> downloads() const;
  void queue_download(FakeResponse answer);

  FakeHttpServer& server() { return server_; }
  std::string base_url() const { return server_.base_url(); }

private:
  struct Expected {
    std::string sha256;
    std::size_t size = 0;
    std::string content_type;
  };
  FakeResponse put(const CapturedRequest& r);
  FakeResponse get(const CapturedRequest& r);

  mutable std::mutex mu_;
  std::map<std::string, Expected> expected_;
  std::map<std::string, std::string> stored_;
  std::vector<Upload> uploads_;
  std::vector<int> queued_;
  std::vector<std::string> downloads_;
  std::vector<FakeResponse> queued_downloads_;
  FakeHttpServer server_;  // last: its handlers use the members above
};

}  // namespace quelby::test
