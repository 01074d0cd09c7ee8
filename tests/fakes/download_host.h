#pragma once
// A file download host on 127.0.0.1 for tests of model and program
// downloads: files by path with or without a Content-Length, sent in pieces
// with pauses, and the ways such hosts fail: 404 for unknown paths, an
// answer that never starts, a body that stops until released, a body cut
// short, redirects.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.h"

namespace quelby::test {

struct HostedFile {
  std::string body;
  int status = 200;
  bool send_length = true;  // false: a chunked body without Content-Length
  std::size_t piece = 16 * 1024;       // bytes per write
  std::chrono::milliseconds pause{0};  // between pieces
  // After this many body bytes the connection closes (a Content-Length
  // still announces the whole body).
  std::optional<std::size_t> cut_after;
  // After this many body bytes nothing more is sent until release().
  std::optional<std::size_t> hold_after;
  // The answer does not start until release().
  bool hold_head = false;
  // A 302 to this path on the same host instead of the body.
  std::optional<std::string> redirect_to;

  static HostedFile of(std::string body) {
    HostedFile f;
    f.body = std::move(body);
    return f;
  }
};

class FakeDownloadHost {
public:
  // Starts at once on a free port; a failure to start fails the test.
  FakeDownloadHost();
  ~FakeDownloadHost();
  FakeDownloadHost(const FakeDownloadHost&) = delete;
  FakeDownloadHost& operator=(const FakeDownloadHost&) = delete;

  // Serves `file` at `path` (a later call replaces it); other paths get 404.
  void serve(std::string path, HostedFile file);

  std::string base_url() const;  // "http://127.0.0.1:PORT"
  // Every path asked for, in arrival order.
  std::vector<std::string> requested() const;
  std::size_t requests_for(std::string_view path) const;

  // Waits until `n` answers are held (before their head or in their body).
  bool wait_held(std::size_t n, std::chrono::milliseconds timeout = kWaitLimit) const;
  // Lets every held answer, and every later one, go on.
  void release();

  // Ends held answers and closes every connection; idempotent.
  void stop();

private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quelby::test
